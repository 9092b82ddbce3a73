// The port thread: set-up on the constructing thread, the send queue, the two
// hand-over lists, and the loop that reads and writes the machine line.
#include "engine/machine_link/Cserialcommthread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/ResultFrame.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/ServerTimes.h"
#include "engine/settings_model/Settings.h"
#include "platform/devices/Devices.h"
#include "platform/inifile/IniFile.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/serial/SerialPort.h"
#include "platform/text/Text.h"

namespace {

// After a pass that failed, the loop pauses this long before the next one.
constexpr std::uint32_t FAILED_PASS_PAUSE_MS =
    SerialConnection::ReadTotalTimeoutMultiplierMs + SerialConnection::ReadTotalTimeoutConstantMs;
constexpr std::int64_t MS_PER_SECOND = 1000;
// A result held back while its tail could be another frame's rest is
// refused after this long: its machine waits about 2 s for the
// acknowledgement before it sends again.
constexpr std::uint64_t HELD_BACK_LIMIT_MS = 1500;
// Most results held back at once; a further one refuses the oldest.
constexpr std::size_t MAX_HELD_BACK_RESULTS = 8;
// While results are held back, the loop looks at them at least this often.
constexpr std::int64_t HELD_BACK_LOOK_MS = 50;

// Set once, when the program is loaded: the start of the process clock.
const std::uint64_t programStartMs = TickCountMs();

std::int64_t SystemWallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::wstring Wide(std::string_view bytes) { return Utf8ToWide(bytes); }

void Debug(LineDebugTarget target, const std::wstring& text) { LineDebug(target, text); }

// The open failure last reported to the server for each port that did not
// open. A port another program holds is tried again for as long as it is
// held, each time by a new port thread; its events go out once per spell,
// which ends when the port opens or fails in another way.
class ReportedOpenFailures {
public:
    // True when this failure of the port was reported already.
    bool Reported(const std::string& port, const std::wstring& failure) {
        std::scoped_lock lock(lock_);
        const auto found = failures_.find(port);
        return found != failures_.end() && found->second == failure;
    }
    void Remember(const std::string& port, const std::wstring& failure) {
        std::scoped_lock lock(lock_);
        if (failures_.size() >= MAX_PORTS && failures_.count(port) == 0) {
            failures_.erase(failures_.begin());  // a repeat now and then, never unbounded
        }
        failures_[port] = failure;
    }
    void Forget(const std::string& port) {
        std::scoped_lock lock(lock_);
        failures_.erase(port);
    }

private:
    static constexpr std::size_t MAX_PORTS = 256;
    std::mutex lock_;
    std::map<std::string, std::wstring> failures_;
};

ReportedOpenFailures& OpenFailures() {
    static ReportedOpenFailures failures;
    return failures;
}

}  // namespace

std::uint64_t ProcessClockMs() { return TickCountMs() - programStartMs; }

// ----------------------------------------------------------- construction

SerialCommThread::SerialCommThread(WindowHandle ownerWindow, bool createSuspended, std::string portName,
                                   PortLineHooks hooks)
    : OwnerWindow(ownerWindow), Hooks(std::move(hooks)) {
    SetPriority(tpLowest);
    SetName("SerialCommThread " + portName);
    LoadPortSettings();
    PortName_ = std::move(portName);
    Identity_ = {PortName_, UsbPortOf(PortName_)};
    OpenPort(PortName_);
    if (!createSuspended) {
        Start();
    }
}

SerialCommThread::~SerialCommThread() {
    // The owner normally has stopped the thread; never let it run on into
    // members being destroyed.
    Terminate();
    WaitFor();
    DeallocateHWnd(OwnerWindow);
    if (Connection) {
        Connection->Close();
        Connection.reset();
    }
}

void SerialCommThread::LoadPortSettings() {
    EnsureSettingsFile();
    ReadPortSettings();
}

