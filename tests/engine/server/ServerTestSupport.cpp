// Shared pieces of the server link tests (see the header).
#include "tests/engine/server/ServerTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "engine/settings_model/Settings.h"
#include "platform/text/Text.h"

namespace server_test {

TempSettings::TempSettings()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-server-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temp folder");
    root_ = pattern;
    std::filesystem::create_directories(File().parent_path());
    setenv("KELVO_COMMON_DOCUMENTS", root_.c_str(), 1);
}

TempSettings::~TempSettings()
{
    unsetenv("KELVO_COMMON_DOCUMENTS");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempSettings::File() const
{
    return root_ / kSettingsCompanyFolder / kSettingsProductFolder / kSettingsFileName;
}

void TempSettings::Write(const std::map<std::string, std::string>& keys) const
{
    std::ofstream out(File(), std::ios::trunc);
    out << "[Settings]\n";
    for (const auto& [key, value] : keys)
        out << key << '=' << value << '\n';
}

RecordingWindow::RecordingWindow()
{
    handle_ = AllocateHWnd([this](const WindowMessage& message) { messages_.push_back(message); });
}

RecordingWindow::~RecordingWindow()
{
    DeallocateHWnd(handle_);
}

bool RecordingWindow::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    return ProcessMessagesUntil([this, count] { return messages_.size() >= count; }, timeout);
}

std::vector<WPARAM> RecordingWindow::Codes() const
{
    std::vector<WPARAM> codes;
    for (const WindowMessage& message : messages_)
        codes.push_back(message.WParam);
    return codes;
}

CapturedOutput::CapturedOutput(bool debugSink)
{
    previousLog_ = SetLogSink([this](LogLevel, std::string_view line) {
        std::scoped_lock lock(lock_);
        logLines_.emplace_back(line);
    });
    if (debugSink) {
        previousDebug_ = SetDebugSink([this](DebugMemo memo, std::wstring_view line) {
            std::scoped_lock lock(lock_);
            debugLines_.emplace_back(memo, std::wstring(line));
        });
    } else {
        previousDebug_ = SetDebugSink({});
    }
}

CapturedOutput::~CapturedOutput()
{
    SetLogSink(previousLog_);
    SetDebugSink(previousDebug_);
}

std::vector<std::string> CapturedOutput::LogLines() const
{
    std::scoped_lock lock(lock_);
    return logLines_;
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

bool CapturedOutput::AnyLineContains(const std::string& text) const
{
    std::scoped_lock lock(lock_);
    for (const std::string& line : logLines_) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    for (const auto& entry : debugLines_) {
        if (WideToUtf8(entry.second).find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::size_t CapturedOutput::LogLinesContaining(const std::string& text) const
{
    std::scoped_lock lock(lock_);
    std::size_t count = 0;
    for (const std::string& line : logLines_) {
        if (line.find(text) != std::string::npos)
            ++count;
    }
    return count;
}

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

std::vector<std::pair<std::string, std::string>> RequestLines(const LocalHttpsServer& server)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (const RecordedRequest& request : server.Requests())
        lines.emplace_back(request.Method, request.Target);
    return lines;
}

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return ProcessMessagesUntil(condition, timeout);
}

}  // namespace server_test
