// The machine line's debug sink (see the header).
#include "engine/machine_link/LineDebugOutput.h"

#include <mutex>
#include <utility>

#include "platform/datetime/DateTime.h"
#include "platform/text/Text.h"

namespace {

std::mutex sinkLock;
LineDebugSink& Sink() {
    static LineDebugSink sink;
    return sink;
}

}  // namespace

LineDebugSink SetLineDebugSink(LineDebugSink sink) {
    std::scoped_lock lock(sinkLock);
    return std::exchange(Sink(), std::move(sink));
}

bool LineDebugEnabled() {
    std::scoped_lock lock(sinkLock);
    return static_cast<bool>(Sink());
}

void LineDebug(LineDebugTarget target, std::wstring_view text) {
    // A frame keeps its CR (and a line its LF) when logged: a memo line shows
    // it without, or the line end would make an empty line of its own.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
        text.remove_suffix(1);
    }
    // Held while the sink runs, so that a sink being replaced is never called
    // after SetLineDebugSink has returned, and lines of one thread stay in order.
    std::scoped_lock lock(sinkLock);
    if (Sink()) {
        Sink()(target, text);
    }
}

std::wstring DebugTimeText() {
    const FormatSettings settings = UserLocaleFormatSettings();
    return Utf8ToWide(FormatDateTime(settings.LongTimeFormat, Now(), settings));
}
