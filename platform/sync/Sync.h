// Thread synchronisation for the engine: a re-entrant critical section, a
// manual-reset event, a sleep, a millisecond tick clock and the doubling
// pause of retries. Locks are always
// taken through RAII (std::scoped_lock on a CriticalSection).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A lock that the thread holding it may take again (as a Windows critical
// section). Meets the Lockable requirements: use with std::scoped_lock.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Outcome of a wait on an event.
enum class WaitResult { Signaled, Timeout };

// A wait without a time limit.
inline constexpr std::uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

// An event that stays signalled from Set until Reset; every waiter wakes while
// it is set. Safe to use from any thread.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initiallySet = false) : set_(initiallySet) {}
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until the event is set or `milliseconds` have passed
    // (INFINITE_WAIT: no limit). Returns Signaled at once when already set.
    WaitResult WaitFor(std::uint32_t milliseconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_;
};

// Pauses the calling thread.
void Sleep(std::uint32_t milliseconds);

// Milliseconds on a monotonic clock (steady_clock) from an arbitrary start;
// only differences mean something. Never goes back when the wall clock is set.
std::uint64_t TickCountMs();

// The pause before the next attempt after `failures` failed ones: doubling
// from the first pause, never longer than the longest.
inline std::uint32_t DoublingPause(int failures, std::uint32_t firstMs, std::uint32_t longestMs) {
    std::uint64_t pause = firstMs;
    for (int i = 1; i < failures && pause < longestMs; ++i)
        pause *= 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, longestMs));
}