void SerialCommThread::ReadPortSettings() {
    PortBaud_ = kDefaultBaud;
    PortDataBits_ = kDefaultDataBits;
    PortStopBits_ = kDefaultStopBits;
    PingIntervall_ = kDefaultPingIntervall;
    try {
        const IniFile settings(SettingsFilePath());
        PortBaud_ = settings.ReadInteger(kSettingsSection, kKeyBaud, kDefaultBaud);
        PortDataBits_ = settings.ReadInteger(kSettingsSection, kKeyDataBits, kDefaultDataBits);
        PortStopBits_ = settings.ReadInteger(kSettingsSection, kKeyStopBits, kDefaultStopBits);
        PingIntervall_ = settings.ReadInteger(kSettingsSection, kKeyPingIntervall, kDefaultPingIntervall);
    } catch (const std::exception& error) {
        LogWarning("Port settings not read: " + std::string(error.what()));
    }
}

void SerialCommThread::OpenPort(const std::string& portName) {
    Connection = std::make_unique<SerialConnection>();
    const std::wstring name = Wide(portName);
    if (LineDebugEnabled()) {
        Debug(LineDebugTarget::SerialMemo, L"Trying to use Port:" + name);
        Debug(LineDebugTarget::SerialMemo, L"Using Baudrate:" + IntToWStr(PortBaud_));
        Debug(LineDebugTarget::SerialMemo, L"Using Databits:" + IntToWStr(PortDataBits_));
        Debug(LineDebugTarget::SerialMemo, L"Using Stopbits:" + IntToWStr(PortStopBits_));
    }

    int errorCode = 0;
    const bool opened = Connection->Open(name, errorCode);
    OpenErrorCode_ = opened ? 0 : errorCode;
    // The log has every try; the server hears of a failure once per spell.
    bool reportedBefore = false;
    if (opened) {
        OpenFailures().Forget(portName);
        SendLineEvent(L"Opened port " + name);
    } else {
        LogWarning(PortOpenFailureText(portName, errorCode));
        const std::wstring failure =
            L"Error Opening port " + name + L"." +
            (errorCode == SerialErrorCode::AccessDenied ? std::wstring(L"Device is blocked!")
                                                        : L"Error: " + IntToWStr(errorCode));
        reportedBefore = OpenFailures().Reported(portName, failure);
        if (!reportedBefore && SendLineEvent(failure)) {
            OpenFailures().Remember(portName, failure);
        }
    }

    if (Connection->Setup(PortBaud_, PortDataBits_, PortStopBits_)) {
        SendLineEvent(L"Port setup succesfull " + name);
    } else if (!reportedBefore) {
        SendLineEvent(L"Error setup port " + name);
    }
}

// --------------------------------------------------- mailbox and the lists

void SerialCommThread::SendFrame(const std::string& frame) {
    const std::optional<std::string> framed = LineChecksum(frame);
    if (!framed) {
        LogWarning("Port " + PortName_ + ": frame too short to send: \"" + frame + "\"");
        return;
    }
    {
        std::scoped_lock lock(SendLock);
        if (FramesToSend.size() >= MaxQueuedFrames) {
            LogWarning("Port " + PortName_ + ": send queue full, oldest frame dropped: " +
                       FrameBodyForLog(FramesToSend.front()));
            FramesToSend.pop_front();
        }
        FramesToSend.push_back(*framed);
        LastSentFrame_ = *framed;
    }
    WakeUp.Signal();
    if (LineDebugEnabled()) {
        Debug(LineDebugTarget::SerialMemo, DebugTimeText() + L" OUT: " + Wide(*framed));
    }
}

std::string SerialCommThread::LastSentFrame() const {
    std::scoped_lock lock(SendLock);
    return LastSentFrame_;
}

bool SerialCommThread::AddWaitingLogin(const MachineFrame& frame) {
    std::scoped_lock lock(LoginsLock);
    for (const MachineFrame& waiting : WaitingLogins) {
        if (waiting.text == frame.text) {
            return false;
        }
    }
    WaitingLogins.push_back(frame);
    // Shown under the lock so that the counts reach the window in order.
    Debug(LineDebugTarget::CallsWaiting, IntToWStr(static_cast<long long>(WaitingLogins.size())));
    return true;
}

std::vector<MachineFrame> SerialCommThread::TakeWaitingLogins() {
    std::scoped_lock lock(LoginsLock);
    std::vector<MachineFrame> taken;
    taken.swap(WaitingLogins);
    Debug(LineDebugTarget::CallsWaiting, IntToWStr(static_cast<long long>(WaitingLogins.size())));
    return taken;
}

