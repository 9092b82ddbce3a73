// Shared pieces of the server link tests: a temporary settings folder, a
// window that records what is posted to it, capture of log and debug lines,
// and the canned answers of a gym server's start-up requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/readers/DebugOutput.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/messages/RunUntil.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace server_test {

using namespace std::chrono_literals;

using test_loop::kDeadline;
using test_loop::RunUntil;

// The settings folder; Settings.ini is written by the test.
using TempSettings = TempSettingsFolder;

// A message window that keeps every message it gets (main thread).
class RecordingWindow {
public:
    RecordingWindow();
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    WindowHandle Handle() const { return handle_; }
    const std::vector<WindowMessage>& Messages() const { return messages_; }
    // Runs the event loop until `count` messages came; false on the deadline.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout = kDeadline) const;
    std::vector<WPARAM> Codes() const;

private:
    WindowHandle handle_ = NullWindow;
    std::vector<WindowMessage> messages_;
};

// Every log line and debug line written while it lives.
class CapturedOutput {
public:
    // `debugSink`: install a debug sink (the desktop program's behaviour).
    explicit CapturedOutput(bool debugSink = true);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::vector<std::string> LogLines() const { return log_.Lines(); }
    std::vector<std::wstring> DebugLines(DebugMemo memo) const;
    // True when any log or debug line holds the text.
    bool AnyLineContains(const std::string& text) const;
    std::size_t LogLinesContaining(const std::string& text) const;

private:
    LogCapture log_;
    mutable std::mutex lock_;
    std::vector<std::pair<DebugMemo, std::wstring>> debugLines_;
    DebugSink previousDebug_;
};

// "Basic " + base64(user:password).
std::string BasicAuthorization(const std::string& user, const std::string& password);

// One server's start-up answers.
struct StartupTables {
    int EquipmentId = 7;
    int ActivityId = 101;
    int MachineListId = 1;
};
void ServeStartup(LocalHttpsServer& server, const StartupTables& tables);

// The method and target of every request the server got, in order.
std::vector<std::pair<std::string, std::string>> RequestLines(const LocalHttpsServer& server);

inline constexpr const char* kEquipmentTarget = "mach-api/equipments/?aslogged=1/";
inline constexpr const char* kActivitiesTarget = "mach-api/available_activities/";
inline constexpr const char* kMachinesTarget = "mach-api/machines/";

}  // namespace server_test
