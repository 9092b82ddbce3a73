// The window's controls: every designer name as object name, with its
// caption or text and the properties that matter; the caption, the title
// band, the start page and the retry timer.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QValidator>

#include "tests/desktop/DesktopTestSupport.h"

namespace desktoptest {
namespace {

using FormControls = FormFixture;

// Pairs a designer object name with the exact caption or text that control must show; both are
// Latin-1 literals.
struct TextCase {
    const char* name;
    const char* text;
};

// Tries label, then any button (check boxes included), then line edit, then plain-text memo; a
// control of any other type yields a marker string that matches no expected text, so the check
// fails and names the control.
QString TextOf(QObject* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) return memo->toPlainText();
    return QStringLiteral("<no text control>");
}

TEST_F(FormControls, EveryControlHasItsDesignerNameAndText) {
    TForm2& form = MakeForm();
    const TextCase cases[] = {
        {"Label15", "KELVO SOLVANE QUINTAR INTERFACE"},
        {"Label8", "Solvane Server:"},
        {"Label9", "https://"},
        {"Label10", "Username:"},
        {"Label11", "Password:"},
        {"Label19", "Solvane Second Server:"},
        {"Label20", "https://"},
        {"Label21", "Username:"},
        {"Label22", "Password:"},
        {"Label7", "Port settings:"},
        {"Label13", "Baud rate:"},
        {"Label23", "Max Datapoints:"},
        {"Label24", "(0 = not in use. Max 20)"},
        {"Label25", "Ping Zephra box:"},
        {"Label26", "(0 = not in use. Interval is in seconds)"},
        {"chkBoxSendLogs", "Send logs to server"},
        {"Label14", "Translations:"},
        {"Label12", "Greeting:"},
        {"Label16", "(Max. 31 characters including firstname!)"},
        {"Button19", "Defaults"},
        {"btnSave", "Save"},
        {"Label18", "(Software needs restart for changes to take effect!)"},
        {"Button16", "Exit"},
        {"chkBoxZephraPort", "Use only Zephra data box ports(older box)"},
        {"chkBoxZephraPanelPort", "Use only Zephra data panel port"},
        {"Label17", "Quintar Machines in Solvane:"},
        {"Button15", "Refresh"},
        {"Label1", "Data from Serial port:"},
        {"Button6", "Check version"},
        {"Button11", "Save log"},
        {"Label3", "No. of persons waiting:"},
        {"Label4", "No. of calls waiting:"},
        {"Button2", "Notify that device arrived"},
        {"Label2", "Data from Pellion:"},
        {"Label5", "Found USB Ports:"},
        {"Button1", "Scan ports"},
        {"Label6", "Found machines (requires login to machine):"},
    };
    for (const TextCase& c : cases) {
        // findChild searches recursively by object name, so controls nested inside tab pages are
        // found too; the ASSERT ends the test at the first missing name instead of passing null to
        // TextOf.
        QObject* control = form.findChild<QObject*>(QString::fromLatin1(c.name));
        ASSERT_NE(control, nullptr) << c.name;
        EXPECT_EQ(TextOf(control).toStdString(), c.text) << c.name;
    }
    // These controls have no fixed caption to compare, so only their presence under the designer
    // name is checked.
    for (const char* name : {"editServerAddress", "EditUsername", "EditPassword", "EditSecondServerAddress",
                             "EditSecondaryUsername", "EditSecondaryPassword", "txtBaud", "txtMaxDatapoints",
                             "txtPing", "EditHi", "Edit1", "Edit2", "Memo1", "Memo2", "Memo3", "Memo4", "Memo6",
                             "PageCtrl", "TabSheetSettings", "TabSheet1", "TimerTryWebConnect"}) {
        EXPECT_NE(form.findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    }
}

TEST_F(FormControls, PasswordsAreMaskedAndNumberFieldsTakeDigitsOnly) {
    TForm2& form = MakeForm();
    // Both password fields must hide their input, while the username field next to them stays
    // readable.
    EXPECT_EQ(form.EditPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.EditSecondaryPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.EditUsername->echoMode(), QLineEdit::Normal);
    for (QLineEdit* edit : {form.txtBaud, form.txtMaxDatapoints, form.txtPing}) {
        ASSERT_NE(edit->validator(), nullptr) << edit->objectName().toStdString();
        // Each string must be rejected outright as Invalid, not Intermediate: a letter, a minus
        // sign, a leading space and a decimal point.
        for (const char* typed : {"12a", "-1", " 1", "1.5"}) {
            QString text = QString::fromLatin1(typed);
            // validate may move the cursor position through this reference, so each call gets its
            // own position starting at 0.
            int pos = 0;
            EXPECT_EQ(edit->validator()->validate(text, pos), QValidator::Invalid)
                << edit->objectName().toStdString() << " took " << typed;
        }
        // A plain run of digits, here a common baud rate, must be fully Acceptable and not just
        // Intermediate.
        QString digits = QStringLiteral("38400");
        int pos = 0;
        EXPECT_EQ(edit->validator()->validate(digits, pos), QValidator::Acceptable);
    }
}

TEST_F(FormControls, MemosHaveBothScrollBarsAndABoundedLength) {
    TForm2& form = MakeForm();
    for (QPlainTextEdit* memo : {form.Memo1, form.Memo2, form.Memo3, form.Memo4, form.Memo6}) {
        // The scroll bars stay visible even when a memo holds no text.
        EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << memo->objectName().toStdString();
        EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn) << memo->objectName().toStdString();
        // maximumBlockCount caps each memo at kMemoLineLimit lines; once the cap is reached, Qt
        // drops the oldest lines first.
        EXPECT_EQ(memo->maximumBlockCount(), kMemoLineLimit);
    }
}

TEST_F(FormControls, CaptionTitleBandStartPageAndTimer) {
    TForm2& form = MakeForm();
    EXPECT_EQ(form.windowTitle().toStdString(), "KELVO QUINTAR Interface Testing Software 1.0.18.0");
    // The version number in the window title must match the FileVersion value, while ProductName
    // is expected to come back empty.
    EXPECT_EQ(TForm2::GetVersionValue("FileVersion"), "1.0.18.0");
    EXPECT_EQ(TForm2::GetVersionValue("ProductName"), "");
    // The settings page is the one shown when the window opens, with Settings and Debug as the
    // first two tabs.
    EXPECT_EQ(form.PageCtrl->currentWidget(), form.TabSheetSettings);
    EXPECT_EQ(form.PageCtrl->tabText(0).toStdString(), "Settings");
    EXPECT_EQ(form.PageCtrl->tabText(1).toStdString(), "Debug");
    EXPECT_EQ(form.TimerTryWebConnect->interval(), 3000);
    // The retry timer is set to three seconds but is not yet running right after construction.
    EXPECT_FALSE(form.TimerTryWebConnect->isActive());
    // The title band sits above the pages.
    form.resize(1104, 689);
    // Geometry is only final once the window is shown, so the checks wait for visibility before
    // comparing positions.
    form.show();
    ASSERT_TRUE(RunUntil([&] { return form.isVisible(); }));
    // Label15 is the title band: its bottom edge must not reach below the page control's top, and
    // the pages start at least 60 pixels down.
    EXPECT_LE(form.Label15->geometry().bottom(), form.PageCtrl->geometry().top());
    EXPECT_GE(form.PageCtrl->geometry().top(), 60);
}

// Memo1, Memo2 and Memo4 start with one empty line, Memo3 and Memo6 empty; a
// line is appended as the new last line.
TEST_F(FormControls, MemoLinesAreAppendedAsTheLastLine) {
    TForm2& form = MakeForm();
    // Flushing first means the snapshot of Memo3 shows its starting state, without lines left over
    // from construction.
    form.FlushDebugLines();
    const std::vector<std::wstring> none = Lines(form.Memo3);
    // The calls alternate between two memos to check that each memo keeps its own lines in order;
    // results are read only after the next flush.
    form.AddLine(DebugTarget::Memo1, L"first");
    form.AddLine(DebugTarget::Memo3, L"first");
    form.AddLine(DebugTarget::Memo1, L"second");
    form.AddLine(DebugTarget::Memo3, L"second");
    form.FlushDebugLines();
    EXPECT_TRUE(none.empty());
    // Memo1's starting empty line stays first, so two appends give three lines, while Memo3
    // started empty and ends with two.
    EXPECT_EQ(Lines(form.Memo1), (std::vector<std::wstring>{L"", L"first", L"second"}));
    EXPECT_EQ(Lines(form.Memo3), (std::vector<std::wstring>{L"first", L"second"}));
}

}  // namespace
}  // namespace desktoptest
