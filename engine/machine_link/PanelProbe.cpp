// The panel probe on its worker, and its outcome posted to the main thread.
#include "engine/machine_link/PanelProbe.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/Serialconnection.h"
#include "engine/machine_link/Serialdataparser.h"
#include "platform/log/Log.h"
#include "platform/serial/SerialPort.h"
#include "platform/text/Text.h"

namespace {

// The probe's outcome, to its window: wParam 1 for a panel, lParam the open's error.
constexpr unsigned WM_PANEL_PROBED = WM_APP + 710;
// The letter a data panel's answer to the probe holds.
constexpr char PANEL_MARK = 'F';

// Sends the text to the serial memo debug target; callers check LineDebugEnabled first.
void SerialDebug(const std::wstring& text) { LineDebug(LineDebugTarget::SerialMemo, text); }

}  // namespace

PanelProbe::PanelProbe(std::string portName, PanelProbeLine line, std::function<void(const PanelProbeOutcome&)> done)
    : Done(std::move(done)) {
    // The window is made before the worker starts, because the worker posts its outcome to it. The
    // worker captures the handle by value.
    Window = AllocateHWnd([this](const WindowMessage& message) {
        // A null Done means the outcome was already delivered, so a second post calls nothing.
        if (message.Msg != WM_PANEL_PROBED || !Done) {
            return;
        }
        // Done is cleared before the call, so a second delivery finds nothing to call and the
        // callback runs at most once.
        const auto done = std::exchange(Done, nullptr);
        done(PanelProbeOutcome{message.WParam != 0, static_cast<int>(message.LParam)});
    });
    const WindowHandle window = Window;
    try {
        // The worker uses `this` only to read Stop. The destructor joins the worker before the
        // object goes away.
        Worker = std::thread([this, window, portName = std::move(portName), line] {
            PanelProbeOutcome outcome;
            try {
                // When Run throws, the outcome keeps its defaults (no panel, error 0) and is still
                // posted, so `done` still runs.
                outcome = Run(portName, line, Stop);
            } catch (const std::exception& error) {
                LogWarning("Port " + portName + ": panel probe failed: " + error.what());
            }
            (void)PostMessage(window, WM_PANEL_PROBED, outcome.Panel ? 1 : 0, outcome.OpenError);
        });
    } catch (const std::system_error& error) {
        // When the thread cannot be made, the outcome "no panel, no error" is posted here instead,
        // so `done` is still called on the main thread.
        LogWarning(std::string("panel probe not started: ") + error.what());
        (void)PostMessage(window, WM_PANEL_PROBED, 0, 0);
    }
}

PanelProbe::~PanelProbe() {
    // Signalling first ends a read in progress, so the join does not wait out the full
    // ReadLimitMs.
    Stop.Signal();
    if (Worker.joinable()) {
        Worker.join();
    }
    // A posted outcome not yet delivered goes with the window.
    DeallocateHWnd(Window);
}

// A failed open returns the open's error code. A failed set-up returns no panel with OpenError 0.
PanelProbeOutcome PanelProbe::Run(const std::string& portName, const PanelProbeLine& line, const LineWakeup& stop) {
    PanelProbeOutcome outcome;
    const bool debug = LineDebugEnabled();
    const std::wstring name = Utf8ToWide(portName);
    auto connection = std::make_unique<SerialConnection>();
    if (debug) {
        SerialDebug(DebugTimeText() + L" Checking if port replys. Port: " + name);
    }
    int errorCode = 0;
    if (!connection->Open(name, errorCode)) {
        outcome.OpenError = errorCode;
        LogWarning("Panel probe: " + PortOpenFailureText(portName, errorCode));
        return outcome;
    }
    if (!connection->Setup(line.Baud, line.DataBits, line.StopBits)) {
        LogWarning("Port " + portName + ": panel probe cannot set up the port");
        return outcome;
    }
    if (stop.IsSignalled()) {
        return outcome;  // the probe's owner has gone: no write, no read
    }
    (void)connection->Write(std::string(frame::kPanelProbe));
    // A timeout or a stop gives a line without 'F', which reads as no panel.
    const std::string reply = connection->ReadLineWithin(stop, ReadLimitMs);
    if (debug) {
        SerialDebug(DebugTimeText() + L" Port replys: " + Utf8ToWide(reply));
    }
    // An 'F' anywhere in the answered line counts as a panel.
    outcome.Panel = reply.find(PANEL_MARK) != std::string::npos;
    if (debug) {
        SerialDebug(DebugTimeText() + (outcome.Panel ? L" This is Quintar port " : L" Not using this port ") + name);
    }
    connection->Close();
    return outcome;
}
