// Shared pieces of the machine line tests (see the header).
#include "tests/engine/machine_link/line/LineTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/settings_model/Globals.h"
#include "platform/json/Json.h"

namespace line_test {

// ------------------------------------------------------------ EventCapture

void EventCapture::Add(const std::string& record, bool) {
    // The second argument, which says whether the record goes to the second server, is ignored;
    // the lock keeps the record list consistent with the copies that Records takes.
    std::scoped_lock lock(lock_);
    records_.push_back(record);
}

// Returns a copy taken under the lock, so callers can parse and scan the records without holding
// it.
std::vector<std::string> EventCapture::Records() const {
    std::scoped_lock lock(lock_);
    return records_;
}

std::vector<std::string> EventCapture::Descriptions() const {
    std::vector<std::string> descriptions;
    for (const std::string& record : Records()) {
        // Parsing with exceptions turned off gives a discarded value for text that is not JSON, so
        // such a record shows as "<not json>" instead of throwing; an object with no description
        // key gives an empty string.
        const auto parsed = nlohmann::ordered_json::parse(record, nullptr, false);
        descriptions.push_back(parsed.is_object() ? parsed.value("description", "") : "<not json>");
    }
    return descriptions;
}

// Goes through Count, so every call parses all the records again.
bool EventCapture::HasDescription(const std::string& description) const { return Count(description) > 0; }

std::size_t EventCapture::Count(const std::string& description) const {
    std::size_t count = 0;
    for (const std::string& text : Descriptions()) {
        // Only an exact, whole match counts, unlike the substring match of
        // CapturedOutput::DebugCount.
        count += text == description ? 1 : 0;
    }
    return count;
}

// Returns the first raw record whose description matches, or an empty string when none does.
std::string EventCapture::RecordOf(const std::string& description) const {
    for (const std::string& record : Records()) {
        const auto parsed = nlohmann::ordered_json::parse(record, nullptr, false);
        if (parsed.is_object() && parsed.value("description", "") == description) {
            return record;
        }
    }
    return {};
}

PortLineHooks MakeHooks(TestClock& clock, EventCapture& events) {
    PortLineHooks hooks;
    // The hooks keep references to the clock and the capture, so both must outlive the hooks and
    // anything that holds them.
    hooks.WallClockMs = [&clock] { return clock.WallMs.load(); };
    hooks.ProcessClockMs = [&clock] {
        // Each read of the process clock is counted, so a test can see how often the line code
        // asked for the time.
        ++clock.ProcessReads;
        return clock.ProcessMs.load();
    };
    hooks.SendEvent = [&events](const std::string& record, bool secondServer) { events.Add(record, secondServer); };
    // Idle waits are capped at the test clock's step, so a line does not sleep past the point
    // where the test moves the clock.
    hooks.MaxIdleWaitMs = TestClock::LookEveryMs;
    return hooks;
}

// ---------------------------------------------------------- CapturedOutput

CapturedOutput::CapturedOutput() {
    // Installs a sink that stores each line with its target and keeps the sink it replaced; nested
    // captures must be destroyed in reverse order for the right sink to come back.
    previousDebug_ = SetLineDebugSink([this](LineDebugTarget target, std::wstring_view line) {
        std::scoped_lock lock(lock_);
        debugLines_.emplace_back(target, std::wstring(line));
    });
}

CapturedOutput::~CapturedOutput() {
    // Puts back the sink that was active when this capture was made.
    SetLineDebugSink(std::move(previousDebug_));
}

std::vector<std::wstring> CapturedOutput::DebugLines(LineDebugTarget target) const {
    std::scoped_lock lock(lock_);
    std::vector<std::wstring> lines;
    for (const auto& [to, line] : debugLines_) {
        if (to == target) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Counts the lines that contain the text anywhere, so one line with the text twice still counts
// once.
std::size_t CapturedOutput::DebugCount(LineDebugTarget target, const std::wstring& text) const {
    std::size_t count = 0;
    for (const std::wstring& line : DebugLines(target)) {
        count += line.find(text) != std::wstring::npos ? 1 : 0;
    }
    return count;
}

// ------------------------------------------------------------ fake links

LPARAM IdNumber(const std::wstring& id) {
    // An empty id has no number and gives -1.
    if (id.empty()) {
        return -1;
    }
    wchar_t* end = nullptr;
    // The id is read as hex, so L"1A" gives 26, while L"1G" or L"zz" stop before the end of the
    // string and give -1.
    const long value = std::wcstol(id.c_str(), &end, 16);
    return (end != nullptr && *end == L'\0') ? static_cast<LPARAM>(value) : -1;
}

FakeLink::FakeLink(FakeLinkFactory& factory, std::shared_ptr<FakeLinkState> state)
    : factory_(factory), state_(std::move(state)) {}

// The state is shared with the factory, so a test can still see, after the link is gone, that it
// was destroyed.
FakeLink::~FakeLink() {
    state_->Destroyed = true;
    DeallocateHWnd(state_->Owner);
}

void FakeLink::LoginByCard(const std::string& card, const MachineFrame& loginFrame, const std::string& machineType,
                           std::string& reply) {
    // The login is stored first so that OnLogin receives it through Logins.back().
    state_->Logins.push_back({card, loginFrame, machineType});
    // An immediate reply wins over an auto reply, and an auto reply is queued and posted instead
    // of returned.
    if (!factory_.ImmediateReply.empty()) {
        reply = factory_.ImmediateReply;
    } else if (!factory_.AutoReply.empty()) {
        QueueReply(factory_.AutoReply, factory_.AutoReplyCode);
    }
    if (factory_.OnLogin) {
        factory_.OnLogin(state_->Logins.back());
    }
}

bool FakeLink::UploadResult(const MachineFrame& resultFrame) {
    state_->Uploads.push_back(resultFrame);
    return factory_.UploadTaken;
}

std::string FakeLink::PopMachineReply() {
    // Replies come out in the order they were queued, and an empty string means none is waiting.
    if (state_->Replies.empty()) {
        return {};
    }
    std::string reply = state_->Replies.front();
    state_->Replies.erase(state_->Replies.begin());
    return reply;
}

LPARAM FakeLink::LinkIdNumber() const { return IdNumber(state_->Id); }

void FakeLink::QueueReply(const std::string& reply, WPARAM code) {
    state_->Replies.push_back(reply);
    // The reply is queued before the message is posted, so the owner finds it when it handles
    // WM_COMM_RESULT; lParam carries the id's number, or -1 for an id that is not hex.
    PostMessage(state_->Owner, WM_COMM_RESULT, code, LinkIdNumber());
}

std::unique_ptr<MachineLink> FakeLinkFactory::MakeLink(const std::wstring& id, const std::string& portName,
                                                       WindowHandle ownerWindow) {
    auto state = std::make_shared<FakeLinkState>();
    state->Id = id;
    state->PortName = portName;
    state->Owner = ownerWindow;
    made_.push_back(state);
    return std::make_unique<FakeLink>(*this, state);
}

std::unique_ptr<MachineLink> FakeLinkFactory::TakeKeptLink(const std::wstring& id, const PortIdentity& port,
                                                           const std::string& /*card*/, WindowHandle ownerWindow) {
    // Taking a kept id removes it, so a second take for the same id returns null.
    const auto kept = std::find(Kept.begin(), Kept.end(), id);
    if (kept == Kept.end()) {
        return nullptr;
    }
    Kept.erase(kept);
    return MakeLink(id, port.Name, ownerWindow);
}

MachineLink* FakeLinkFactory::KeptLinkFor(const std::wstring& id, const PortIdentity& port,
                                          const std::string& /*card*/) {
    // Unlike TakeKeptLink, this leaves the id in Kept and reuses a held link with the same id
    // number, so repeated calls return one link.
    if (std::find(Kept.begin(), Kept.end(), id) == Kept.end()) {
        return nullptr;
    }
    for (const auto& link : held_) {
        if (link->LinkIdNumber() == IdNumber(id)) {
            return link.get();
        }
    }
    held_.push_back(MakeLink(id, port.Name, NullWindow));
    return held_.back().get();
}

MachineLink* FakeLinkFactory::ResultLink(const std::wstring& id, const PortIdentity& port, const std::string& card) {
    if (MachineLink* kept = KeptLinkFor(id, port, card)) {
        return kept;
    }
    if (!MakesResultLinks) {
        return nullptr;
    }
    // A link for an id that is not kept is made fresh on every call, with no owner window.
    held_.push_back(MakeLink(id, port.Name, NullWindow));
    return held_.back().get();
}

std::shared_ptr<FakeLinkState> FakeLinkFactory::Find(const std::wstring& id) const {
    // Searches newest first, so the latest link made for an id is the one returned.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if ((*it)->Id == id) {
            return *it;
        }
    }
    return nullptr;
}

std::size_t FakeLinkFactory::Count(const std::wstring& id) const {
    std::size_t count = 0;
    for (const auto& state : made_) {
        count += state->Id == id ? 1 : 0;
    }
    return count;
}

// ------------------------------------------------------------- MachineEnd

void MachineEnd::Gather() {
    // A zero timeout reads only what is already there, and the text is added to any unfinished
    // line left from the last call.
    partial_ += pty_.ReceiveAll(0ms);
    // Splits on CR and keeps the CR in each line: "AB\rC" gives the line "AB\r" and leaves "C"
    // waiting.
    for (std::size_t cr = partial_.find('\r'); cr != std::string::npos; cr = partial_.find('\r')) {
        lines_.push_back(partial_.substr(0, cr + 1));
        partial_.erase(0, cr + 1);
    }
}

bool MachineEnd::WaitForLines(std::size_t count, std::chrono::milliseconds timeout) {
    return RunUntil(
        [&] {
            Gather();
            return lines_.size() >= count;
        },
        timeout);
}

bool MachineEnd::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    return RunUntil(
        [&] {
            Gather();
            return Count(line) > 0;
        },
        timeout);
}

