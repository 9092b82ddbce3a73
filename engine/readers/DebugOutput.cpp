// The process-wide debug-line sink.
#include "engine/readers/DebugOutput.h"

#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex sink_mutex;
std::shared_ptr<const DebugSink> current_sink;  // null while debug output is off

std::shared_ptr<const DebugSink> CurrentSink()
{
    std::scoped_lock lock(sink_mutex);
    return current_sink;
}

}  // namespace

DebugSink SetDebugSink(DebugSink sink)
{
    auto next = sink ? std::make_shared<const DebugSink>(std::move(sink)) : nullptr;
    std::shared_ptr<const DebugSink> previous;
    {
        std::scoped_lock lock(sink_mutex);
        previous = std::exchange(current_sink, std::move(next));
    }
    return previous ? *previous : DebugSink{};
}

bool DebugOutputEnabled()
{
    return CurrentSink() != nullptr;
}

void DebugLine(DebugMemo memo, std::wstring_view line)
{
    // Called outside the lock, so a sink may itself write lines or swap sinks.
    if (const auto sink = CurrentSink())
        (*sink)(memo, line);
}
