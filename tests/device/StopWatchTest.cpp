/*
 * Tests the stop watch on ticks set by hand and once on the real clock. The fixture installs
 * FakeTick as the tick source before a test and nullptr after it, because the source is static and
 * would outlast the test. A case sets g_fakeTick, starts a watch and moves the tick on.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "device/StopWatch.h"

namespace {
std::atomic<uint32_t> g_fakeTick;
uint32_t FakeTick() { return g_fakeTick; }

class StopWatchTest : public ::testing::Test {
protected:
    void SetUp() override { __CUnivStopWatch::SetTickSource(&FakeTick); }
    void TearDown() override { __CUnivStopWatch::SetTickSource(nullptr); }
};
}  // namespace

TEST_F(StopWatchTest, ExpiresAfterItsDurationAcrossTheTickWrap) {
    struct Case {
        uint32_t start, duration;
        int64_t offset;  // ms after the start
        bool expired;
    };
    const uint32_t beforeWrap = 0xFFFFFFFFu - 999;  // 1000 ms before the counter wraps
    const Case cases[] = {
        {beforeWrap, 2000, 0, false},    {beforeWrap, 2000, 1000, false}, {beforeWrap, 2000, 1999, false},
        {beforeWrap, 2000, 2000, true},  {beforeWrap, 2000, 5000, true},  {100, 200, 199, false},
        {100, 200, 200, true},           {100, 0, 0, true},
    };
    for (const auto& c : cases) {
        g_fakeTick = c.start;
        __CUnivStopWatch watch;
        EXPECT_TRUE(watch.Start(c.duration));
        // The sum wraps in 32 bits: 0xFFFFFC18 + 2000 gives a deadline of 1000.
        EXPECT_EQ(watch.deadline, static_cast<uint32_t>(c.start + c.duration));
        g_fakeTick = static_cast<uint32_t>(c.start + c.offset);
        EXPECT_EQ(watch.IsExpired(), c.expired) << "start " << c.start << " +" << c.offset;
    }
}

TEST(StopWatchRealTest, TicksFollowTheMonotonicClock) {
    // Read before Start, so the difference at the end covers the whole 30 ms.
    uint32_t a = __CUnivStopWatch::Now();
    __CUnivStopWatch watch;
    watch.Start(30);
    EXPECT_FALSE(watch.IsExpired());
    while (!watch.IsExpired()) {
    }
    EXPECT_GE(__CUnivStopWatch::Now() - a, 30u);
}
