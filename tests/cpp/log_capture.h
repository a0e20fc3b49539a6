/*
 * Swaps spdlog's default logger for one that stores each message in memory, so a test can check
 * what was logged. The constructor installs the sink, the queries read its list, and the
 * destructor puts the earlier logger back, so nested captures must end in reverse order.
 */
#pragma once
// Captures the default logger's messages for the lifetime of the object.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tolv::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> messages;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        // The payload is a view valid only during this call, hence the copy; it is the bare text
        // without pattern prefixes.
        messages.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // A new logger starts at info, which would drop debug and trace messages.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const auto &messages() const { return sink_->messages; }
    // Messages of one level, in order.
    std::vector<std::string> at(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto &[l, m] : sink_->messages)
            if (l == level) out.push_back(m);
        return out;
    }
    // Matches the whole text, not a substring.
    bool has(spdlog::level::level_enum level, const std::string &text) const {
        for (const auto &[l, m] : sink_->messages)
            if (l == level && m == text) return true;
        return false;
    }
    void clear() { sink_->messages.clear(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tolv::testing
