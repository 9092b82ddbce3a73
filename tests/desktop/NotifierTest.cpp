// The program's message boxes: a box belongs to its window and never opens
// before the window is shown (it would stand behind it where no window
// manager stacks them); a window hidden on purpose leaves its box alone on
// the screen, so a box the program waits on is always seen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <vector>

#include "desktop/Notifier.h"
#include "platform/messages/Messages.h"
#include "tests/desktop/DesktopTestSupport.h"

namespace desktoptest {
namespace {

std::vector<QMessageBox*> OpenBoxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible()) boxes.push_back(box);
    }
    return boxes;
}

TEST(MessageBoxNotifier, ABoxOpensOverItsWindowOnlyOnceTheWindowIsShown) {
    QWidget window;
    MessageBoxNotifier notifier(&window);
    notifier.Show(L"before the window");
    ProcessMessagesFor(100ms);
    EXPECT_TRUE(OpenBoxes().empty()) << "a box opened before its window";
    window.show();
    ASSERT_TRUE(RunUntil([] { return OpenBoxes().size() == 1; }));
    QMessageBox* box = OpenBoxes().front();
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->text(), QStringLiteral("before the window"));
    box->accept();
    ASSERT_TRUE(RunUntil([] { return OpenBoxes().empty(); }));

    // Shown: the next box opens at once, the window's.
    notifier.Show(L"while shown");
    ASSERT_EQ(OpenBoxes().size(), 1u);
    EXPECT_EQ(OpenBoxes().front()->parentWidget(), &window);
    OpenBoxes().front()->accept();
}

TEST(MessageBoxNotifier, AWindowHiddenOnPurposeLeavesItsBoxOpenAndItsDismissalHeard) {
    QWidget window;
    window.show();
    window.hide();
    MessageBoxNotifier notifier(&window);
    bool dismissed = false;
    notifier.Show(L"the last word", [&dismissed] { dismissed = true; });
    ASSERT_TRUE(RunUntil([] { return OpenBoxes().size() == 1; })) << "the box never opened";
    OpenBoxes().front()->accept();
    EXPECT_TRUE(RunUntil([&dismissed] { return dismissed; }));
}

}  // namespace
}  // namespace desktoptest
