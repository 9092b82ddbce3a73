// The service's engine owner against a recording engine: the end of the
// start-up chain, the second server, the retry, device arrivals and
// removals, and the program's end. Messages go through the real hidden
// windows and the Qt loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/messages/Messages.h"
#include "platform/service/ServiceManager.h"
#include "platform/text/Text.h"
#include "service/Cmainservicectrl.h"

namespace {

using namespace std::chrono_literals;

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "service_tests";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// What the engine was asked to do, in order, and the events it was given.
struct EngineLog {
    std::vector<std::string> calls;
    std::vector<std::wstring> events;
    // What the start-up link says its last failed step was.
    std::string startupFailure;
};

class FakePort : public ServicePortController {
public:
    FakePort(std::string name, std::shared_ptr<EngineLog> log) : name_(std::move(name)), log_(std::move(log)) {}
    ~FakePort() override { log_->calls.push_back("close " + name_); }
    std::string PortName() const override { return name_; }

private:
    std::string name_;
    std::shared_ptr<EngineLog> log_;
};

class FakeLink : public ServiceStartupLink {
public:
    explicit FakeLink(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
    // As the server link does: deleting it releases its owner window.
    ~FakeLink() override {
        log_->calls.push_back("link deleted");
        DeallocateHWnd(owner_);
    }
    void SetOwnerWindow(WindowHandle window) override {
        owner_ = window;
        log_->calls.push_back("set owner");
    }
    void RequestEquipment() override { log_->calls.push_back("request equipment"); }
    void InitSecondaryServer() override { log_->calls.push_back("init secondary"); }
    void RestorePrimaryServer() override { log_->calls.push_back("restore primary"); }
    std::uint32_t RetryPauseMs() const override {
        log_->calls.push_back("retry pause");
        return 1000;
    }
    StartupWait Waiting() const override {
        StartupWait wait;
        wait.Failing = !log_->startupFailure.empty();
        wait.Why = log_->startupFailure;
        return wait;
    }

private:
    std::shared_ptr<EngineLog> log_;
    WindowHandle owner_ = NullWindow;
};

class FakeEngine : public ServiceEngine {
public:
    FakeEngine(std::shared_ptr<EngineLog> log, std::shared_ptr<std::vector<std::wstring>> present, bool secondary)
        : log_(std::move(log)), present_(std::move(present)), secondary_(secondary) {}

    void LoadSettings() override { log_->calls.push_back("load settings"); }
    std::unique_ptr<ServiceStartupLink> MakeStartupLink() override {
        log_->calls.push_back("link made");
        return std::make_unique<FakeLink>(log_);
    }
    std::unique_ptr<ServicePortController> MakePortController(const std::string& name) override {
        log_->calls.push_back("open " + name);
        return std::make_unique<FakePort>(name, log_);
    }
    // The accepted ports present now.
    void ScanPorts(MainServiceCtrl& owner) override {
        log_->calls.push_back("scan");
        owner.PortLines.clear();
        owner.FoundPorts = *present_;
    }
    // The discovery's removal rule, on the ports present now.
    void FindRemovedPorts(MainServiceCtrl& owner) override {
        log_->calls.push_back("find removed");
        owner.PortLines.clear();
        if (present_->empty()) {
            owner.RemoveAllPorts();
            return;
        }
        std::vector<std::wstring> gone;
        for (const auto& port : owner.Ports) {
            const std::wstring name = Utf8ToWide(port->PortName());
            if (std::find(present_->begin(), present_->end(), name) == present_->end()) {
                gone.push_back(name);
            }
        }
        for (const std::wstring& name : gone) {
            owner.RemovePort(name);
        }
    }
    bool SecondaryServerConfigured() const override { return secondary_; }
    void LogEquipmentEvent(const std::wstring& text) override {
        if (throwOnEvent) {
            throw std::runtime_error("event queue broken");
        }
        log_->events.push_back(text);
    }
    void Shutdown(std::chrono::steady_clock::time_point) override {
        log_->calls.push_back("shutdown");
        bookWaiters_.clear();
    }
    // The book is whole at once unless a test holds it back.
    void WhenBookWhole(std::function<void()> whole) override {
        if (bookWhole) {
            whole();
        } else {
            log_->calls.push_back("wait for the book");
            bookWaiters_.push_back(std::move(whole));
        }
    }
    void BookBecomesWhole() {
        bookWhole = true;
        for (auto& whole : std::exchange(bookWaiters_, {})) {
            whole();
        }
    }

