// The window's service control and power lines over a private system bus:
// StopUnit at start and StartUnit at close as systemctl asks them, the
// manager's refusals shown as the window shows them, and neither a missing
// bus nor a silent manager holding up the window.
#include <QPushButton>

#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/dbus/FakeSystemServices.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/dbus/QtDBusTsanSuppressions.h"

namespace desktoptest {
namespace {

const std::string kUnit = "Kelvo_Quintar_Interface.service";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

class BusWindow : public FormFixture {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        ASSERT_FALSE(bus_.Address().empty());
        ASSERT_TRUE(manager_.Ready());
        ASSERT_TRUE(logind_.Ready());
    }
    std::vector<std::string> Methods() const {
        std::vector<std::string> methods;
        for (const FakeManagerCall& call : manager_.Calls()) {
            methods.push_back(call.Method);
            EXPECT_EQ(call.Unit, kUnit);
            EXPECT_EQ(call.Mode, "replace");
            EXPECT_TRUE(call.InteractiveAuthorizationAllowed);
        }
        return methods;
    }

    PrivateSystemBus bus_;
    FakeSystemdManager manager_;
    FakeLogind logind_;
};

struct ManagerCase {
    const char* what;
    FakeAnswer stop;
    FakeAnswer start;
    std::vector<std::wstring> shown;
};

TEST_F(BusWindow, TheManagersAnswersAreShownAsTheWindowShowsThem) {
    const ManagerCase cases[] = {
        {"done", FakeAnswer::Job(), FakeAnswer::Job(), {}},
        {"no such unit", FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"),
         FakeAnswer::Error("org.freedesktop.systemd1.NoSuchUnit"), {}},
        {"access denied", FakeAnswer::Error(kAccessDenied), FakeAnswer::Error(kAccessDenied),
         {L"Unable to stop service! Access Denied! You need to run as Administrator!",
          L"Failed to start service! Error code:5"}},
        {"masked unit", FakeAnswer::Job(), FakeAnswer::Error("org.freedesktop.systemd1.UnitMasked"),
         {L"Failed to start service! Error code:1058"}},
    };
    for (const ManagerCase& c : cases) {
        SCOPED_TRACE(c.what);
        manager_.AnswerStopUnit(c.stop);
        manager_.AnswerStartUnit(c.start);
        const std::size_t callsBefore = manager_.Calls().size();
        notifier_->Texts.clear();
        notifier_->Open.clear();
        closed_ = false;
        options_.Service = std::make_shared<BusServiceControl>();
        options_.Messages = notifier_;
        options_.Closed = [this] { closed_ = true; };
        form_ = std::make_unique<TForm2>(options_);
        ASSERT_TRUE(RunUntil([&] { return form_->ServiceStopEnded(); }));
        ProcessFor(100ms);
        form_->Button16->click();
        ASSERT_TRUE(RunUntil([&] { return closed_ || (!notifier_->Open.empty() && notifier_->Texts.size() == c.shown.size()); }));
        while (!closed_ && !notifier_->Open.empty()) {
            notifier_->DismissOldest();
            ProcessFor(50ms);
        }
        ASSERT_TRUE(RunUntil([&] { return closed_; }));
        EXPECT_EQ(notifier_->Texts, c.shown);
        const std::vector<std::string> methods = Methods();
        EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(callsBefore), methods.end()),
                  (std::vector<std::string>{"StopUnit", "StartUnit"}));
        form_.reset();
    }
    EXPECT_TRUE(log_.Saw("org.freedesktop.systemd1.UnitMasked"));
}

TEST_F(BusWindow, WithoutABusNothingIsShownAndNothingWaits) {
    ScopedSystemBusAddress absent(bus_.AbsentAddress());
    options_.Service = std::make_shared<BusServiceControl>();
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    EXPECT_TRUE(RunUntil([&] { return form_->ServiceStopEnded(); }, 2s)) << "the ports waited for a stop";
    CloseForm();
    EXPECT_TRUE(notifier_->Texts.empty());
    EXPECT_TRUE(manager_.Calls().empty());
}

TEST_F(BusWindow, AManagerThatNeverAnswersHoldsNeitherTheWindowNorItsClose) {
    manager_.AnswerStopUnit(FakeAnswer::Never());
    manager_.AnswerStartUnit(FakeAnswer::Never());
    options_.ServiceStopLimit = 1500ms;
    options_.ServiceStartLimit = 1500ms;
    options_.Service = std::make_shared<BusServiceControl>();
    options_.Messages = notifier_;
    options_.Closed = [this] { closed_ = true; };
    const auto started = std::chrono::steady_clock::now();
    form_ = std::make_unique<TForm2>(options_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the window waited for the manager";
    ASSERT_TRUE(RunUntil([&] { return manager_.Calls().size() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return form_->ServiceStopEnded(); }, 10s));
    const auto closing = std::chrono::steady_clock::now();
    CloseForm();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
    EXPECT_EQ(Methods(), (std::vector<std::string>{"StopUnit", "StartUnit"}));
    EXPECT_TRUE(notifier_->Texts.empty());
}

TEST_F(BusWindow, LogindsSleepAndWakeUpGiveTheirLines) {
    options_.ListenToPowerEvents = true;
    TForm2& form = MakeForm();
    logind_.EmitPrepareForSleep(true);
    logind_.EmitPrepareForSleep(false);
    ASSERT_TRUE(RunUntil([&] {
        form.FlushDebugLines();
        return Lines(form.Memo3).size() >= 2;
    }));
    EXPECT_EQ(Lines(form.Memo3),
              (std::vector<std::wstring>{L"System going to suspend power!", L"System is resuming automatically!"}));
}

}  // namespace
}  // namespace desktoptest
