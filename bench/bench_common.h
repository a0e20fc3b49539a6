#pragma once
// Helpers shared by the frame benchmarks: a logger that keeps only errors, and samples of
// the machine's and the process's CPU time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tolv::bench {

// Drops every message but errors, so the frame logs neither slow the run nor flood it.
class QuietSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        if (msg.level >= spdlog::level::err)
            fprintf(stderr, "[error] %.*s\n", int(msg.payload.size()), msg.payload.data());
    }
    void flush_() override {}
};

// Installs the quiet logger once, under the given name.
inline void quiet_logs(const char *name) {
    static const bool once = [name] {
        auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<QuietSink>());
        logger->set_level(spdlog::level::err);
        spdlog::set_default_logger(logger);
        return true;
    }();
    (void)once;
}

// Busy CPU seconds of the whole machine and of this process, and the wall clock.
struct CpuSample {
    bool valid = false;
    double busy = 0.0, self = 0.0, wall = 0.0;
};

inline CpuSample cpu_sample() {
    CpuSample s;
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        s.self = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    if (FILE *f = std::fopen("/proc/stat", "r")) {
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq,
                        &softirq, &steal) == 8) {
            s.busy = double(user + nice + system + irq + softirq) / double(sysconf(_SC_CLK_TCK));
            s.valid = true;
        }
        std::fclose(f);
    }
    return s;
}

}  // namespace tolv::bench