    bool throwOnEvent = false;
    bool bookWhole = true;

private:
    std::shared_ptr<EngineLog> log_;
    std::shared_ptr<std::vector<std::wstring>> present_;
    bool secondary_;
    std::vector<std::function<void()>> bookWaiters_;
};

class EngineOwner : public ::testing::Test {
protected:
    void Make(bool secondary = false) {
        auto engine = std::make_unique<FakeEngine>(log_, present_, secondary);
        engine_ = engine.get();
        owner_ = std::make_unique<MainServiceCtrl>(std::move(engine));
        serviceWindow_ = owner_->CreateServiceWindow();
    }

    // Posts to a window and lets the loop deliver it.
    void Deliver(WindowHandle window, unsigned msg, WPARAM wParam) {
        ASSERT_TRUE(PostMessage(window, msg, wParam, 0));
        // Posted after the message, so its handling is over when it arrives.
        bool done = false;
        const WindowHandle marker = AllocateHWnd([&](const WindowMessage&) { done = true; });
        PostMessage(marker, WM_APP, 0, 0);
        ASSERT_TRUE(ProcessMessagesUntil([&] { return done; }, 30s));
        DeallocateHWnd(marker);
    }
    void Startup(WPARAM code) { Deliver(owner_->CommWindow, WM_COMM_RESULT, code); }
    void Device(WPARAM code) { Deliver(serviceWindow_, WM_SERVICE_DEVICE, code); }

    std::vector<std::string> CallsFrom(std::size_t first) const {
        return std::vector<std::string>(log_->calls.begin() + static_cast<long>(first), log_->calls.end());
    }

