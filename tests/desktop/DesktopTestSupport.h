// Stand-ins for what the desktop window must not reach in its tests (the
// service manager, message boxes) and a fixture that makes the window with
// a settings folder, a device tree and, where asked, the local gym server.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/Notifier.h"
#include "desktop/DesktopServiceControl.h"
#include "desktop/Unit2.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/server/Ccommunicationctrl.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace desktoptest {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline{30'000};

// A wide text for failure messages.
std::string WideText(const std::wstring& text);

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline);

// Records every message; the test dismisses them.
class FakeNotifier : public Notifier {
public:
    void Show(const std::wstring& text, std::function<void()> dismissed) override {
        Texts.push_back(text);
        Open.push_back(std::move(dismissed));
    }
    // Closes the oldest open box.
    void DismissOldest() {
        ASSERT_FALSE(Open.empty());
        auto dismissed = std::move(Open.front());
        Open.pop_front();
        if (dismissed) dismissed();
    }
    std::vector<std::wstring> Texts;
    std::deque<std::function<void()>> Open;
};

// Lock files in the folder of kept results beside the settings: one a
// program holding it.
std::size_t KeptLockCount();

// The service as the window's engine meets it, in this process: it holds
// the folder of kept results beside the settings (a spool of its own, as a
// program beside the window) and the serial ports it serves, acknowledges
// results and accepts logins as its port threads would, and at its stop
// closes its ports, then lets the folder go (what it holds stays there for
// the window to take over).
class StandInService {
public:
    StandInService();
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // Holds the port at this device path, as its open port thread does.
    void HoldPort(const std::string& path);
    void LetThePortsGo();
    // A result frame acknowledged at machine port `port` (its name; its USB
    // place as the device tree gives it): kept, and its identity written.
    void Acknowledge(const std::string& frame, const std::string& port);
    // A login frame accepted there.
    void AcceptLogin(const std::string& frame, const std::string& port);
    // Its stop: the ports close, then the folder is let go.
    void Stop();
    bool Running() const { return spool_ != nullptr; }

private:
    std::unique_ptr<ResultSpool> spool_;
    std::unique_ptr<CommunicationLinkFactory> links_;
    std::vector<std::unique_ptr<ForeignPortLock>> ports_;
};

// A service manager the test answers. By default it answers every call at
// once with Done and ends the stop and start jobs at once.
class FakeServiceControl : public DesktopServiceControl {
public:
    void StopService(ServiceAnswer answered, std::function<void()> stopEnded) override {
        Calls.push_back("stop");
        if (AnswerStopAtOnce) {
            answered(StopResult);
        } else {
            PendingStopAnswer = std::move(answered);
        }
        if (EndStopAtOnce) {
            stopEnded();
        } else {
            PendingStopEnd = std::move(stopEnded);
        }
    }
    void StartService(ServiceAnswer answered, ServiceAnswer started) override {
        if (OnStart) {
            OnStart();
        }
        Calls.push_back("start");
        if (AnswerStartAtOnce) {
            answered(StartResult);
            if (StartResult.Outcome != ServiceControlOutcome::Done) {
                started(StartResult);
            } else if (EndStartAtOnce) {
                started(StartJobResult);
            } else {
                PendingStartEnd = std::move(started);
            }
        } else {
            PendingStartAnswer = std::move(answered);
            PendingStartEnd = std::move(started);
        }
    }
    void EndStop() {
        if (PendingStopEnd) std::exchange(PendingStopEnd, {})();
    }

    bool AnswerStopAtOnce = true;
    bool AnswerStartAtOnce = true;
    bool EndStopAtOnce = true;
    bool EndStartAtOnce = true;
    ServiceControlResult StopResult;
    ServiceControlResult StartResult;
    // How the start job ends (after a Done answer).
    ServiceControlResult StartJobResult;
    std::vector<std::string> Calls;
    // Looks at what the service would find when its start is asked.
    std::function<void()> OnStart;
    ServiceAnswer PendingStopAnswer;
    ServiceAnswer PendingStartAnswer;
    ServiceAnswer PendingStartEnd;
    std::function<void()> PendingStopEnd;
};

// A memo's lines (an empty memo has none).
std::vector<std::wstring> Lines(const QPlainTextEdit* memo);
bool HasLine(const QPlainTextEdit* memo, const std::wstring& line);
std::size_t CountLines(const QPlainTextEdit* memo, const std::wstring& line);

// The settings folder, a device tree in use, fakes for service and boxes;
// MakeForm makes the window on them.
class FormFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes Settings.ini; an empty Address makes the start-up fail quietly.
    void WriteSettings(const std::map<std::string, std::string>& keys) { settings_.Write(keys); }
    TForm2& MakeForm();
    // Closes the window through "Exit" and waits for the close to end.
    void CloseForm();
    void ProcessFor(std::chrono::milliseconds duration);

    TempSettingsFolder settings_;
    FakeDeviceTree tree_;
    std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeServiceControl> service_ = std::make_shared<FakeServiceControl>();
    TForm2Options options_;
    // How long the window's device watch holds a change before it hands it on.
    std::chrono::milliseconds settleDelay_{50};
    std::unique_ptr<TForm2> form_;
    bool closed_ = false;
    LogCapture log_;
};

}  // namespace desktoptest
