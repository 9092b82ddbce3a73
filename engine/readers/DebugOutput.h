// The desktop program's debug lines from the engine: lines for the memos of
// its window. One process-wide sink; the service program leaves it empty, and
// then nothing is written and nothing that only feeds those lines is read.
// The desktop window installs a sink when it is created.
#pragma once

#include <functional>
#include <string_view>

// The memos the engine writes to.
enum class DebugMemo {
    ServerData,    // "Data from Pellion:" on the Debug page (Memo2)
    MachineList,   // "Quintar Machines in Solvane:" on the Settings page (Memo6)
};

// Called with one line (no line end) for the given memo. May be called from
// any thread; a sink that touches widgets must pass the line on to the GUI
// thread itself.
using DebugSink = std::function<void(DebugMemo memo, std::wstring_view line)>;

// Installs the sink (an empty one switches debug output off); returns the old one.
DebugSink SetDebugSink(DebugSink sink);

// True while a sink is installed: the desktop program's debug behaviour is on.
bool DebugOutputEnabled();

// Appends one line to the memo; does nothing without a sink.
void DebugLine(DebugMemo memo, std::wstring_view line);