void MachineEnd::Settle(std::chrono::milliseconds quiet) {
    // The check never succeeds, so this gathers for the whole quiet period, and the result is
    // ignored.
    RunUntil(
        [&] {
            Gather();
            return false;
        },
        quiet);
}

std::size_t MachineEnd::Count(const std::string& line) const {
    std::size_t count = 0;
    // Lines keep their trailing CR, so the text passed in must include it to match.
    for (const std::string& seen : lines_) {
        count += seen == line ? 1 : 0;
    }
    return count;
}

// ---------------------------------------------------------- OneMachineTest

void OneMachineTest::SetUp() {
    // Globals and kept line versions are reset both before and after each test, so no state
    // carries over whichever test runs first.
    ResetGlobalsForTest();
    KeptLineVersions::Forget();
    tree.UseAsSystemTree();
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
}

void OneMachineTest::TearDown() {
    ResetGlobalsForTest();
    KeptLineVersions::Forget();
}

bool OneMachineTest::WaitLog(const std::string& text) {
    return RunUntil([&] { return output.LogContains(text); });
}

std::string WithLineChecksum(const std::string& frame) {
    // Every character before the two placeholder characters and the CR,
    // except the one just before them.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 4 < frame.size(); ++i) {
        sum ^= static_cast<unsigned char>(frame[i]);
    }
    char hex[3];
    // The XOR of bytes stays below 256, so two uppercase hex digits and the terminator fit in
    // three chars.
    std::snprintf(hex, sizeof hex, "%02X", sum);
    // The two placeholders and the CR are replaced by the hex digits and a new CR.
    return frame.substr(0, frame.size() - 3) + hex + "\r";
}

}  // namespace line_test
