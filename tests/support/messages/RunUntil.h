// Waiting in tests whose code under test reports through message windows:
// the main loop runs until a condition holds, with one generous deadline for
// anything that crosses threads or the network (sanitizers, a loaded machine).
#pragma once

#include <chrono>
#include <functional>

#include "platform/messages/Messages.h"

namespace test_loop {

inline constexpr std::chrono::milliseconds kDeadline{20'000};

// Runs the main loop until the condition holds (true) or the deadline passes (false).
inline bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline)
{
    return ProcessMessagesUntil(condition, timeout);
}

}  // namespace test_loop
