// tick -- the free-running millisecond counter, and the same less the time the process
// has spent stopped by job control.
#pragma once

#include <cstdint>
#include <memory>

// Milliseconds of the monotonic clock, as an unsigned 32-bit count that wraps.
[[nodiscard]] std::uint32_t tick_ms();

// A stop (Ctrl-Z, SIGSTOP) is seen when SIGCONT ends it: it is taken as the time from
// the last heartbeat to the SIGCONT. While a tick_stop_watch lives, a thread of its own
// beats every 10 ms and SIGCONT is handled; a handler of SIGCONT put in its place calls
// tick_continued, which is safe in a signal handler. Without a thread for the beats no
// stop is taken out.
void tick_continued();

// A stop the caller takes itself (a job-control signal's handler, stopping the process
// by the signal's default action): tick_stop_begins just before, tick_stop_ended with
// what it returned once the process goes on. That time is taken out whatever the beats
// and the SIGCONT handler saw, which may run on another thread a little before or after
// the beats start again. A stop that did not happen costs the moment between the two.
// Both are safe in a signal handler.
[[nodiscard]] std::uint64_t tick_stop_begins();
void tick_stop_ended(std::uint64_t began);

// How many SIGCONTs have reached tick_continued, whichever handler was in place; a
// reader that keeps the count it last saw knows whether the process has gone on after
// a stop (or been sent SIGCONT) since. Wraps.
[[nodiscard]] std::uint32_t tick_continues();
class tick_stop_watch {
public:
    tick_stop_watch();
    ~tick_stop_watch();
    tick_stop_watch(const tick_stop_watch&) = delete;
    tick_stop_watch& operator=(const tick_stop_watch&) = delete;

private:
    struct beats;
    std::unique_ptr<beats> beats_;
    bool installed_ = false;
};

// tick_ms less the time seen stopped.
[[nodiscard]] std::uint32_t running_tick_ms();
