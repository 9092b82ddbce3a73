// Shared pieces of the machine line tests: a temporary settings folder, a
// clock the test steps, captured equipment events, log and debug lines, a
// scripted server link in place of the real one, and the machine's end of a
// pseudo-terminal read while the main loop runs.
//
// The controller tests take their links from a MachineLinkFactory, so the
// scripted FakeLinkFactory can be swapped for the real server link's factory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/machine_link/Cserialcommthread.h"
#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/MachineLink.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/messages/RunUntil.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace line_test {

using namespace std::chrono_literals;

using test_loop::kDeadline;
using test_loop::RunUntil;
// Long enough to see that nothing more comes (used only to check absence).
inline constexpr std::chrono::milliseconds kQuiet = 400ms;

// The settings folder, with an empty Settings.ini from the start.
class TempSettings : public TempSettingsFolder {
public:
    TempSettings() { Write({}); }
};

// Wall clock and process clock of the port threads, stepped by the test.
class TestClock {
public:
    std::atomic<std::int64_t> WallMs{1'700'000'000'000};
    std::atomic<std::uint64_t> ProcessMs{600'000};
    // How often the port threads read the process clock (at most twice per
    // quiet pass when pings are on).
    std::atomic<std::uint64_t> ProcessReads{0};
    // A step wakes no port thread: an idle one looks at the clocks this often.
    static constexpr int LookEveryMs = 100;

    void Advance(std::chrono::milliseconds step) {
        WallMs += step.count();
        ProcessMs += static_cast<std::uint64_t>(step.count());
    }
};

// Equipment event records the port threads hand over.
class EventCapture {
public:
    void Add(const std::string& record, bool secondServer);
    std::vector<std::string> Records() const;
    // The "description" of every record, in order.
    std::vector<std::string> Descriptions() const;
    bool HasDescription(const std::string& description) const;
    std::size_t Count(const std::string& description) const;
    // The record with that description ("" when none).
    std::string RecordOf(const std::string& description) const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> records_;
};

PortLineHooks MakeHooks(TestClock& clock, EventCapture& events);

// Every log line and machine-line debug line written while it lives.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::vector<std::string> LogLines() const { return log_.Lines(); }
    std::vector<std::wstring> DebugLines(LineDebugTarget target) const;
    bool LogContains(const std::string& text) const { return log_.Saw(text); }
    // Lines of the target that contain the text.
    std::size_t DebugCount(LineDebugTarget target, const std::wstring& text) const;

private:
    LogCapture log_;
    mutable std::mutex lock_;
    std::vector<std::pair<LineDebugTarget, std::wstring>> debugLines_;
    LineDebugSink previousDebug_;
};

// ------------------------------------------------------- scripted links

struct LoginCall {
    std::string Card;
    MachineFrame Frame;
    std::string MachineType;
};

// What one scripted link saw; outlives the link so that tests can look after
// the controller is gone.
struct FakeLinkState {
    std::wstring Id;
    std::string PortName;
    WindowHandle Owner = NullWindow;
    std::vector<LoginCall> Logins;
    std::vector<MachineFrame> Uploads;
    std::vector<std::string> Replies;  // queued, oldest first
    bool Destroyed = false;
    // Script: what HasWorkPending says besides queued replies.
    bool WorkPending = false;
};

class FakeLinkFactory;

// Like the server link, it releases its owner window when deleted.
class FakeLink : public MachineLink {
public:
    FakeLink(FakeLinkFactory& factory, std::shared_ptr<FakeLinkState> state);
    ~FakeLink() override;

    void LoginByCard(const std::string& card, const MachineFrame& loginFrame, const std::string& machineType,
                     std::string& reply) override;
    bool UploadResult(const MachineFrame& resultFrame) override;
    std::string PopMachineReply() override;
    LPARAM LinkIdNumber() const override;
    void SetOwnerWindow(WindowHandle window) override { state_->Owner = window; }
    bool HasWorkPending() const override { return state_->WorkPending || !state_->Replies.empty(); }