    std::shared_ptr<EngineLog> log_ = std::make_shared<EngineLog>();
    std::shared_ptr<std::vector<std::wstring>> present_ = std::make_shared<std::vector<std::wstring>>();
    FakeEngine* engine_ = nullptr;
    std::unique_ptr<MainServiceCtrl> owner_;
    WindowHandle serviceWindow_ = NullWindow;
};

using Strings = std::vector<std::string>;
using WStrings = std::vector<std::wstring>;

TEST_F(EngineOwner, ConstructionLoadsSettingsAndAsksForTheEquipment) {
    Make();
    EXPECT_EQ(log_->calls, (Strings{"load settings", "link made", "set owner", "request equipment"}));
    EXPECT_TRUE(IsWindow(owner_->CommWindow));
    EXPECT_TRUE(IsWindow(serviceWindow_));
}

TEST_F(EngineOwner, WithoutSecondServerTheFirstDoneEndsTheStartup) {
    Make();
    const std::size_t mark = log_->calls.size();
    const WindowHandle commWindow = owner_->CommWindow;
    Startup(StartupResult::Done);
    EXPECT_EQ(CallsFrom(mark), (Strings{"restore primary", "scan", "link deleted"}));
    EXPECT_EQ(log_->events, (WStrings{L"No ports found!", L"Service started"}));
    EXPECT_EQ(owner_->StartupSession, nullptr);
    EXPECT_FALSE(IsWindow(commWindow));
    EXPECT_TRUE(owner_->Ports.empty());
}

// What the program before this one left (a window's results waiting for
// their lookups) is not in the book yet when the start-up chain ends, nor
// when an adapter arrives: no port opens before it is, so that no login is
// answered and no copy judged without it; then they open as usual.
TEST_F(EngineOwner, PortsOpenOnlyOnceTheBookHoldsWhatTheProgramBeforeLeft) {
    *present_ = {L"ttyUSB0"};
    Make();
    engine_->bookWhole = false;
    const std::size_t mark = log_->calls.size();
    Startup(StartupResult::Done);
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Device(1);
    EXPECT_EQ(CallsFrom(mark), (Strings{"restore primary", "wait for the book", "wait for the book"}));
    EXPECT_TRUE(owner_->Ports.empty());
    EXPECT_TRUE(log_->events.empty());

    engine_->BookBecomesWhole();
    EXPECT_EQ(CallsFrom(mark), (Strings{"restore primary", "wait for the book", "wait for the book", "scan",
                                        "open ttyUSB0", "open ttyUSB1", "link deleted", "scan"}));
    EXPECT_EQ(owner_->OpenPorts, (WStrings{L"ttyUSB0", L"ttyUSB1"}));
    EXPECT_EQ(log_->events, (WStrings{L"Service started"}));
    EXPECT_EQ(owner_->StartupSession, nullptr);
}

TEST_F(EngineOwner, SecondServerFirstDoneRunsTheChainThereThenPortsOpen) {
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Make(true);
    const std::size_t mark = log_->calls.size();
    Startup(StartupResult::Done);
    EXPECT_EQ(CallsFrom(mark), (Strings{"init secondary"}));
    EXPECT_TRUE(owner_->Ports.empty());
    EXPECT_TRUE(log_->events.empty());

    Startup(StartupResult::Done);
    EXPECT_EQ(CallsFrom(mark), (Strings{"init secondary", "restore primary", "scan", "open ttyUSB0", "open ttyUSB1",
                                        "link deleted"}));
    EXPECT_EQ(log_->events, (WStrings{L"Service started"}));
    EXPECT_EQ(owner_->OpenPorts, (WStrings{L"ttyUSB0", L"ttyUSB1"}));
    ASSERT_EQ(owner_->Ports.size(), 2u);
    EXPECT_EQ(owner_->Ports[1]->PortName(), "ttyUSB1");
}

TEST_F(EngineOwner, AFailedStepAsksForTheEquipmentAgain) {
    Make();
    const std::size_t mark = log_->calls.size();
    Startup(StartupResult::Failed);
    // The pause does not hold up the main loop: a device change meanwhile is
    // handled at once, the request follows after the pause.
    EXPECT_EQ(CallsFrom(mark), Strings{"retry pause"});
    Device(2);
    EXPECT_EQ(CallsFrom(mark), (Strings{"retry pause", "find removed"}));
    ASSERT_TRUE(ProcessMessagesUntil([&] { return CallsFrom(mark).size() == 3; }, 10s));
    // The pause is the link's, asked when the failure came.
    EXPECT_EQ(CallsFrom(mark), (Strings{"retry pause", "find removed", "request equipment"}));
    EXPECT_NE(owner_->StartupSession, nullptr);
}

TEST_F(EngineOwner, OtherMessagesAndCodesChangeNothing) {
    Make();
    const std::size_t mark = log_->calls.size();
    Startup(1);   // a reply code no start-up link posts
    Startup(11);
    Deliver(owner_->CommWindow, WM_APP + 1, StartupResult::Done);
    Device(0);
    Device(3);
    Deliver(serviceWindow_, WM_COMM_RESULT, 1);
    EXPECT_EQ(CallsFrom(mark), Strings{});
    EXPECT_TRUE(log_->events.empty());
}

TEST_F(EngineOwner, AnArrivalOpensOnlyPortsNotOpenYet) {
    Make();
    *present_ = {L"ttyUSB0"};
    Device(1);
    *present_ = {L"ttyUSB0", L"ttyUSB1", L"ttyUSB2", L"ttyUSB2"};
    Device(1);
    Device(1);  // nothing new
    EXPECT_EQ(log_->events,
              (WStrings{L"Re-Opening port ttyUSB0", L"Re-Opening port ttyUSB1", L"Re-Opening port ttyUSB2"}));
    EXPECT_EQ(owner_->OpenPorts, (WStrings{L"ttyUSB0", L"ttyUSB1", L"ttyUSB2"}));
    EXPECT_EQ(owner_->Ports.size(), 3u);
}

TEST_F(EngineOwner, TheEndOfTheStartupKeepsPortsThatAnArrivalOpened) {
    Make();
    *present_ = {L"ttyUSB0"};
    Device(1);  // while the start-up still runs
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Startup(StartupResult::Done);
    EXPECT_EQ(owner_->OpenPorts, (WStrings{L"ttyUSB0", L"ttyUSB1"}));
    EXPECT_EQ(std::count(log_->calls.begin(), log_->calls.end(), "open ttyUSB0"), 1);
    EXPECT_EQ(log_->events, (WStrings{L"Re-Opening port ttyUSB0", L"Service started"}));
}

TEST_F(EngineOwner, ARemovalDeletesOnlyTheControllersOfGonePorts) {
    Make();
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Device(1);
    log_->events.clear();
    *present_ = {L"ttyUSB1"};
    const std::size_t mark = log_->calls.size();
    Device(2);
    EXPECT_EQ(CallsFrom(mark), (Strings{"find removed", "close ttyUSB0"}));
    EXPECT_EQ(log_->events, (WStrings{L"Disconnecting port: ttyUSB0"}));
    EXPECT_EQ(owner_->OpenPorts, (WStrings{L"ttyUSB1"}));
    ASSERT_EQ(owner_->Ports.size(), 1u);
    EXPECT_EQ(owner_->Ports[0]->PortName(), "ttyUSB1");
}

TEST_F(EngineOwner, ARemovalWithNoAdapterLeftDeletesEveryController) {
    Make();
    *present_ = {L"ttyUSB0", L"ttyUSB1", L"ttyUSB2"};
    Device(1);
    log_->events.clear();
    present_->clear();
    Device(2);
    EXPECT_EQ(log_->events, (WStrings{L"Deleting port index 0", L"Deleting port index 1", L"Deleting port index 2"}));
    EXPECT_TRUE(owner_->Ports.empty());
    EXPECT_TRUE(owner_->OpenPorts.empty());
    EXPECT_TRUE(owner_->FoundPorts.empty());
    EXPECT_TRUE(owner_->PortLines.empty());

    // With no controller: no event, the lists are emptied all the same.
    owner_->FoundPorts = {L"x"};
    Device(2);
    EXPECT_EQ(log_->events.size(), 3u);
    EXPECT_TRUE(owner_->FoundPorts.empty());
}

TEST_F(EngineOwner, RemovePortTakesTheFirstMatchOnly) {
    Make();
    owner_->Ports.push_back(std::make_unique<FakePort>("ttyUSB0", log_));
    owner_->Ports.push_back(std::make_unique<FakePort>("ttyUSB0", log_));
    owner_->OpenPorts = {L"ttyUSB0", L"ttyUSB0"};
    owner_->RemovePort(L"ttyUSB9");
    EXPECT_EQ(owner_->Ports.size(), 2u);
    EXPECT_TRUE(log_->events.empty());
    owner_->RemovePort(L"ttyUSB0");
    EXPECT_EQ(owner_->Ports.size(), 1u);
    // The open-ports rule erases every entry of the name.
    EXPECT_TRUE(owner_->OpenPorts.empty());
    EXPECT_EQ(log_->events, (WStrings{L"Disconnecting port: ttyUSB0"}));
}

TEST_F(EngineOwner, AFailingEventDoesNotStopTheWork) {
    Make();
    engine_->throwOnEvent = true;
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Device(1);
    EXPECT_EQ(owner_->Ports.size(), 2u);
    present_->clear();
    Device(2);
    EXPECT_TRUE(owner_->Ports.empty());
}

TEST_F(EngineOwner, TheProgramsEndClosesThePortsWithoutEvents) {
    Make();
    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Device(1);
    log_->events.clear();
    const std::size_t mark = log_->calls.size();
    owner_.reset();
    EXPECT_EQ(CallsFrom(mark), (Strings{"link deleted", "close ttyUSB0", "close ttyUSB1", "shutdown"}));
    EXPECT_TRUE(log_->events.empty());
    EXPECT_FALSE(IsWindow(serviceWindow_));
    // A device message after the end reaches nothing.
    EXPECT_FALSE(PostMessage(serviceWindow_, WM_SERVICE_DEVICE, 1, 0));
}

}  // namespace

// systemd's status line follows what the service does: it waits for the
// server (and says why), then serves its ports or has found none, and
// follows the ports as they come and go.
TEST_F(EngineOwner, TheStatusLineSaysWhatTheServiceDoes) {
    Make();
    EXPECT_EQ(svc::ServiceActivity(), "Waiting for the server: no port opens until it has answered the start-up");
    log_->startupFailure = "Server \"gym.example.com\": equipment record (GET mach-api/equipments/?aslogged=1/) "
                           "failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword";
    Startup(StartupResult::Failed);
    EXPECT_EQ(svc::ServiceActivity(),
              "Waiting for the server: no port opens until it has answered the start-up; last try: " +
                  log_->startupFailure + "; next try in 1 s");
    // A port arriving meanwhile does not hide that the start-up waits.
    *present_ = {L"ttyUSB0"};
    Device(1);
    EXPECT_EQ(svc::ServiceActivity().rfind("Waiting for the server", 0), 0u);

    *present_ = {L"ttyUSB0", L"ttyUSB1"};
    Startup(StartupResult::Done);
    EXPECT_EQ(svc::ServiceActivity(), "Serving 2 ports: ttyUSB0, ttyUSB1");
    *present_ = {L"ttyUSB1"};
    Device(2);
    EXPECT_EQ(svc::ServiceActivity(), "Serving 1 port: ttyUSB1");
    present_->clear();
    Device(2);
    EXPECT_EQ(svc::ServiceActivity(), "No serial port found; a port opens when an adapter of a known kind is plugged in");
}

TEST(ServiceStatusLine, ServingTextNamesThePortsAndThoseHeldApart) {
    struct Case {
        std::vector<ServedPort> ports;
        const char* text;
    };
    const Case cases[] = {
        {{}, "No serial port found; a port opens when an adapter of a known kind is plugged in"},
        {{{"ttyUSB0", false}}, "Serving 1 port: ttyUSB0"},
        {{{"ttyUSB0", false}, {"ttyUSB1", true}, {"ttyUSB2", false}},
         "Serving 2 ports: ttyUSB0, ttyUSB2; held by another program, tried again: ttyUSB1"},
        {{{"ttyUSB0", true}}, "Serving 0 ports; held by another program, tried again: ttyUSB0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServingText(c.ports), c.text);
    }
    EXPECT_EQ(WaitingForServerText(""), "Waiting for the server: no port opens until it has answered the start-up");
}

// While the start-up fails, systemd's status says why and when the next try
// goes, as the journal's line does.
TEST(WaitingForServerText, SaysWhyAndWhenTheNextTryIs) {
    const std::string why = "Server \"gym.example.com\": equipment record (GET mach-api/equipments/?aslogged=1/) "
                            "failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword";
    const std::pair<std::uint32_t, std::string> cases[] = {
        {1000, "; next try in 1 s"},
        {32000, "; next try in 32 s"},
        {60000, "; next try in 1 min"},
    };
    for (const auto& [pauseMs, next] : cases) {
        EXPECT_EQ(WaitingForServerText(why, pauseMs),
                  "Waiting for the server: no port opens until it has answered the start-up; last try: " + why + next);
    }
    // Before any try failed, no next try is named.
    EXPECT_EQ(WaitingForServerText("", 1000), "Waiting for the server: no port opens until it has answered the start-up");
}
