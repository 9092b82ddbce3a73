// The worker thread of one open serial port: it opens and sets up the port
// (on the constructing thread), then reads the machines' lines, acknowledges
// result frames at once, keeps repeated card logins out, pings the older data
// box, and writes the frames the main thread hands it. Accepted logins and
// acknowledged results wait in locked lists for the port's controller, which
// is told by WM_SERIAL_NOTIFY (1 logins waiting, 2 frame written, 3 results
// waiting).
//
// Every line handed over keeps the protocol version of its own machine, as
// that machine's identification reply announced it. A result frame is
// acknowledged only when it arrived whole and alone: a piece its sender's
// pause cut off is joined with what continues it, or dropped unanswered.
// What the line remembers between reads is pure state (LineState.h); the
// thread feeds it the reads and the times of their bytes.
// Frames to send queue up (one is written per pass), so a second reply
// handed over before the next pass still goes out.
//
// Between passes the thread sleeps in one wait on the port and its own
// wake-up: a line's CR, a frame handed over, a stop, or the moment a ping or
// the forgetting of a call is due ends it, so an idle port costs nothing and
// a frame goes out at once - but never into a machine's line: a line that is
// being received is read to its end first. A stop is the exception: it ends
// the read at once, within a line too, so that a line that never falls
// silent cannot hold up the thread's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/machine_link/LineState.h"
#include "engine/machine_link/MachineLink.h"
#include "engine/machine_link/Serialconnection.h"
#include "engine/machine_link/Serialdataparser.h"
#include "platform/messages/Messages.h"
#include "platform/serial/LineWakeup.h"
#include "platform/sync/Sync.h"
#include "platform/thread/Thread.h"

// wParam values of WM_SERIAL_NOTIFY.
inline constexpr WPARAM SERIAL_LOGINS_WAITING = 1;
inline constexpr WPARAM SERIAL_FRAME_WRITTEN = 2;
inline constexpr WPARAM SERIAL_RESULTS_WAITING = 3;

// The clocks and the event hand-over of a port line. Empty members take the
// real ones; tests give their own to step time instead of sleeping.
struct PortLineHooks {
    // Wall clock in milliseconds (call ages).
    std::function<std::int64_t()> WallClockMs;
    // Milliseconds since the program started (ping schedule).
    std::function<std::uint64_t()> ProcessClockMs;
    // Receives each finished equipment event record (default: the
    // process-wide sender); `secondServer` names the server it goes to.
    std::function<void(const std::string& record, bool secondServer)> SendEvent;
    // Longest idle wait before the thread looks at its clocks again; 0: it
    // waits until something is due. Clocks that a test steps need a limit,
    // since a step wakes nobody.
    int MaxIdleWaitMs = 0;
    // Called with each result frame as it is acknowledged, before it is
    // handed over (MachineLinkFactory::KeepAcknowledged); none: nothing.
    // False: a copy of a result acknowledged before, taken nowhere.
    std::function<bool(MachineFrame& frame)> KeepAcknowledged;
    // A login frame accepted (MachineLinkFactory::LoginAccepted); none: nothing.
    std::function<void(const MachineFrame& login)> LoginAccepted;
};

// Milliseconds since the program started.
std::uint64_t ProcessClockMs();

class SerialCommThread : public TThread {
public:
    // Reads the port's settings, opens and sets up the port and reports the
    // outcome as equipment events, all on the calling thread (a failure to
    // open that was reported for the port already and has not ended, as for
    // a port another program holds while it is tried again, is only logged).
    // The thread takes over `ownerWindow` and releases it when it is deleted.
    // Not suspended: the thread starts at the end of construction.
    SerialCommThread(WindowHandle ownerWindow, bool createSuspended, std::string portName,
                     PortLineHooks hooks = {});
    // Stops the thread if still running, releases the owner's window, closes
    // the port; frames still waiting are dropped.
    ~SerialCommThread() override;

    // Main thread: puts the LineChecksum and CR in place of the frame's last
    // three characters and queues it; the port thread writes it on a coming
    // pass. A frame too short to hold them is refused with a log line.
    void SendFrame(const std::string& frame);

    // Main thread: the waiting login frames / result frames, in arrival
    // order; the lists are empty afterwards.
    std::vector<MachineFrame> TakeWaitingLogins();
    std::vector<MachineFrame> TakeResultFrames();

    // Port thread: queues an accepted login frame unless an equal one still
    // waits (false then); queues an acknowledged result frame.
    bool AddWaitingLogin(const MachineFrame& frame);
    void AddResultFrame(const MachineFrame& frame);

    // After WaitFor: the locks and events are members and go with the object,
    // so this only marks the point after which no list or mailbox call may come.
    void FreeSyncObjects();

