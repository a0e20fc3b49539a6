/*
 * Checks when resize_buffer leaves a buffer alone, when it reallocates to twice the request, what
 * it returns and logs, and when it ends the process. The fixture hangs an in-memory sink on the
 * default logger for the length of a test, and take_log reads and empties it, so a check sees just
 * the messages since the previous one. The death tests use a plain suite name without the fixture
 * and add a stderr sink inside the dying statement, because EXPECT_DEATH matches what the child
 * process writes to stderr.
 */
#include <gtest/gtest.h>

#include <memory>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sstream>
#include <string>

#include "Solver/CollisionDetector/Untangling/PRP/Device/combo_summary.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/resize_buffer.h"
#include "nuvra/runtime.h"

using namespace tolv;
using namespace nuvra::compute;

namespace {

Device make_device() {
    Context ctx("");
    return ctx.create_device("cpu");
}

// Captures the default logger's messages, one per line.
class ResizeBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
        // Level and message without a time stamp, so that tests can compare whole lines exactly.
        sink_->set_pattern("%l %v");
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto &sinks = spdlog::default_logger()->sinks();
        // The default logger outlives the test, and the sink writes into captured_ by reference.
        // Left registered, it would write to a destroyed stream in the next test.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string take_log() {
        std::string s = captured_.str();
        captured_.str("");
        return s;
    }
    std::ostringstream captured_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST_F(ResizeBuffer, LongEnoughBufferIsLeftAlone) {
    Device device = make_device();
    Buffer<uint> buffer = device.create_buffer<uint>(1000);
    const uint *data = buffer.data();
    // The bounds are 0 and the exact current size: a request equal to the size still fits.
    for (uint64_t requested : {0ull, 1ull, 999ull, 1000ull}) {
        EXPECT_EQ(resize_buffer(device, buffer, requested, "sa_keep"), 1000u);
        EXPECT_EQ(buffer.size(), 1000u);
        EXPECT_EQ(buffer.data(), data);
    }
    EXPECT_EQ(take_log(), "");
}

TEST_F(ResizeBuffer, GrowsToTwiceTheRequestAndLogs) {
    Device device = make_device();
    Buffer<uint> buffer = device.create_buffer<uint>(1000);
    // 1001 is the smallest request that grows this buffer. The return value is the size before the
    // call, 1000, not the new 2002.
    EXPECT_EQ(resize_buffer(device, buffer, 1001, "broad_phase_list_vf"), 1000u);
    EXPECT_EQ(buffer.size(), 2002u);
    EXPECT_EQ(take_log(), "info Resize buffer broad_phase_list_vf : from 1000 (< 2*CurrMax = 2002) to 2002 (0 MB)\n");
    // The old allocation is released: only the new one is live on the device.
    EXPECT_EQ(device.impl()->live_buffers(), 1u);
    EXPECT_EQ(device.impl()->live_buffer_bytes(), 2002u * 4);
    // The new buffer is usable over its whole length.
    std::vector<uint> host(2002, 7u), back(2002, 0u);
    Stream stream = device.create_stream();
    stream << buffer.copy_from(host.data()) << buffer.copy_to(back.data()) << synchronize();
    EXPECT_EQ(back, host);

    Buffer<float3> empty;
    // 200000 elements of 16 bytes are 3200000 bytes, or 3.05 MiB, logged as 3. With float3 packed
    // to 12 bytes it would be 2.
    EXPECT_EQ(resize_buffer(device, empty, 100000, "sa_x"), 0u);
    EXPECT_EQ(empty.size(), 200000u);
    EXPECT_EQ(take_log(), "info Resize buffer sa_x : from 0 (< 2*CurrMax = 200000) to 200000 (3 MB)\n");
}

TEST_F(ResizeBuffer, MegabytesFollowTheElementSize) {
    Device device = make_device();
    auto grow = [&](auto tag, uint64_t requested) {
        using T = typename decltype(tag)::type;
        Buffer<T> buffer;
        EXPECT_EQ(resize_buffer(device, buffer, requested, "b"), 0u);
        EXPECT_EQ(buffer.size(), 2 * requested);
        std::string line = take_log();
        // Searches from the end because the message holds an earlier pair of parentheses around "<
        // 2*CurrMax".
        const auto open = line.rfind('('), close = line.rfind(')');
        return line.substr(open + 1, close - open - 1);
    };
    // 2 * requested * bytes per element, in whole mebibytes rounded down.
    EXPECT_EQ(grow(std::type_identity<uint>{}, 1u << 19), "4 MB");
    // 1048574 elements of 4 bytes fall 8 bytes short of 4 MiB, which shows the rounding down.
    EXPECT_EQ(grow(std::type_identity<uint>{}, (1u << 19) - 1), "3 MB");
    EXPECT_EQ(grow(std::type_identity<float>{}, 131071), "0 MB");
    EXPECT_EQ(grow(std::type_identity<float>{}, 131072), "1 MB");
    EXPECT_EQ(grow(std::type_identity<uint2>{}, 65536), "1 MB");
    EXPECT_EQ(grow(std::type_identity<uint3>{}, 65536), "2 MB");
    EXPECT_EQ(grow(std::type_identity<float4>{}, 98304), "3 MB");
    EXPECT_EQ(grow(std::type_identity<CollisionPair::EfPair>{}, 65536), "6 MB");
    EXPECT_EQ(grow(std::type_identity<CollisionPair::CollisionPairTemplate>{}, 65535), "7 MB");
    EXPECT_EQ(grow(std::type_identity<PRPDeviceComboSummary>{}, 65536), "10 MB");
}

namespace {
void log_to_stderr() { spdlog::default_logger()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
struct HugeElement {
    unsigned char bytes[1u << 17];
};
}  // namespace

TEST(ResizeBufferDeathTest, DoubledCountBeyond32BitsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2^31 doubles to exactly 2^32, the smallest refused result. 0xffffffff still fits 32 bits
    // before doubling, and 2^40 does not.
    for (uint64_t requested : {1ull << 31, 0xffffffffull, 1ull << 40}) {
        EXPECT_DEATH(
            {
                log_to_stderr();
                Device device = make_device();
                Buffer<uint> buffer = device.create_buffer<uint>(4);
                resize_buffer(device, buffer, requested, "narrow_phase_list_ef");
            },
            "Resize buffer narrow_phase_list_ef : a request of [0-9]+ elements doubles to 2\\^32 or more");
    }
}

TEST(ResizeBufferDeathTest, FailedAllocationIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    // 2^30 passes the index check; 2^31 elements of 128 KiB cannot be allocated. The
    // sanitizer's allocator reports such a request itself and ends the process.
    const char *pattern = "";
#else
    // 2^31 elements of 2^17 bytes come to 2^48 bytes, 256 TiB.
    const char *pattern = "Resize buffer huge : cannot allocate 2147483648 elements";
#endif
    EXPECT_DEATH(
        {
            log_to_stderr();
            Device device = make_device();
            Buffer<HugeElement> buffer;
            resize_buffer(device, buffer, 1u << 30, "huge");
        },
        pattern);
}