void SerialCommThread::AddResultFrame(const MachineFrame& frame) {
    std::scoped_lock lock(ResultsLock);
    ResultFrames.push_back(frame);
}

std::vector<MachineFrame> SerialCommThread::TakeResultFrames() {
    std::scoped_lock lock(ResultsLock);
    std::vector<MachineFrame> taken;
    taken.swap(ResultFrames);
    return taken;
}

void SerialCommThread::FreeSyncObjects() {
    if (Running()) {
        LogWarning("Port " + PortName_ + ": sync objects freed while the thread runs");
    }
}

// --------------------------------------------------------------- the loop

void SerialCommThread::Execute() {
    LoopState state;
    state.versions = KeptLineVersions::Of(Identity_);
    while (!Terminated()) {
        try {
            RunPass(state);
        } catch (const std::exception& error) {
            // A bad line fails alone; the port reads on.
            LogWarning("Port " + PortName_ + ": pass failed: " + error.what());
            Sleep(FAILED_PASS_PAUSE_MS);
        }
    }
    // The port closes (gone, or the program stops) while a piece waits for
    // its rest: it never gets it here.
    for (const LoopState::HeldBackResult& result : state.heldBack) {
        RefuseHeldBack(result, "the port closed");
    }
    std::string held = state.piece.Drop();
    if (!held.empty()) {
        ReportDroppedPiece({std::move(held), DroppedPiece::Why::NoRest, {}}, state.versions);
    }
}

void SerialCommThread::RunPass(LoopState& state) {
    if (SendStep()) {
        return;
    }

    // Read step: a line, or a frame to write, a stop, or due housekeeping.
    const int idleMs = IdleWaitMs(state);
    SerialConnection::ByteAges ages;
    CurrentLine = Connection->ReadLineOrWake(WakeUp, idleMs, &StopWake, &ages);
    if (Connection->DeviceGone() && !state.goneReported) {
        state.goneReported = true;
        DeviceGone_ = true;
        LogWarning("Port " + PortName_ + ": the device has gone; reading stopped");
    }
    if (CurrentLine.empty() && WakeUp.IsSignalled()) {
        // A frame or a stop: the next pass's send step, or the end, comes first.
        return;
    }
    if (!CurrentLine.empty() && LineDebugEnabled()) {
        Debug(LineDebugTarget::SerialMemo, DebugTimeText() + L" " + Wide(PortName_) + L" IN: " + Wide(CurrentLine));
    }
    const std::string line = JoinedLine(state, CurrentLine, ages);
    SettleHeldBackResults(state);
    if (!line.empty()) {
        // Read by the rules of the machine that sent it.
        const int protocolVersion = state.versions.VersionOf(line);
        if (line.size() > RecentCallList::ShortLineLength) {
            if (SendLogs.load()) {
                SendLineEvent(L"Data in:" + Wide(line));
            }
            const char letter = line[frame::kTypeLetterPos];
            if (letter == frame::kIdentificationReplyLetter) {
                HandleIdentificationReply(state, line);
                return;
            }
            if (letter == frame::kResultLetter) {
                TakeResultLine(state, line, protocolVersion);
                return;
            }
        }
        HandleCall(state, line, protocolVersion);
    }

    // Housekeeping.
    if (!state.recentCalls.Empty()) {
        state.recentCalls.Prune(WallNowMs());
    } else {
        PingStep(state);
    }
}

bool SerialCommThread::SendStep() {
    // Cleared before the looks below, so that a frame or a stop that comes
    // after them signals the wait of this pass.
    WakeUp.Clear();
    if (Terminated()) {
        return true;
    }
    {
        std::scoped_lock lock(SendLock);
        if (FramesToSend.empty()) {
            return false;
        }
    }
    // The host writes between the machines' lines, never into one: a line
    // being received is read to its CR (or its pause) first.
    if (Connection->LineInProgress()) {
        return false;
    }
    std::string frame;
    {
        std::scoped_lock lock(SendLock);
        frame = std::move(FramesToSend.front());
        FramesToSend.pop_front();
    }
    if (!Connection->Write(frame)) {
        // Not reported as written: no notice, no "Data out:" event.
        LogWarning("Port " + PortName_ + ": frame not written: " + FrameBodyForLog(frame));
        return true;
    }
    Notify(SERIAL_FRAME_WRITTEN);
    if (SendLogs.load()) {
        SendLineEvent(L"Data out:" + Wide(frame));
    }
    return true;
}