    const std::string& PortName() const { return PortName_; }
    int PortBaud() const { return PortBaud_; }
    int PortDataBits() const { return PortDataBits_; }
    int PortStopBits() const { return PortStopBits_; }
    int PingIntervall() const { return PingIntervall_; }
    // The frame SendFrame stored last (checksum and CR in place).
    std::string LastSentFrame() const;
    // The code of the port's failed open (5: held by another program); 0
    // when it opened. Set before the thread starts, never changed.
    int OpenErrorCode() const { return OpenErrorCode_; }
    // True once the port thread has found the port's device gone (hang-up,
    // I/O error, end of file); the thread reads nothing more from it.
    bool DeviceGone() const { return DeviceGone_.load(); }

    // Most frames that may wait to be written; beyond it the oldest is dropped
    // with a log line (a line whose writes keep failing must not grow memory).
    static constexpr std::size_t MaxQueuedFrames = 64;

protected:
    void Execute() override;
    // A stop wakes the thread from its wait.
    void TerminatedSet() override;

private:
    // Loop state of one run of Execute.
    struct LoopState {
        bool pingSent = false;
        bool replySeen = false;
        bool protocolEventSent = false;
        std::uint64_t lastPingMs = 0;
        bool goneReported = false;
        RecentCallList recentCalls;
        LineProtocolVersions versions;
        HeldLinePiece piece;
        // When the first byte of the last read came (process clock).
        std::uint64_t lineFirstByteMs = 0;
        // Result lines whose tails could end frames in doubt, held back
        // until those frames' rests come on their own (then acknowledged)
        // or cannot come any more (then not).
        struct HeldBackResult {
            std::string line;
            int protocolVersion = 0;
            std::vector<std::uint64_t> doubts;
            std::uint64_t sinceMs = 0;
        };
        std::vector<HeldBackResult> heldBack;
    };

    void LoadPortSettings();
    void ReadPortSettings();
    void OpenPort(const std::string& portName);

    void RunPass(LoopState& state);
    bool SendStep();
    // The line to handle after a read whose bytes came `ages` ago: pieces
    // joined, a piece held, pieces dropped.
    std::string JoinedLine(LoopState& state, const std::string& read, const SerialConnection::ByteAges& ages);
    // A log line for a piece dropped without its end, its card masked.
    void ReportDroppedPiece(const DroppedPiece& piece, const LineProtocolVersions& versions) const;
    void HandleIdentificationReply(LoopState& state, const std::string& line);
    void HandleResultFrame(const std::string& line, int protocolVersion);
    // A result line read: acknowledged now, or held back while its tail
    // could be another frame's rest.
    void TakeResultLine(LoopState& state, const std::string& line, int protocolVersion);
    // Acknowledges the held-back results whose doubts are cleared, refuses
    // those whose doubts stand for good.
    void SettleHeldBackResults(LoopState& state);
    void RefuseHeldBack(const LoopState::HeldBackResult& result, const char* why) const;
    void HandleCall(LoopState& state, const std::string& line, int protocolVersion);
    void PingStep(LoopState& state);
    // How long an idle read step may wait: until the next call is forgotten
    // or, with no call remembered, the next ping; -1: nothing is due.
    int IdleWaitMs(const LoopState& state) const;

    void Notify(WPARAM what) const;
    // Builds the equipment event record and hands it over; false when it was
    // not. Nothing is made while the equipment id in use is not known: a
    // record of no equipment names nothing the server keeps.
    bool SendLineEvent(std::wstring_view description) const;
    std::int64_t WallNowMs() const;
    std::uint64_t ProcessNowMs() const;

    WindowHandle OwnerWindow = NullWindow;
    // Signalled by SendFrame and by a stop; ends the port wait of the loop.
    LineWakeup WakeUp;
    // Signalled by a stop only: ends a read within a line as well.
    LineWakeup StopWake;
    mutable CriticalSection SendLock;
    CriticalSection LoginsLock;
    CriticalSection ResultsLock;
    std::unique_ptr<SerialConnection> Connection;
    std::string CurrentLine;  // port thread only
    std::deque<std::string> FramesToSend;
    std::string LastSentFrame_;
    std::vector<MachineFrame> WaitingLogins;
    std::vector<MachineFrame> ResultFrames;
    int PortBaud_ = 0;
    int PortDataBits_ = 0;
    int PortStopBits_ = 0;
    std::string PortName_;
    // Where the port's adapter gives it, for the versions kept past the thread.
    PortIdentity Identity_;
    int PingIntervall_ = 0;
    PortLineHooks Hooks;
    std::atomic<bool> DeviceGone_{false};
    int OpenErrorCode_ = 0;
};
