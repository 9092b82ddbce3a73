// The Settings page as staff use it, on a shown window driven by keys: Tab
// goes through every field and button in order (out of the memos too), the
// memos that show what the program saw take no typing, Save is pressed from
// the keyboard, and at 800x600 the page keeps its layout whole (scrolling
// instead of drawing a label over a field or a button over the memo).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/desktop/DesktopTestSupport.h"

namespace desktoptest {
namespace {

class SettingsKeyboard : public FormFixture {
protected:
    TForm2& ShowForm(int width, int height) {
        WriteSettings({{"Address", ""}, {"Greeting", "Hi"}, {"baud", "9600"}});
        TForm2& form = MakeForm();
        form.resize(width, height);
        form.show();
        form.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        ProcessFor(50ms);
        return form;
    }
    // Presses Tab where the focus is, as a person does.
    static QWidget* Tab(TForm2& form) {
        QWidget* at = form.focusWidget();
        if (at) QTest::keyClick(at, Qt::Key_Tab);
        return form.focusWidget();
    }
};

std::string NameOf(const QWidget* widget) { return widget ? widget->objectName().toStdString() : "(none)"; }

TEST_F(SettingsKeyboard, TabGoesThroughEveryFieldAndButtonInOrder) {
    TForm2& form = ShowForm(1280, 900);
    form.editServerAddress->setFocus(Qt::TabFocusReason);
    ProcessFor(10ms);
    ASSERT_EQ(form.focusWidget(), form.editServerAddress);
    const QString machines = form.Memo6->toPlainText();
    const std::vector<std::string> expected = {
        "EditUsername",     "EditPassword",   "EditSecondServerAddress", "EditSecondaryUsername",
        "EditSecondaryPassword", "txtBaud",   "txtMaxDatapoints",        "txtPing",
        "chkBoxSendLogs",   "EditHi",         "Button19",                "btnSave",
        "Button16",         "chkBoxZephraPort", "chkBoxZephraPanelPort", "Memo6",
        "Button15"};
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        seen.push_back(NameOf(Tab(form)));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(form.Memo6->toPlainText(), machines) << "Tab typed into the memo";
}

// Typing into a memo that shows what the program saw changes nothing, and
// Tab leaves it.
TEST_F(SettingsKeyboard, TheMemosTakeNoTypingAndTabLeavesThem) {
    TForm2& form = ShowForm(1280, 900);
    form.AddLine(DebugTarget::Memo2, L"GET mach-api/equipments");
    form.FlushDebugLines();
    for (QPlainTextEdit* memo : {form.Memo6, form.Memo1, form.Memo2, form.Memo3, form.Memo4}) {
        SCOPED_TRACE(NameOf(memo));
        form.PageCtrl->setCurrentIndex(memo == form.Memo6 ? 0 : 1);
        ProcessFor(10ms);
        memo->setFocus(Qt::TabFocusReason);
        ProcessFor(10ms);
        const QString before = memo->toPlainText();
        QTest::keyClicks(memo, QStringLiteral("TYPED"));
        QTest::keyClick(memo, Qt::Key_Backspace);
        QTest::keyClick(memo, Qt::Key_Return);
        EXPECT_EQ(memo->toPlainText(), before);
        QTest::keyClick(memo, Qt::Key_Tab);
        EXPECT_NE(form.focusWidget(), memo) << "Tab stayed in the memo";
        EXPECT_EQ(memo->toPlainText(), before);
    }
    for (QLineEdit* count : {form.Edit1, form.Edit2}) {
        const QString before = count->text();
        QTest::keyClicks(count, QStringLiteral("42"));
        EXPECT_EQ(count->text(), before) << NameOf(count);
    }
}

// Baud, Greeting and Save reached from the keyboard: what is typed there is
// saved by Space on Save.
TEST_F(SettingsKeyboard, BaudGreetingAndSaveAreReachedAndUsedByKeyboard) {
    TForm2& form = ShowForm(1280, 900);
    form.EditSecondaryPassword->setFocus(Qt::TabFocusReason);
    ProcessFor(10ms);
    ASSERT_EQ(Tab(form), form.txtBaud);
    form.txtBaud->selectAll();
    QTest::keyClicks(form.txtBaud, QStringLiteral("19200"));
    QWidget* at = form.focusWidget();
    while (at != form.EditHi && at != nullptr && at != form.editServerAddress) at = Tab(form);
    ASSERT_EQ(at, form.EditHi);
    form.EditHi->selectAll();
    QTest::keyClicks(form.EditHi, QStringLiteral("Moi"));
    while (at != form.btnSave && at != nullptr && at != form.editServerAddress) at = Tab(form);
    ASSERT_EQ(at, form.btnSave);
    QTest::keyClick(form.btnSave, Qt::Key_Space);
    ASSERT_FALSE(notifier_->Texts.empty());
    EXPECT_EQ(notifier_->Texts.back(), L"Settings saved!");
    std::ifstream in(settings_.File());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("baud=19200"), std::string::npos) << text;
    EXPECT_NE(text.find("Greeting=Moi"), std::string::npos) << text;
}

// Every control of the Settings page, in the window's coordinates.
std::vector<std::pair<QWidget*, QRect>> SettingsControls(TForm2& form) {
    std::vector<std::pair<QWidget*, QRect>> controls;
    for (QWidget* child : form.TabSheetSettings->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QLabel*>(child) || qobject_cast<QLineEdit*>(child) ||
                             qobject_cast<QPushButton*>(child) || qobject_cast<QCheckBox*>(child) ||
                             qobject_cast<QPlainTextEdit*>(child);
        if (!control || child->objectName().isEmpty()) continue;
        controls.emplace_back(child, QRect(child->mapTo(&form, QPoint(0, 0)), child->size()));
    }
    return controls;
}

// At a small screen's size and at a larger one, the window takes that size,
// no control is drawn over another or squeezed below its own size, and each
// comes into view when scrolled to (a click on it reaches it).
TEST_F(SettingsKeyboard, ThePageKeepsItsLayoutWholeAtSmallSizes) {
    struct Case {
        const char* what;
        int width;
        int height;
    };
    const Case cases[] = {{"800x600", 800, 600}, {"1280x900", 1280, 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TForm2& form = ShowForm(c.width, c.height);
        EXPECT_EQ(form.size(), QSize(c.width, c.height)) << "the window cannot be made that small";
        const auto controls = SettingsControls(form);
        ASSERT_GE(controls.size(), 30u);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const auto& [widget, rect] = controls[i];
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width()) << NameOf(widget) << " squeezed";
            EXPECT_GE(widget->height(), widget->minimumSizeHint().height()) << NameOf(widget) << " squeezed";
            for (std::size_t j = i + 1; j < controls.size(); ++j) {
                EXPECT_FALSE(rect.intersects(controls[j].second))
                    << NameOf(widget) << " is drawn over " << NameOf(controls[j].first);
            }
        }
        auto* scroll = qobject_cast<QScrollArea*>(form.TabSheetSettings);
        ASSERT_NE(scroll, nullptr);
        for (const auto& [widget, rect] : controls) {
            scroll->ensureWidgetVisible(widget, 0, 0);
            ProcessFor(1ms);
            const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(shown) || widget == form.Memo6)
                << NameOf(widget) << " cannot be brought into view";
            const QPoint middle = widget->mapTo(&form, widget->rect().center());
            EXPECT_EQ(form.childAt(middle) == widget || widget->isAncestorOf(form.childAt(middle)), true)
                << "a click on " << NameOf(widget) << " reaches " << NameOf(form.childAt(middle));
        }
        form_.reset();
    }
}

// On a screen smaller than the window's usual size (the offscreen platform's
// is 800x600), the window opens within the screen, not with a column off it.
TEST_F(SettingsKeyboard, TheWindowOpensWithinASmallScreen) {
    TForm2& form = MakeForm();
    ASSERT_NE(form.screen(), nullptr);
    const QSize screen = form.screen()->availableGeometry().size();
    if (screen.width() >= 1104 && screen.height() >= 689) GTEST_SKIP() << "the screen is not small here";
    EXPECT_LE(form.width(), screen.width());
    EXPECT_LE(form.height(), screen.height());
}

}  // namespace
}  // namespace desktoptest