std::string SerialCommThread::JoinedLine(LoopState& state, const std::string& read,
                                         const SerialConnection::ByteAges& ages) {
    if (read.empty() && state.piece.Empty()) {
        return {};
    }
    const std::uint64_t now = ProcessNowMs();
    if (read.empty()) {
        // Nothing came: a piece whose window has passed goes, and the window
        // of one still held runs on from its last byte.
        std::string expired = state.piece.Expire(now);
        if (!expired.empty()) {
            ReportDroppedPiece({std::move(expired), DroppedPiece::Why::NoRest, {}}, state.versions);
        }
        return {};
    }
    // Dated by its bytes: a rest that began within the window is joined
    // however long it then took on the line.
    const auto before = [now](std::uint64_t ageMs) { return now > ageMs ? now - ageMs : 0; };
    state.lineFirstByteMs = before(ages.FirstByteMs);
    LineRead taken = state.piece.Take(read, state.lineFirstByteMs, before(ages.LastByteMs), state.versions);
    for (const DroppedPiece& dropped : taken.dropped) {
        ReportDroppedPiece(dropped, state.versions);
    }
    return std::move(taken.line);
}

void SerialCommThread::ReportDroppedPiece(const DroppedPiece& piece, const LineProtocolVersions& versions) const {
    const std::string& text = piece.text;
    // A bare "$" or "$01" is line noise, as any other short line.
    if (text.size() <= frame::kTypeLetterPos) {
        return;
    }
    const bool result = text.front() == frame::kFrameStart && text[frame::kTypeLetterPos] == frame::kResultLetter;
    std::string why;
    switch (piece.why) {
    case DroppedPiece::Why::NoRest: break;
    case DroppedPiece::Why::NewFrame: why = "; a new frame began after it"; break;
    case DroppedPiece::Why::NotContinued: why = "; what followed does not continue it: " + piece.detail; break;
    case DroppedPiece::Why::MaybeAnothers:
        why = "; what followed may be the rest of another frame cut off before it";
        break;
    }
    // The card masked by its machine's protocol, by both where that is not
    // known. A piece without its frame's head may be any part of a frame,
    // its card included, and where the card would stand cannot be told:
    // only its length is shown.
    const std::string shown = text.front() == frame::kFrameStart
                                  ? FrameBodyForLog(text, versions.KnownVersionOf(text))
                                  : std::to_string(text.size()) + " bytes without a frame's head";
    if (result) {
        LogWarning("Port " + PortName_ + ": result frame without its end dropped, not acknowledged (the machine " +
                   "sends it again" + why + "): " + shown);
    } else if (text.size() > RecentCallList::ShortLineLength) {
        LogWarning("Port " + PortName_ + ": line without its end dropped" + why + ": " + shown);
    }
}

void SerialCommThread::HandleIdentificationReply(LoopState& state, const std::string& line) {
    const std::optional<int> version = IdentificationReplyVersion(line);
    if (!version) {
        LogWarning("Port " + PortName_ + ": unreadable identification reply: " + std::string(FrameBody(line)));
        return;
    }
    state.versions.Identified(line, *version);
    KeptLineVersions::Keep(Identity_, state.versions);
    if (LineDebugEnabled()) {
        Debug(LineDebugTarget::SerialMemo, L"Protocol:" + IntToWStr(*version));
    }
    state.replySeen = true;
    if (!state.protocolEventSent && *version > 0) {
        SendLineEvent(L"Used Protocol V." + IntToWStr(*version));
        state.protocolEventSent = true;
    }
}

void SerialCommThread::TakeResultLine(LoopState& state, const std::string& line, int protocolVersion) {
    std::vector<std::uint64_t> doubts = state.piece.FramesLineMayEnd(line, state.lineFirstByteMs, state.versions);
    if (doubts.empty()) {
        HandleResultFrame(line, protocolVersion);
        return;
    }
    if (state.heldBack.size() >= MAX_HELD_BACK_RESULTS) {
        RefuseHeldBack(state.heldBack.front(), "too many held back");
        state.heldBack.erase(state.heldBack.begin());
    }
    state.heldBack.push_back({line, protocolVersion, std::move(doubts), ProcessNowMs()});
}

