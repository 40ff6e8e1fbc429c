// __CUnivStopWatch: the millisecond stopwatch of every protocol time-out. It runs on a
// 32-bit tick count that wraps at 2^32 ms; expiry is computed modulo 2^32, so it holds
// across the wrap.
#pragma once

#include <cstdint>

class __CUnivStopWatch {
public:
    using TickSource = uint32_t (*)();

    virtual ~__CUnivStopWatch() = default;

    // startTick := now; deadline := startTick + duration (mod 2^32). Always true.
    bool Start(uint32_t durationMs);
    // True when (now - startTick) mod 2^32 >= (deadline - startTick) mod 2^32.
    bool IsExpired() const;

    // The current tick: the monotonic clock in milliseconds, truncated to 32 bits.
    static uint32_t Now();
    // Replaces the tick source (tests); null restores the monotonic clock.
    static void SetTickSource(TickSource source);

    uint32_t startTick = 0;
    uint32_t deadline = 0;
};
