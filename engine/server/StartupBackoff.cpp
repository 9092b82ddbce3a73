/*
 * Turns the failures in a row of one step and kind into a growing pause via DoublingPause, and
 * writes a pause for a log line.
 */
#include "engine/server/StartupBackoff.h"

#include <limits>

#include "platform/log/RepeatedFailure.h"
#include "platform/sync/Sync.h"

namespace {

constexpr std::uint32_t kMsPerSecond = 1000;

}  // namespace

std::uint32_t StartupBackoff::Failed(std::string_view step, std::string_view kind)
{
    // The first failure, or one of another step or kind, counts from one again.
    if (failures_ == 0 || step != step_ || kind != kind_) {
        step_ = step;
        kind_ = kind;
        failures_ = 0;
    }
    if (failures_ < std::numeric_limits<int>::max())
        ++failures_;
    pauseMs_ = DoublingPause(failures_, policy_.FirstPauseMs, policy_.LongestPauseMs);
    return pauseMs_;
}

void StartupBackoff::Answered(std::string_view step)
{
    if (failures_ != 0 && step == step_)
        Reset();
}

void StartupBackoff::Reset()
{
    step_.clear();
    kind_.clear();
    failures_ = 0;
    pauseMs_ = 0;
}

std::string PauseText(std::uint32_t pauseMs)
{
    // Below 10 s and not whole seconds stays in ms: 250 gives "250 ms"; 2000 or 12500 go to
    // DurationText.
    if (pauseMs % kMsPerSecond != 0 && pauseMs < 10 * kMsPerSecond)
        return std::to_string(pauseMs) + " ms";
    return DurationText(std::chrono::milliseconds(pauseMs));
}
