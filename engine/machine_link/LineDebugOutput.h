// The desktop program's debug output of the machine line: lines for the
// memos of its Debug page (the serial line, the port list, the machines seen
// logging in) and the "No. of persons waiting:" and "No. of calls waiting:"
// counts. One process-wide sink;
// the service program installs none, and then nothing is produced.
//
// Lines come from the port threads as well as from the main thread; a sink
// that touches widgets must pass them on to the GUI thread itself, in order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class LineDebugTarget {
    SerialMemo,    // Memo1: machine line traffic and port handling
    PortListMemo,  // Memo3: port lines of every scan
    MachinesMemo,  // Memo4: machines seen logging in
    CallsWaiting,  // Edit2: the text replaces the count shown ("%u")
    PersonsWaiting,  // Edit1: members listed at a machine's link ("%u")
};

using LineDebugSink = std::function<void(LineDebugTarget target, std::wstring_view text)>;

// Installs the sink (an empty one switches the output off); returns the old one.
LineDebugSink SetLineDebugSink(LineDebugSink sink);

// True while a sink is installed.
bool LineDebugEnabled();

// Hands one line to the sink, without the CR or LF it ends with (a frame's
// line end); nothing without a sink.
void LineDebug(LineDebugTarget target, std::wstring_view text);

// The present local time of day in the long time form ("14:07:09"), the way
// the debug lines begin.
std::wstring DebugTimeText();