    // Queues a reply and announces it to the owner, as the server link does
    // when its chain ends.
    void QueueReply(const std::string& reply, WPARAM code);

private:
    FakeLinkFactory& factory_;
    std::shared_ptr<FakeLinkState> state_;
};

class FakeLinkFactory : public MachineLinkFactory {
public:
    std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string& portName,
                                          WindowHandle ownerWindow) override;

    // Every link made, in order.
    std::vector<std::shared_ptr<FakeLinkState>> Made() const { return made_; }
    // The last link made with this id (none: nullptr).
    std::shared_ptr<FakeLinkState> Find(const std::wstring& id) const;
    std::size_t Count(const std::wstring& id) const;

    // Script. AutoReply: queued and announced (COMM_REPLY_QUEUED) on every
    // login. ImmediateReply: handed back by LoginByCard itself. UploadTaken:
    // what UploadResult returns.
    std::string AutoReply;
    WPARAM AutoReplyCode = 1;
    std::string ImmediateReply;
    bool UploadTaken = true;
    // Called on every login (main thread), after the script.
    std::function<void(const LoginCall&)> OnLogin;
    // The ids whose link an earlier controller left kept: TakeKeptLink makes
    // one (counted in Made()) once per id; KeptLinkFor makes one that the
    // factory holds, posting nowhere, and gives that one each time.
    std::vector<std::wstring> Kept;

    std::unique_ptr<MachineLink> TakeKeptLink(const std::wstring& id, const PortIdentity& port,
                                              const std::string& card, WindowHandle ownerWindow) override;
    MachineLink* KeptLinkFor(const std::wstring& id, const PortIdentity& port, const std::string& card) override;
    // The kept link of the id, else (with MakesResultLinks) one made for the
    // result that the factory holds, posting nowhere, as a link that looks
    // the member up on the server is.
    bool MakesResultLinks = true;
    MachineLink* ResultLink(const std::wstring& id, const PortIdentity& port, const std::string& card) override;

private:
    std::vector<std::shared_ptr<FakeLinkState>> made_;
    std::vector<std::unique_ptr<MachineLink>> held_;
};

// The lParam a link with this id posts: the id read as a hexadecimal number.
LPARAM IdNumber(const std::wstring& id);

// ----------------------------------------------------- the machine's end

// The machine's side of a pseudo-terminal. Reading it never blocks the main
// loop: waits run the loop and gather the port's output in between.
class MachineEnd {
public:
    explicit MachineEnd(PseudoTerminal& pty) : pty_(pty) {}

    // The machine sends these bytes.
    bool Send(const std::string& bytes) { return pty_.Send(bytes); }
    // Gathers what the port has written so far (never waits).
    void Gather();
    // Runs the main loop until `count` complete lines have come.
    bool WaitForLines(std::size_t count, std::chrono::milliseconds timeout = kDeadline);
    // Runs the main loop until this line has come (any time so far).
    bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = kDeadline);
    // Runs the main loop for `quiet`, gathering.
    void Settle(std::chrono::milliseconds quiet = kQuiet);

    const std::vector<std::string>& Lines() const { return lines_; }
    std::size_t Count(const std::string& line) const;
    void Clear() { lines_.clear(); }

private:
    PseudoTerminal& pty_;
    std::vector<std::string> lines_;
    std::string partial_;
};

// ----------------------------------------------------- fixture of one port

// One machine on a pseudo-terminal, plugged in as an FTDI adapter named
// ttyUSB0, with a settings folder, the clock of the port's code and captures
// of its events and output. Fresh process-wide settings around every test.
class OneMachineTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the main loop until a log line holds the text.
    bool WaitLog(const std::string& text);

    TempSettings settings;
    FakeDeviceTree tree;
    PseudoTerminal pty;
    MachineEnd machine{pty};
    TestClock clock;
    EventCapture events;
    CapturedOutput output;
};

// XOR checksum written independently of the codec: the reference for the
// expected bytes on the line.
std::string WithLineChecksum(const std::string& frameWithPlaceholders);

}  // namespace line_test
