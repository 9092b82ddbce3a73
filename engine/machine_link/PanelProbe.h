// The data panel probe of one port, run on a worker thread of its own so that
// the main thread never waits on the line: the main thread starts it and gets
// its outcome through its message loop. The probe's read has a bound, and
// deleting the probe (a stop, the port's removal, the program's close) ends
// that read at once; its open, set-up and write have short deadlines of
// their own.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/messages/Messages.h"
#include "platform/serial/LineWakeup.h"

// The line settings the probe sets up its connection with; read on the main
// thread, where the settings are loaded.
struct PanelProbeLine {
    int Baud = 0;
    int DataBits = 0;
    int StopBits = 0;
};

struct PanelProbeOutcome {
    bool Panel = false;  // a line holding "F" answered
    int OpenError = 0;   // the open's error code when the port could not be opened
};

class PanelProbe {
public:
    // Longest the probe reads for the panel's answer, whatever the line does
    // (a panel answers at once; a busy line never ends its line).
    static constexpr int ReadLimitMs = 1000;

    // Main thread. Starts the probe; `done` is called on the main thread with
    // the outcome, once, and never after the probe is deleted.
    PanelProbe(std::string portName, PanelProbeLine line, std::function<void(const PanelProbeOutcome&)> done);
    // Main thread: ends the probe's read and waits for the worker.
    ~PanelProbe();
    PanelProbe(const PanelProbe&) = delete;
    PanelProbe& operator=(const PanelProbe&) = delete;

    // The probe itself, on the calling thread: opens the port with `line`,
    // writes the panel probe and reads one line, for at most ReadLimitMs or
    // until `stop` is signalled.
    static PanelProbeOutcome Run(const std::string& portName, const PanelProbeLine& line, const LineWakeup& stop);

private:
    std::function<void(const PanelProbeOutcome&)> Done;
    WindowHandle Window = NullWindow;
    LineWakeup Stop;
    std::thread Worker;
};
