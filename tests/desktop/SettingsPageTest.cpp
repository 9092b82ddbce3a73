// The Settings page: load from Settings.ini, save (thirteen keys in order in
// one replace, the line speed in use when the file has none, through a
// link), "Defaults", and the
// failures: a bad field writes nothing, an unreadable file is never written
// over, an unwritable file keeps what was typed and the box names the cause;
// a saved file holding a password is never readable by every user.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/SettingsSave.h"
#include "engine/settings_model/Globals.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/disk/SmallDisk.h"

namespace desktoptest {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SettingsPage : public FormFixture {
protected:
    void TearDown() override {
        SetProgramFolderForTest(std::nullopt);
        FormFixture::TearDown();
    }
    // Types every field of the page.
    void TypeEverything(TForm2& form) {
        form.editServerAddress->setText("gym.example:8443");
        form.EditUsername->setText("desk");
        form.EditPassword->setText("s3cret-primary");
        form.EditHi->setText("Hej");
        form.txtBaud->setText("19200");
        form.EditSecondServerAddress->setText("second.example");
        form.EditSecondaryUsername->setText("desk2");
        form.EditSecondaryPassword->setText("s3cret-second");
        form.chkBoxZephraPort->setChecked(true);
        form.txtMaxDatapoints->setText("20");
        form.txtPing->setText("30");
        form.chkBoxSendLogs->setChecked(false);
        form.chkBoxZephraPanelPort->setChecked(true);
    }
};

TEST_F(SettingsPage, LoadFillsEveryControlAndMissingKeysGiveThePageDefaults) {
    WriteSettings({{"Address", "gym.example"},
                   {"AuthUsername", "desk"},
                   {"AuthPassword", "pw"},
                   {"Greeting", "Hallo"},
                   {"baud", "19200"},
                   {"SecondaryAddress", "second.example"},
                   {"SecondaryUsername", "u2"},
                   {"SecondaryPassword", "pw2"},
                   {"UseZephraBoxPorts", "1"},
                   {"MaxDatapoints", "12"},
                   {"PingIntervall", "5"},
                   {"SendLogs", "1"},
                   {"UseZephraPanelPort", "1"}});
    {
        TForm2& form = MakeForm();
        EXPECT_EQ(form.editServerAddress->text().toStdString(), "gym.example");
        EXPECT_EQ(form.EditUsername->text().toStdString(), "desk");
        EXPECT_EQ(form.EditPassword->text().toStdString(), "pw");
        EXPECT_EQ(form.EditHi->text().toStdString(), "Hallo");
        EXPECT_EQ(form.txtBaud->text().toStdString(), "19200");
        EXPECT_EQ(form.EditSecondServerAddress->text().toStdString(), "second.example");
        EXPECT_EQ(form.EditSecondaryUsername->text().toStdString(), "u2");
        EXPECT_EQ(form.EditSecondaryPassword->text().toStdString(), "pw2");
        EXPECT_TRUE(form.chkBoxZephraPort->isChecked());
        EXPECT_EQ(form.txtMaxDatapoints->text().toStdString(), "12");
        EXPECT_EQ(form.txtPing->text().toStdString(), "5");
        EXPECT_TRUE(form.chkBoxSendLogs->isChecked());
        EXPECT_TRUE(form.chkBoxZephraPanelPort->isChecked());
    }
    form_.reset();
    WriteSettings({{"Address", ""}});
    TForm2& form = MakeForm();
    EXPECT_EQ(form.EditHi->text().toStdString(), "Hi");
    EXPECT_EQ(form.txtBaud->text().toStdString(), "38400") << "a file without baud shows the speed in use";
    EXPECT_EQ(form.txtMaxDatapoints->text().toStdString(), "0");
    EXPECT_EQ(form.txtPing->text().toStdString(), "0");
    EXPECT_FALSE(form.chkBoxZephraPort->isChecked());
    EXPECT_FALSE(form.chkBoxSendLogs->isChecked());
}

TEST_F(SettingsPage, SaveWritesTheThirteenKeysInOrderAndReadsThemBack) {
    TForm2& form = MakeForm();
    TypeEverything(form);
    // A new file: the common documents folder holds none, so the program
    // folder's is written.
    const fs::path programFolder = settings_.Root() / "program";
    fs::create_directories(programFolder);
    SetProgramFolderForTest(programFolder);
    fs::remove(settings_.File());
    const fs::path written = programFolder / "Settings.ini";
    form.btnSave->click();
    EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{L"Settings saved!"}));
    EXPECT_EQ(ReadLines(written), (std::vector<std::string>{
                                               "[Settings]",
                                               "Address=gym.example:8443",
                                               "AuthUsername=desk",
                                               "AuthPassword=s3cret-primary",
                                               "Greeting=Hej",
                                               "baud=19200",
                                               "SecondaryAddress=second.example",
                                               "SecondaryUsername=desk2",
                                               "SecondaryPassword=s3cret-second",
                                               "UseZephraBoxPorts=1",
                                               "MaxDatapoints=20",
                                               "PingIntervall=30",
                                               "SendLogs=0",
                                               "UseZephraPanelPort=1",
                                           }));
    // A new settings file holds passwords: only its owner may read it.
    struct stat info {};
    ASSERT_EQ(::stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A new window shows what was saved.
    form_.reset();
    TForm2& again = MakeForm();
    EXPECT_EQ(again.editServerAddress->text().toStdString(), "gym.example:8443");
    EXPECT_EQ(again.EditSecondaryPassword->text().toStdString(), "s3cret-second");
    EXPECT_EQ(again.txtPing->text().toStdString(), "30");
    EXPECT_TRUE(again.chkBoxZephraPanelPort->isChecked());

    again.FlushDebugLines();
    for (const std::string& line : log_.Lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << "a password in the log: " << line;
    }
    for (QPlainTextEdit* memo : {again.Memo1, again.Memo2, again.Memo3, again.Memo4, again.Memo6}) {
        EXPECT_FALSE(memo->toPlainText().contains(QStringLiteral("s3cret")));
    }
}

