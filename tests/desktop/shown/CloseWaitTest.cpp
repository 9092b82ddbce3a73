// The close's wait for the service on a shown window: the window stays,
// saying that it waits, until the manager's answer or the failure's box.
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <utility>

#include "tests/desktop/DesktopTestSupport.h"

namespace desktoptest {
namespace {

using CloseWait = FormFixture;

// While the close waits for the manager's answer to the start, the window
// stays shown and says so; it goes when the failure's box comes.
TEST_F(CloseWait, TheWindowStaysShownSayingItWaitsForTheServiceUntilTheAnswer) {
    service_->AnswerStartAtOnce = false;
    TForm2& form = MakeForm();
    form.show();
    ASSERT_TRUE(RunUntil([&] { return form.isVisible(); }));
    form.Button16->click();
    ProcessFor(1s);
    EXPECT_TRUE(form.isVisible()) << "the window went while the manager had not answered";
    EXPECT_EQ(form.Label15->text().toStdString(), kWaitingForServiceText);
    EXPECT_FALSE(form.PageCtrl->isEnabled());
    ASSERT_TRUE(service_->PendingStartAnswer);
    const ServiceControlResult timedOut{ServiceControlOutcome::TimedOut, 1053, "org.freedesktop.DBus.Error.NoReply", {}};
    std::exchange(service_->PendingStartAnswer, {})(timedOut);
    std::exchange(service_->PendingStartEnd, {})(timedOut);
    ASSERT_TRUE(RunUntil([&] { return !notifier_->Texts.empty(); }));
    EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{L"Failed to start service! Error code:1053"}));
    EXPECT_FALSE(form.isVisible()) << "the box came over a window that had nothing more to say";
    notifier_->DismissOldest();
    EXPECT_TRUE(closed_);
}

}  // namespace
}  // namespace desktoptest
