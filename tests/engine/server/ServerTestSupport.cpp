// Shared pieces of the server link tests (see the header).
#include "tests/engine/server/ServerTestSupport.h"

#include "platform/text/Text.h"

namespace server_test {

RecordingWindow::RecordingWindow()
{
    // The callback appends every message the window receives, so messages_ holds them in arrival
    // order.
    handle_ = AllocateHWnd([this](const WindowMessage& message) { messages_.push_back(message); });
}

RecordingWindow::~RecordingWindow()
{
    DeallocateHWnd(handle_);
}

bool RecordingWindow::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    // The wait succeeds once at least count messages are recorded, so extra messages do not make
    // it fail.
    return ProcessMessagesUntil([this, count] { return messages_.size() >= count; }, timeout);
}

// Returns each recorded message's WParam in arrival order, dropping the other fields.
std::vector<WPARAM> RecordingWindow::Codes() const
{
    std::vector<WPARAM> codes;
    for (const WindowMessage& message : messages_)
        codes.push_back(message.WParam);
    return codes;
}

CapturedOutput::CapturedOutput(bool debugSink)
{
    if (debugSink) {
        // lock_ guards debugLines_ because DebugLines and AnyLineContains read the same vector the
        // sink appends to.
        previousDebug_ = SetDebugSink([this](DebugMemo memo, std::wstring_view line) {
            std::scoped_lock lock(lock_);
            debugLines_.emplace_back(memo, std::wstring(line));
        });
    } else {
        // An empty sink is installed so debug output is dropped during the test. The previous sink
        // is still saved so the destructor can restore it.
        previousDebug_ = SetDebugSink({});
    }
}

CapturedOutput::~CapturedOutput()
{
    // Restores the sink saved at construction. Nested instances must be destroyed in reverse
    // order, or an older sink comes back too early.
    SetDebugSink(previousDebug_);
}

std::vector<std::wstring> CapturedOutput::DebugLines(DebugMemo memo) const
{
    std::scoped_lock lock(lock_);
    std::vector<std::wstring> lines;
    for (const auto& [where, line] : debugLines_) {
        if (where == memo)
            lines.push_back(line);
    }
    return lines;
}

// Checks log_ first, then the debug lines. Each debug line is converted to UTF-8 so the narrow
// search text can match wide text.
bool CapturedOutput::AnyLineContains(const std::string& text) const
{
    if (log_.Saw(text))
        return true;
    std::scoped_lock lock(lock_);
    for (const auto& entry : debugLines_) {
        if (WideToUtf8(entry.second).find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Counts matching lines, not occurrences, so a line containing text twice adds one.
std::size_t CapturedOutput::LogLinesContaining(const std::string& text) const
{
    std::size_t count = 0;
    for (const std::string& line : log_.Lines()) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

// Builds a Base64 Basic header from "user:password". For example, "a:b" is bytes 0x61 0x3A 0x62,
// so v = 0x613A62, which splits into 6-bit groups 24, 19, 41 and 34, giving "YTpi".
std::string BasicAuthorization(const std::string& user, const std::string& password)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string plain = user + ":" + password;
    std::string encoded;
    std::size_t i = 0;
    for (; i + 2 < plain.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(plain[i]) << 16) |
                           (static_cast<unsigned char>(plain[i + 1]) << 8) | static_cast<unsigned char>(plain[i + 2]);
        encoded += kAlphabet[(v >> 18) & 63];
        encoded += kAlphabet[(v >> 12) & 63];
        encoded += kAlphabet[(v >> 6) & 63];
        encoded += kAlphabet[v & 63];
    }
    // Leftover bytes are padded. One byte gives two characters plus "==", and two bytes give three
    // plus "=". For example, "a:" gives v = 0x613A00, which yields "YTo=".
    if (i + 1 == plain.size()) {
        const unsigned v = static_cast<unsigned char>(plain[i]) << 16;
        encoded += kAlphabet[(v >> 18) & 63];
        encoded += kAlphabet[(v >> 12) & 63];
        encoded += "==";
    } else if (i + 2 == plain.size()) {
        const unsigned v =
            (static_cast<unsigned char>(plain[i]) << 16) | (static_cast<unsigned char>(plain[i + 1]) << 8);
        encoded += kAlphabet[(v >> 18) & 63];
        encoded += kAlphabet[(v >> 12) & 63];
        encoded += kAlphabet[(v >> 6) & 63];
        encoded += '=';
    }
    return "Basic " + encoded;
}

// Registers a 200 answer for three GET targets. The activity's machine field and the machine
// entry's id both use MachineListId, so they refer to each other.
void ServeStartup(LocalHttpsServer& server, const StartupTables& tables)
{
    server.SetAnswer("GET", kEquipmentTarget,
                     {200, "[{\"id\":" + std::to_string(tables.EquipmentId) + ",\"facility\":3}]"});
    server.SetAnswer("GET", kActivitiesTarget,
                     {200, "[{\"id\":" + std::to_string(tables.ActivityId) +
                               ",\"facility\":3,\"picture\":\"Ride\",\"all_activity\":{\"activity_type\":13,"
                               "\"machine\":" +
                               std::to_string(tables.MachineListId) +
                               ",\"machine_mode\":0,\"name\":\"Ride\",\"picture\":\"Ride\"}}]"});
    server.SetAnswer("GET", kMachinesTarget,
                     {200, "[{\"id\":" + std::to_string(tables.MachineListId) +
                               ",\"machine_id\":1,\"manufacturer\":5,\"name\":\"Bike\",\"body\":\"b\"}]"});
}

// Method and target pairs in the order the server recorded them, for comparing request sequences.
std::vector<std::pair<std::string, std::string>> RequestLines(const LocalHttpsServer& server)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (const RecordedRequest& request : server.Requests())
        lines.emplace_back(request.Method, request.Target);
    return lines;
}

}  // namespace server_test