TEST_F(SettingsPage, SaveKeepsOtherKeysSectionsCommentsAndTheFileMode) {
    {
        std::ofstream out(settings_.File(), std::ios::trunc);
        out << "; written by the installer\n[Settings]\nAddress=old.example\nbaud=38400\ndatabits=7\n"
               "AuthBikePass=kiwi\nCaCertificateFile=/etc/gym-ca.pem\n[Other]\nkey=value\n";
    }
    ASSERT_EQ(::chmod(settings_.File().c_str(), 0640), 0);
    TForm2& form = MakeForm();
    form.editServerAddress->setText("new.example");
    form.btnSave->click();
    const std::string text = ReadText(settings_.File());
    for (const char* kept : {"; written by the installer", "databits=7", "AuthBikePass=kiwi",
                             "CaCertificateFile=/etc/gym-ca.pem", "[Other]\nkey=value", "Address=new.example"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    }
    EXPECT_EQ(text.find("old.example"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(settings_.File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file without a speed (or with an empty one) runs the machines at the
// loader's 38400: the page shows that speed, and a Save keeps it.
TEST_F(SettingsPage, WithoutABaudThePageShowsTheSpeedInUseAndSaveKeepsIt) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> keys;
    };
    const Case cases[] = {
        {"no baud key", {{"Address", ""}, {"Greeting", "Hi"}}},
        {"an empty baud key", {{"Address", ""}, {"Greeting", "Hi"}, {"baud", ""}}},
    };
    for (const Case& c : cases) {
        form_.reset();
        WriteSettings(c.keys);
        TForm2& form = MakeForm();
        EXPECT_EQ(form.txtBaud->text().toStdString(), "38400") << c.what;
        form.btnSave->click();
        EXPECT_NE(ReadText(settings_.File()).find("baud=38400"), std::string::npos) << c.what;
        EXPECT_EQ(form.txtBaud->text().toStdString(), "38400") << c.what << ": the page shows the value read back";
        EXPECT_EQ(::BaudRate, 38400) << c.what;
    }
}

TEST_F(SettingsPage, DefaultsSetWhatAMissingKeyMeansOnlyOnThePage) {
    WriteSettings({{"Address", "gym.example"}, {"Greeting", "Hallo"}, {"baud", "19200"}, {"MaxDatapoints", "5"}});
    const std::string before = ReadText(settings_.File());
    TForm2& form = MakeForm();
    form.Button19->click();
    EXPECT_EQ(form.EditHi->text().toStdString(), "Hi");
    EXPECT_EQ(form.txtBaud->text().toStdString(), "38400");
    EXPECT_EQ(form.editServerAddress->text().toStdString(), "gym.example");
    EXPECT_EQ(form.txtMaxDatapoints->text().toStdString(), "5");
    EXPECT_EQ(ReadText(settings_.File()), before) << "Defaults saved something";
}

struct BadFieldCase {
    const char* what;
    std::function<void(TForm2&)> type;
    const wchar_t* error;
};

// A bad field names itself and nothing at all is written, not even the
// fields before it; the page keeps what was typed.
TEST_F(SettingsPage, ABadFieldWritesNothing) {
    const auto text = [](QLineEdit* TForm2::*field, const char* value) {
        return [field, value](TForm2& form) { (form.*field)->setText(QString::fromUtf8(value)); };
    };
    const BadFieldCase cases[] = {
        {"empty Max Datapoints", text(&TForm2::txtMaxDatapoints, ""),
         L"Max Datapoints: '' is not a valid integer value"},
        {"empty Ping", text(&TForm2::txtPing, ""), L"Ping Zephra box: '' is not a valid integer value"},
        // As the other number fields: an empty speed would move every machine.
        {"empty Baud rate", text(&TForm2::txtBaud, ""), L"Baud rate: '' is not a valid integer value"},
        {"baud beyond an integer", text(&TForm2::txtBaud, "99999999999"),
         L"Baud rate: '99999999999' is not a valid integer value"},
        {"a pasted line break in the password", text(&TForm2::EditPassword, "new-pw\nAddress=evil.example"),
         L"Password: the text holds a line break or another control character. Nothing was saved."},
        {"a carriage return in the second password", text(&TForm2::EditSecondaryPassword, "pw\r"),
         L"Second server's Password: the text holds a line break or another control character. Nothing was saved."},
        {"a tab in the greeting", text(&TForm2::EditHi, "Hi\tthere"),
         L"Greeting: the text holds a line break or another control character. Nothing was saved."},
        {"an escape in the second address", text(&TForm2::EditSecondServerAddress, "second\x1b.example"),
         L"Solvane Second Server: the text holds a line break or another control character. Nothing was saved."},
        // Both programs read values without their end blanks: such a
        // password could never work.
        {"a pasted password with blanks", text(&TForm2::EditPassword, " secret pw "),
         L"Password: the text begins or ends with a blank, which is dropped when the settings are read. Nothing "
         L"was saved."},
        {"a trailing blank in the user", text(&TForm2::EditSecondaryUsername, "desk2 "),
         L"Second server's Username: the text begins or ends with a blank, which is dropped when the settings are "
         L"read. Nothing was saved."},
        {"a character that could not be read", text(&TForm2::EditPassword, "p\xEF\xBF\xBDss"),
         L"Password: the text holds \uFFFD, the mark of a character that could not be read; type the text again. "
         L"Nothing was saved."},
    };
    WriteSettings({{"Address", "old.example"}, {"AuthUsername", "old-user"}, {"AuthPassword", "old-pw"},
                   {"Greeting", "Hi"}, {"MaxDatapoints", "7"}});
    const std::string before = ReadText(settings_.File());
    for (const BadFieldCase& c : cases) {
        form_.reset();
        TForm2& form = MakeForm();
        notifier_->Texts.clear();
        // Fields before the bad one changed too: none of them may reach the file.
        form.editServerAddress->setText("typed.example");
        form.EditUsername->setText("typed-user");
        c.type(form);
        form.btnSave->click();
        EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{c.error})) << c.what;
        EXPECT_EQ(ReadText(settings_.File()), before) << c.what;
        EXPECT_EQ(form.editServerAddress->text().toStdString(), "typed.example") << c.what;
    }
}

// Addresses no server could be reached at are refused with the field
// named; the forms the HTTPS exchanges take are saved.
TEST_F(SettingsPage, AnAddressIsSavedOnlyInAFormAServerCanBeReachedAt) {
    const char* const refused[] = {
        "https://gym.example:8443", "gym.example:8443/", "gym example.com", "gym.example:99999", "gym.example:0",
        "gym.example:", "user:pw@gym.example", "[::1", "[::1]8443", "gym..example", "-gym.example", "gym.example:+80",
        // Numbers that are no address: nothing can be reached at them.
        "192.168.1.300", "999.999.999.999", "[:::::]",
    };
    const char* const accepted[] = {
        "gym.example", "gym.example:8443", "192.168.1.20", "10.0.0.1:443", "[::1]", "[fe80::1]:8443", "localhost", "",
        // An international name and a fully qualified one, as libcurl takes them.
        "fitness-m\xC3\xBCller.de", "server.example.com.",
    };
    WriteSettings({{"Address", "old.example"}, {"MaxDatapoints", "7"}});
    // A fresh window whose field gets the address, saved.
    const auto save = [this](QLineEdit* TForm2::*field, const char* address) {
        form_.reset();
        TForm2& form = MakeForm();
        notifier_->Texts.clear();
        (form.*field)->setText(QString::fromUtf8(address));
        form.btnSave->click();
        return notifier_->Texts;
    };
    for (const char* address : refused) {
        const std::vector<std::wstring> texts = save(&TForm2::EditSecondServerAddress, address);
        ASSERT_EQ(texts.size(), 1u) << address;
        EXPECT_EQ(texts[0].rfind(L"Solvane Second Server: '" + Utf8ToWide(address) + L"' is not a server address", 0),
                  0u)
            << WideText(texts[0]);
        EXPECT_EQ(ReadText(settings_.File()).find("SecondaryAddress"), std::string::npos) << address;
    }
    for (const char* address : accepted) {
        EXPECT_EQ(save(&TForm2::editServerAddress, address), (std::vector<std::wstring>{L"Settings saved!"}))
            << address;
        EXPECT_NE(ReadText(settings_.File()).find("Address=" + std::string(address) + "\n"), std::string::npos)
            << address;
    }
}

// A settings file of an older install (Windows-1252, not UTF-8): the page
// shows its letters, and a Save keeps the password that it did not change.
TEST_F(SettingsPage, AnOlderInstallsEightBitFileIsShownAndSavedWithItsLetters) {
    {
        std::ofstream out(settings_.File(), std::ios::trunc | std::ios::binary);
        out << "[Settings]\r\nAddress=gym.example\r\nAuthPassword=p\xE4ss\r\nGreeting=Gr\xFC\xDF" "e\r\n"
               "MaxDatapoints=0\r\nPingIntervall=0\r\nAuthTreadmillPass=tr\xE4\r\n";
    }
    // As an install keeps it (a file every user reads would get its mode changed too).
    ASSERT_EQ(::chmod(settings_.File().c_str(), 0600), 0);
    TForm2& form = MakeForm();
    EXPECT_EQ(form.EditPassword->text(), QString::fromUtf8("p\xC3\xA4ss"));
    EXPECT_EQ(form.EditHi->text(), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e"));
    form.btnSave->click();
    EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{L"Settings saved!"}));
    const std::string saved = ReadText(settings_.File());
    EXPECT_NE(saved.find("AuthPassword=p\xC3\xA4ss\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("AuthTreadmillPass=tr\xC3\xA4\r\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\xEF\xBF\xBD"), std::string::npos) << saved;
    EXPECT_EQ(form.EditPassword->text(), QString::fromUtf8("p\xC3\xA4ss"));
}

// A settings file a Windows editor saved as "Unicode" (UTF-16 with its BOM,
// CRLF), values in quotes: the page shows the values, and Save keeps the
// file's encoding, byte order and line ends.
TEST_F(SettingsPage, AWindowsSavedUtf16FileIsShownAndSavedInItsEncoding) {
    {
        const bool bigEndian = false;  // Notepad's "Unicode"; the other order is the INI file's test
        const std::wstring text =
            L"[Settings]\r\nAddress=\"gym.example\"\r\nAuthPassword='p\u00e4ss'\r\nGreeting=Gr\u00fc\u00dfe\r\n"
            L"MaxDatapoints=0\r\nPingIntervall=0\r\n";
        {
            std::ofstream out(settings_.File(), std::ios::trunc | std::ios::binary);
            out << (bigEndian ? "\xFE\xFF" : "\xFF\xFE") << WideToUtf16(text, bigEndian);
        }
        ASSERT_EQ(::chmod(settings_.File().c_str(), 0600), 0);
        TForm2& form = MakeForm();
        EXPECT_EQ(form.EditPassword->text(), QString::fromUtf8("p\xC3\xA4ss"));
        EXPECT_EQ(form.EditHi->text(), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e"));
        form.btnSave->click();
        EXPECT_EQ(notifier_->Texts.back(), L"Settings saved!");
        const std::string saved = ReadText(settings_.File());
        ASSERT_GE(saved.size(), 2u);
        EXPECT_EQ(saved.substr(0, 2), bigEndian ? "\xFE\xFF" : "\xFF\xFE");
        bool clean = false;
        const std::wstring back = Utf16ToWide(std::string_view(saved).substr(2), bigEndian, clean);
        EXPECT_TRUE(clean);
        EXPECT_NE(back.find(L"AuthPassword=p\u00e4ss\r\n"), std::wstring::npos) << WideToUtf8(back);
        EXPECT_NE(back.find(L"Address=gym.example\r\n"), std::wstring::npos) << WideToUtf8(back);
        EXPECT_EQ(back.find(L"\n\n"), std::wstring::npos) << "one line end kept throughout";
    }
}

// A settings file nobody may write (mode 0444) is refused with the reason,
// as an editor refuses it, even though root could write it.
TEST_F(SettingsPage, AReadOnlySettingsFileIsRefusedWithTheReason) {
    WriteSettings({{"Address", "gym.example"}, {"MaxDatapoints", "0"}});
    const std::string before = ReadText(settings_.File());
    ASSERT_EQ(::chmod(settings_.File().c_str(), 0444), 0);
    TForm2& form = MakeForm();
    form.editServerAddress->setText("other.example");
    form.btnSave->click();
    ASSERT_EQ(notifier_->Texts.size(), 1u);
    const std::wstring& text = notifier_->Texts[0];
    EXPECT_NE(text.find(L"not saved"), std::wstring::npos) << WideText(text);
    EXPECT_NE(text.find(L"read-only (mode 0444)"), std::wstring::npos) << WideText(text);
    EXPECT_EQ(ReadText(settings_.File()), before);
    EXPECT_EQ(form.editServerAddress->text().toStdString(), "other.example");
}

// A settings file that is a link leading nowhere: said at start, and Save
// makes no new file, neither at the link's target nor in the program folder.
TEST_F(SettingsPage, ASettingsLinkLeadingNowhereIsSaidAtStartAndNeverSavedAround) {
    const fs::path programFolder = settings_.Root() / "program";
    fs::create_directories(programFolder);
    SetProgramFolderForTest(programFolder);
    const fs::path missing = settings_.Root() / "moved-away" / "Settings.ini";
    fs::remove(settings_.File());
    fs::create_symlink(missing, settings_.File());
    TForm2& form = MakeForm();
    ASSERT_EQ(notifier_->Texts.size(), 1u);
    EXPECT_NE(notifier_->Texts[0].find(settings_.File().wstring() + L" is a link to " + missing.wstring() +
                                       L", which does not exist"),
              std::wstring::npos)
        << WideText(notifier_->Texts[0]);
    form.editServerAddress->setText("gym.example");
    form.btnSave->click();
    ASSERT_EQ(notifier_->Texts.size(), 2u);
    // Save's refusal names the link and where it leads, as the start did.
    EXPECT_NE(notifier_->Texts[1].find(L"not saved: " + settings_.File().wstring() + L" is a link to " +
                                       missing.wstring() + L", which does not exist"),
              std::wstring::npos)
        << WideText(notifier_->Texts[1]);
    EXPECT_FALSE(fs::exists(programFolder / "Settings.ini"));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// The program's own box for it belongs to the window and waits for the
// window to be shown (see the notifier's tests): opened before, it stood
// behind the window where no window manager stacks them.
TEST_F(SettingsPage, TheStartBoxForADanglingLinkIsTheWindowsAndWaitsForIt) {
    const fs::path missing = settings_.Root() / "moved-away" / "Settings.ini";
    fs::remove(settings_.File());
    fs::create_symlink(missing, settings_.File());
    MakeForm();
    // The window with the program's notifier instead of the test's.
    options_.Messages = nullptr;
    form_.reset();
    form_ = std::make_unique<TForm2>(options_);
    ProcessFor(200ms);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible())
            << "a box opened before its window";
    }
    const QList<QMessageBox*> boxes = form_->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_FALSE(boxes.front()->isVisible());
    EXPECT_TRUE(boxes.front()->text().contains(QString::fromStdString(missing.string())))
        << boxes.front()->text().toStdString();
}

// A settings file that is a link (the build's program folder links to the
// shared one) stays a link, and its target gets the values.
TEST_F(SettingsPage, ALinkedSettingsFileIsWrittenThroughTheLink) {
    const fs::path target = settings_.Root() / "shared-Settings.ini";
    fs::rename(settings_.File(), target);
    fs::create_symlink(target, settings_.File());
    TForm2& form = MakeForm();
    form.editServerAddress->setText("linked.example");
    form.btnSave->click();
    EXPECT_EQ(notifier_->Texts, (std::vector<std::wstring>{L"Settings saved!"}));
    EXPECT_TRUE(fs::is_symlink(settings_.File())) << "the link was replaced by a file";
    EXPECT_NE(ReadText(target).find("Address=linked.example"), std::string::npos) << ReadText(target);
}

// Root reads every file; this thread gives up that override for a while, as
// a staff member's account has none.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;  // this thread only
        dropped_ = syscall(SYS_capget, &header_, saved_) == 0;
        if (!dropped_) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// A settings file that exists but cannot be read: said at start with the
// file and the reason, and Save never replaces the passwords the page could
// not show with blanks.
TEST_F(SettingsPage, AnUnreadableSettingsFileIsNamedAtStartAndNeverWrittenOver) {
    WriteSettings({{"Address", "gym.example"}, {"AuthPassword", "root-only-pw"}, {"Greeting", "Hi"}});
    const std::string before = ReadText(settings_.File());
    ASSERT_EQ(::chmod(settings_.File().c_str(), 0), 0);
    {
        WithoutFileAccessOverride staff;
        if (std::ifstream(settings_.File()).is_open()) {
            GTEST_SKIP() << "this thread still reads a file of mode 0";
        }
        TForm2& form = MakeForm();
        ASSERT_EQ(notifier_->Texts.size(), 1u);
        const std::wstring& text = notifier_->Texts[0];
        EXPECT_NE(text.find(L"cannot be read"), std::wstring::npos) << WideText(text);
        EXPECT_NE(text.find(settings_.File().wstring()), std::wstring::npos) << WideText(text);
        EXPECT_NE(text.find(L"Permission denied"), std::wstring::npos) << WideText(text);
        EXPECT_TRUE(form.EditPassword->text().isEmpty());
        form.EditHi->setText("Moi");
        form.btnSave->click();
        ASSERT_EQ(notifier_->Texts.size(), 2u);
        EXPECT_NE(notifier_->Texts[1].find(L"not saved"), std::wstring::npos) << WideText(notifier_->Texts[1]);
    }
    // Readable again (someone fixed the mode): the page still holds blanks.
    ASSERT_EQ(::chmod(settings_.File().c_str(), 0600), 0);
    form_->btnSave->click();
    ASSERT_EQ(notifier_->Texts.size(), 3u);
    EXPECT_NE(notifier_->Texts[2].find(L"not saved"), std::wstring::npos) << WideText(notifier_->Texts[2]);
    EXPECT_EQ(ReadText(settings_.File()), before);
}

// No settings file in the common documents folder: the program folder's
// Settings.ini is written and no folder is made.
TEST_F(SettingsPage, WithoutTheCommonDocumentsFileTheProgramFoldersFileIsWritten) {
    const fs::path programFolder = settings_.Root() / "program";
    fs::create_directories(programFolder);
    TForm2& form = MakeForm();
    SetProgramFolderForTest(programFolder);
    fs::remove_all(settings_.File().parent_path());
    form.editServerAddress->setText("gym.example");
    form.btnSave->click();
    EXPECT_NE(ReadText(programFolder / "Settings.ini").find("Address=gym.example"), std::string::npos);
    EXPECT_FALSE(fs::exists(settings_.File().parent_path())) << "the save made the settings folder";
}

TEST_F(SettingsPage, AFileThatCannotBeWrittenIsReportedAndThePageKeepsWhatWasTyped) {
    TForm2& form = MakeForm();
    SetProgramFolderForTest(settings_.Root() / "no-such-program-folder");
    fs::remove_all(settings_.File().parent_path());
    form.editServerAddress->setText("typed.example");
    form.EditHi->setText("Moi");
    form.btnSave->click();
    ASSERT_EQ(notifier_->Texts.size(), 1u);
    const std::wstring& text = notifier_->Texts[0];
    EXPECT_NE(text.find(L"could not be saved"), std::wstring::npos) << WideText(text);
    EXPECT_NE(text.find(L"no-such-program-folder"), std::wstring::npos) << WideText(text);
    EXPECT_EQ(form.editServerAddress->text().toStdString(), "typed.example");
    EXPECT_EQ(form.EditHi->text().toStdString(), "Moi");
}

// The reason a refusal gives, from the system's error: the cause and the
// folder the file is replaced in, never a file mode or "see the log".
TEST(SaveFailureReason, NamesTheCauseAndTheFolder) {
    struct Case {
        const char* what;
        int error;
        const wchar_t* says;
    };
    const Case cases[] = {
        {"a read-only file system", EROFS, L"the settings folder /gym/settings is on a read-only file system"},
        {"a full disk", ENOSPC, L"the disk that holds /gym/settings is full"},
        {"a used-up quota", EDQUOT, L"disk quota on the disk that holds /gym/settings is used up"},
        {"a folder this user may not write", EACCES, L"may not make or replace files in the folder /gym/settings"},
        {"an immutable folder", EPERM, L"may not make or replace files in the folder /gym/settings"},
        {"a missing folder", ENOENT, L"the folder /gym/settings does not exist"},
        {"anything else", EIO, L"the folder /gym/settings cannot be written: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring text = SaveFailureReason(c.error, "/gym/settings/Settings.ini");
        EXPECT_NE(text.find(c.says), std::wstring::npos) << WideText(text);
        EXPECT_EQ(text.find(L"mode"), std::wstring::npos) << WideText(text);
    }
}

// The settings folder on a read-only file system, on a full disk, or one the
// user may not write: Save's box names that cause and the folder, and the
// page keeps what was typed.
TEST_F(SettingsPage, ARefusalNamesTheRealCauseAndTheFolder) {
    struct Case {
        const char* what;
        // Makes the fault (before the window opens: a file system with files
        // open for writing cannot be made read-only); false when it cannot.
        std::function<bool(SmallDisk& disk, const fs::path& folder)> fault;
        const wchar_t* says;
        bool dropAccessOverride;
    };
    const Case cases[] = {
        {"a read-only file system",
         [](SmallDisk&, const fs::path& folder) {
             return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         L"is on a read-only file system", false},
        {"a full disk",
         [](SmallDisk& disk, const fs::path&) {
             disk.Fill();
             return true;
         },
         L"is full", false},
        {"a folder the user may not write",
         [](SmallDisk&, const fs::path& folder) { return ::chmod(folder.c_str(), 0555) == 0; },
         L"may not make or replace files in the folder ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = settings_.File().parent_path();
        SmallDisk disk(folder);
        if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        WriteSettings({{"Address", "gym.example"}, {"Greeting", "Hi"}, {"MaxDatapoints", "0"}});
        const std::string before = ReadText(settings_.File());
        ASSERT_TRUE(c.fault(disk, folder)) << std::strerror(errno);
        TForm2& form = MakeForm();
        form.editServerAddress->setText("typed.example");
        notifier_->Texts.clear();
        {
            std::optional<WithoutFileAccessOverride> staff;
            if (c.dropAccessOverride) staff.emplace();
            form.btnSave->click();
        }
        ASSERT_EQ(notifier_->Texts.size(), 1u);
        const std::wstring& text = notifier_->Texts[0];
        EXPECT_NE(text.find(std::wstring(c.says)), std::wstring::npos) << WideText(text);
        EXPECT_NE(text.find(folder.wstring()), std::wstring::npos) << WideText(text);
        EXPECT_EQ(text.find(L"(mode"), std::wstring::npos) << WideText(text);
        EXPECT_EQ(text.find(L"log"), std::wstring::npos) << WideText(text);
        EXPECT_EQ(ReadText(settings_.File()), before);
        EXPECT_EQ(form.editServerAddress->text().toStdString(), "typed.example");
        form_.reset();
    }
}

// A saved file that holds a password (typed on the page, or a machine
// account's already in it) is never left readable by every user: the other
// users' bits go, the owner's and group's stay, and the box says so.
TEST_F(SettingsPage, SaveNeverLeavesAPasswordReadableByEveryUser) {
    struct Case {
        const char* what;
        mode_t before;
        const char* typedPassword;
        const char* machinePassword;
        mode_t after;
        const wchar_t* note;  // nullptr: "Settings saved!" alone
    };
    const Case cases[] = {
        {"a password typed into a file every user reads", 0644, "s3cret", "", 0640, L"mode 0644 is now 0640"},
        {"one every user may write too", 0666, "s3cret", "", 0660, L"mode 0666 is now 0660"},
        {"a machine account's password already in the file", 0604, "", "kiwi", 0600, L"mode 0604 is now 0600"},
        {"a group-shared file keeps its group", 0660, "s3cret", "", 0660, nullptr},
        {"no password anywhere", 0644, "", "", 0644, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings({{"Address", "gym.example"}, {"MaxDatapoints", "0"}, {"AuthBikePass", c.machinePassword}});
        ASSERT_EQ(::chmod(settings_.File().c_str(), c.before), 0);
        TForm2& form = MakeForm();
        notifier_->Texts.clear();
        form.EditPassword->setText(QString::fromUtf8(c.typedPassword));
        form.btnSave->click();
        struct stat info {};
        ASSERT_EQ(::stat(settings_.File().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
        ASSERT_EQ(notifier_->Texts.size(), 1u);
        const std::wstring& text = notifier_->Texts[0];
        EXPECT_EQ(text.rfind(L"Settings saved!", 0), 0u) << WideText(text);
        if (c.note) {
            EXPECT_NE(text.find(c.note), std::wstring::npos) << WideText(text);
            EXPECT_NE(text.find(L"no longer readable by every user"), std::wstring::npos) << WideText(text);
        } else {
            EXPECT_EQ(text, L"Settings saved!");
        }
        form_.reset();
    }
}

}  // namespace
}  // namespace desktoptest