void SerialCommThread::SettleHeldBackResults(LoopState& state) {
    if (state.heldBack.empty()) {
        return;
    }
    const std::uint64_t now = ProcessNowMs();
    for (auto result = state.heldBack.begin(); result != state.heldBack.end();) {
        bool lapsed = false;
        bool pending = false;
        for (const std::uint64_t id : result->doubts) {
            switch (state.piece.OutcomeOf(id, now)) {
            case HeldLinePiece::DoubtOutcome::Lapsed: lapsed = true; break;
            case HeldLinePiece::DoubtOutcome::Pending: pending = true; break;
            case HeldLinePiece::DoubtOutcome::Completed: break;
            }
        }
        if (!lapsed && pending && now - result->sinceMs < HELD_BACK_LIMIT_MS) {
            ++result;
            continue;
        }
        const LoopState::HeldBackResult settled = std::move(*result);
        result = state.heldBack.erase(result);
        if (lapsed || pending) {
            RefuseHeldBack(settled, "that frame's rest never came on its own");
        } else {
            HandleResultFrame(settled.line, settled.protocolVersion);
        }
    }
}

void SerialCommThread::RefuseHeldBack(const LoopState::HeldBackResult& result, const char* why) const {
    LogWarning("Port " + PortName_ + ": result frame not acknowledged, its data could be the rest of a frame " +
               "dropped just before it (" + why + "; the machines send theirs again): " +
               FrameBodyForLog(result.line, result.protocolVersion));
}

void SerialCommThread::HandleResultFrame(const std::string& line, int protocolVersion) {
    // The acknowledgement makes the machine forget the result.
    std::string why;
    const std::optional<std::string> ack = AckOfWholeResult(line, protocolVersion, why);
    if (!ack) {
        if (!BuildResultAck(line, protocolVersion)) {
            LogWarning("Port " + PortName_ + ": result frame too short to acknowledge: " +
                       FrameBodyForLog(line, protocolVersion));
        } else {
            LogWarning("Port " + PortName_ + ": result frame not whole (" + why +
                       "), not acknowledged (the machine sends it again): " + FrameBodyForLog(line, protocolVersion));
        }
        return;
    }
    if (LineDebugEnabled()) {
        Debug(LineDebugTarget::SerialMemo, DebugTimeText() + L" OUT: " + Wide(*ack));
    }
    const bool written = Connection->Write(*ack);
    MachineFrame result{line, protocolVersion};
    // On disk soon, however busy the main thread is; a copy of a result
    // acknowledged before is acknowledged again and goes no further.
    const bool fresh = !Hooks.KeepAcknowledged || Hooks.KeepAcknowledged(result);
    if (fresh) {
        AddResultFrame(result);
    }
    if (!written) {
        LogWarning("Port " + PortName_ + ": result acknowledgement not written: " + FrameBodyForLog(*ack, protocolVersion));
    } else if (SendLogs.load()) {
        SendLineEvent(L"Data out:" + Wide(*ack));
    }
    if (fresh) {
        Notify(SERIAL_RESULTS_WAITING);
    }
}

void SerialCommThread::HandleCall(LoopState& state, const std::string& line, int protocolVersion) {
    using Verdict = RecentCallList::Verdict;
    const Verdict verdict = state.recentCalls.Judge(line, protocolVersion, WallNowMs());
    if (LineDebugEnabled()) {
        const wchar_t* text = nullptr;
        switch (verdict) {
        case Verdict::AcceptedEmpty: text = L"Call Accepted. List empty."; break;
        case Verdict::Repeat: text = L"Call is there but in time limits, not Accepted"; break;
        case Verdict::AcceptedOverTime: text = L"Call Accepted. Over time limit."; break;
        case Verdict::AcceptedNew: text = L"Call Accepted. Not found."; break;
        case Verdict::Ignored: break;
        }
        if (text != nullptr) {
            Debug(LineDebugTarget::SerialMemo, DebugTimeText() + text);
        }
    }
    if (!RecentCallList::IsAccepted(verdict) || line[frame::kTypeLetterPos] != frame::kLoginLetter) {
        return;
    }
    if (Hooks.LoginAccepted) {
        Hooks.LoginAccepted(MachineFrame{line, protocolVersion});
    }
    if (AddWaitingLogin(MachineFrame{line, protocolVersion})) {
        Notify(SERIAL_LOGINS_WAITING);
    }
}

