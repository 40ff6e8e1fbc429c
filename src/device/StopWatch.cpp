/*
 * Measures time-outs as an unsigned difference between two ticks, both read through a replaceable
 * source held in an atomic.
 */
#include "device/StopWatch.h"

#include <atomic>
#include <chrono>

namespace {
uint32_t MonotonicTick() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
}
std::atomic<__CUnivStopWatch::TickSource> g_tickSource{&MonotonicTick};
}  // namespace

uint32_t __CUnivStopWatch::Now() { return g_tickSource.load()(); }

void __CUnivStopWatch::SetTickSource(TickSource source) { g_tickSource = source ? source : &MonotonicTick; }

bool __CUnivStopWatch::Start(uint32_t durationMs) {
    startTick = Now();
    // The sum may wrap: a start at 0xFFFFFFF0 with 32 ms gives 0x10, and deadline - startTick is
    // 32 again.
    deadline = startTick + durationMs;
    return true;
}

bool __CUnivStopWatch::IsExpired() const {
    const uint32_t elapsed = Now() - startTick;
    return elapsed >= static_cast<uint32_t>(deadline - startTick);
}
