// The pause before the start-up exchanges are asked again after a failure.
// A server that refuses the account (a wrong password) or is out of reach
// fails the same way at every try; asking it every second would send it tens
// of thousands of refused logins a day, enough for a lock-out or an
// intrusion alarm. So while the same step fails the same way the pause
// doubles, from the first pause up to the longest; a failure of another kind
// (or of another step or server), or an answer of the step that failed,
// starts again from the first pause. Both front ends and the second server's
// background tries take their pauses from here. Time is not read here: the
// caller waits the pause. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class StartupBackoff {
public:
    struct Policy {
        std::uint32_t FirstPauseMs = 1000;
        std::uint32_t LongestPauseMs = 60 * 1000;
    };

    StartupBackoff() = default;
    explicit StartupBackoff(Policy policy) : policy_(policy) {}
    void SetPolicy(Policy policy) { policy_ = policy; }
    const Policy& PolicyInUse() const { return policy_; }

    // A try of `step` (which server and request) failed the way `kind`
    // says; returns the pause before the next try.
    std::uint32_t Failed(std::string_view step, std::string_view kind);
    // `step` answered: when it is the one failing, the next failure starts
    // from the first pause.
    void Answered(std::string_view step);
    // Forgets every failure.
    void Reset();

    // The pause last returned by Failed; 0 when nothing fails.
    std::uint32_t CurrentPauseMs() const { return failures_ == 0 ? 0 : pauseMs_; }
    int FailuresInARow() const { return failures_; }

private:
    Policy policy_;
    std::string step_;
    std::string kind_;
    int failures_ = 0;
    std::uint32_t pauseMs_ = 0;
};

// A pause for a log line: "1 s", "32 s", "1 min", "250 ms".
std::string PauseText(std::uint32_t pauseMs);

// What the start-up is waiting for, for a status text: why the last try
// failed (its log line's words) and when the next one goes.
struct StartupWait {
    bool Failing = false;
    std::string Why;
    std::chrono::steady_clock::time_point NextTry{};
};