void SerialCommThread::PingStep(LoopState& state) {
    if (PingIntervall_ < 1) {
        return;
    }
    const std::uint64_t now = ProcessNowMs();
    const std::int64_t sinceLastPing = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(state.lastPingMs);
    if (sinceLastPing > static_cast<std::int64_t>(PingIntervall_) * MS_PER_SECOND) {
        if (Connection->LineInProgress()) {
            return;  // not into a machine's line: the pass after it pings
        }
        if (state.pingSent && !state.replySeen) {
            SendLineEvent(L"No response from " + Wide(PortName_));
            state.protocolEventSent = false;
            if (LineDebugEnabled()) {
                Debug(LineDebugTarget::SerialMemo, DebugTimeText() + L" No response from: " + Wide(PortName_));
            }
        }
        (void)Connection->Write(std::string(frame::kPing));
        state.lastPingMs = ProcessNowMs();
        state.pingSent = true;
        state.replySeen = false;
    } else if (state.lastPingMs == 0) {
        state.lastPingMs = now;
    }
}

int SerialCommThread::IdleWaitMs(const LoopState& state) const {
    std::int64_t wait = -1;
    if (!state.recentCalls.Empty()) {
        wait = state.recentCalls.MsUntilNextForget(WallNowMs());
    } else if (PingIntervall_ >= 1) {
        if (state.lastPingMs == 0) {
            wait = 0;  // the first quiet pass starts the ping clock
        } else {
            // The ping step pings once more than a period has passed.
            const std::int64_t due = static_cast<std::int64_t>(state.lastPingMs) +
                                     static_cast<std::int64_t>(PingIntervall_) * MS_PER_SECOND + 1;
            wait = std::max<std::int64_t>(0, due - static_cast<std::int64_t>(ProcessNowMs()));
        }
    }
    if (!state.heldBack.empty() && (wait < 0 || wait > HELD_BACK_LOOK_MS)) {
        wait = HELD_BACK_LOOK_MS;
    }
    // A piece held for its rest is dropped when its time is up.
    const std::int64_t pieceWait = state.piece.Empty() ? -1 : state.piece.MsUntilExpiry(ProcessNowMs());
    if (pieceWait >= 0 && (wait < 0 || pieceWait < wait)) {
        wait = pieceWait;
    }
    if (Hooks.MaxIdleWaitMs > 0 && (wait < 0 || wait > Hooks.MaxIdleWaitMs)) {
        wait = Hooks.MaxIdleWaitMs;
    }
    constexpr std::int64_t longestWait = std::numeric_limits<int>::max();
    return static_cast<int>(std::min(wait, longestWait));
}

void SerialCommThread::TerminatedSet() {
    StopWake.Signal();
    WakeUp.Signal();
}

// ------------------------------------------------------------------ helpers

void SerialCommThread::Notify(WPARAM what) const {
    if (OwnerWindow != NullWindow) {
        PostMessage(OwnerWindow, WM_SERIAL_NOTIFY, what, 0);
    }
}

bool SerialCommThread::SendLineEvent(std::wstring_view description) const {
    try {
        const bool secondServer = UseSecondaryServer.load();
        const std::optional<std::string> record =
            BuildEquipmentEventRecord(EVENT_TYPE_SYSTEM, EVENT_LEVEL_INFO, description, EquipmentIdOf(secondServer));
        if (!record) {
            return false;
        }
        if (Hooks.SendEvent) {
            Hooks.SendEvent(*record, secondServer);
        } else {
            EquipmentEventCtrl::Instance().SendEvent(*record, secondServer);
        }
        return true;
    } catch (const std::exception& error) {
        LogWarning("Port " + PortName_ + ": equipment event lost: " + error.what());
        return false;
    }
}

std::int64_t SerialCommThread::WallNowMs() const {
    return Hooks.WallClockMs ? Hooks.WallClockMs() : SystemWallClockMs();
}

std::uint64_t SerialCommThread::ProcessNowMs() const {
    return Hooks.ProcessClockMs ? Hooks.ProcessClockMs() : ProcessClockMs();
}
