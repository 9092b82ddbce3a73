// The settings file: where it is found, its first-start copy, and
// LoadSettings with its defaults and value rules, in temporary folders.
#include "engine/settings_model/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "engine/settings_model/Globals.h"
#include "platform/inifile/IniFile.h"
#include "platform/paths/Paths.h"
#include "tests/support/log/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary root holding a documents folder and a program folder. The
// KELVO_COMMON_DOCUMENTS environment variable and the program-folder override point the settings
// lookup at these folders.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing six X's in place and returns nullptr on failure. The
        // ASSERT then ends SetUp before any other state changes.
        std::string pattern = (fs::temp_directory_path() / "kelvo-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        documents_ = root_ / "documents";
        program_ = root_ / "program";
        fs::create_directory(documents_);
        fs::create_directory(program_);
        // The earlier value of KELVO_COMMON_DOCUMENTS is kept, so TearDown can put it back, or
        // unset the variable if there was none.
        if (const char* old = std::getenv("KELVO_COMMON_DOCUMENTS")) old_documents_ = old;
        setenv("KELVO_COMMON_DOCUMENTS", documents_.c_str(), 1);
        SetProgramFolderForTest(program_);
        ResetGlobalsForTest();
    }
    void TearDown() override {
        // The overrides are undone and the globals reset before the temporary tree is deleted, so
        // nothing still points into removed folders.
        SetProgramFolderForTest(std::nullopt);
        if (old_documents_) setenv("KELVO_COMMON_DOCUMENTS", old_documents_->c_str(), 1);
        else unsetenv("KELVO_COMMON_DOCUMENTS");
        ResetGlobalsForTest();
        fs::remove_all(root_);
    }

    // This is the folder where tests expect the per-machine copy of Settings.ini to live, below
    // the common documents folder.
    fs::path SettingsFolder() const {
        return documents_ / "KELVO" / "KELVO QUINTAR Interface Software Settings";
    }
    static void Put(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // Binary mode writes "\r\n" line ends and UTF-16 bytes exactly as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    fs::path documents_;
    fs::path program_;
    std::optional<std::string> old_documents_;
};

}  // namespace

TEST_F(SettingsTest, NoFileAnywhereGivesTheDefaults) {
    // With no file anywhere, SettingsFilePath still names the program folder's Settings.ini.
    // LoadSettings then falls back to a greeting of "Hi" and the serial defaults.
    EXPECT_EQ(SettingsFilePath(), program_ / "Settings.ini");
    LoadSettings();
    EXPECT_EQ(GreetingText, L"Hi");
    EXPECT_EQ(GreetingUtf8, "Hi");
    EXPECT_EQ(BaudRate, 38400);
    EXPECT_EQ(DataBits, 8);
    EXPECT_EQ(StopBits, 1);
    EXPECT_EQ(MaxDatapoints, 0);
    EXPECT_FALSE(UseZephraBoxPorts);
    EXPECT_FALSE(UseZephraPanelPort);
    EXPECT_FALSE(SendLogs.load());
    EXPECT_FALSE(SecondaryServerConfigured);
    EXPECT_TRUE(SecondaryAddress.empty());
}

TEST_F(SettingsTest, TheSettingsFolderWinsOverTheProgramFolder) {
    Put(program_ / "Settings.ini", "[Settings]\nGreeting=program\n");
    EXPECT_EQ(SettingsFilePath(), program_ / "Settings.ini");  // nothing in the folder yet
    LoadSettings();
    EXPECT_EQ(GreetingText, L"program");

    // Once a Settings.ini exists in the settings folder, it is found and read instead of the
    // program folder's file.
    Put(SettingsFolder() / "Settings.ini", "[Settings]\nGreeting=folder\n");
    EXPECT_EQ(SettingsFilePath(), SettingsFolder() / "Settings.ini");
    LoadSettings();
    EXPECT_EQ(GreetingText, L"folder");

    // Without a common documents folder only the program folder counts.
    setenv("KELVO_COMMON_DOCUMENTS", (root_ / "absent").c_str(), 1);
    EXPECT_EQ(SettingsFilePath(), program_ / "Settings.ini");
}

TEST_F(SettingsTest, EnsureSettingsFileCopiesOnceAndNeverOverwrites) {
    Put(program_ / "Settings.ini", "[Settings]\nGreeting=first\n");
    // The first call copies the program folder's file into the settings folder.
    EnsureSettingsFile();
    ASSERT_TRUE(FileExists(SettingsFolder() / "Settings.ini"));
    EXPECT_EQ(Get(SettingsFolder() / "Settings.ini"), "[Settings]\nGreeting=first\n");
    EXPECT_EQ(SettingsFilePath(), SettingsFolder() / "Settings.ini");
    struct stat st {};
    ASSERT_EQ(stat((SettingsFolder() / "Settings.ini").c_str(), &st), 0);
    // Masking with 0077 keeps the group and other permission bits, which must all be zero.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // holds passwords: not readable by others

    // Later changes of the program folder's file do not reach the copy.
    Put(program_ / "Settings.ini", "[Settings]\nGreeting=second\n");
    // A settings-folder copy already exists, so the changed program file is not copied again.
    EnsureSettingsFile();
    EXPECT_EQ(Get(SettingsFolder() / "Settings.ini"), "[Settings]\nGreeting=first\n");
    LoadSettings();
    EXPECT_EQ(GreetingText, L"first");
}

TEST_F(SettingsTest, EnsureSettingsFileToleratesWhatIsMissing) {
    // With no program file, the first call creates the folders but copies nothing. The second call
    // must work with the folders already present.
    EnsureSettingsFile();  // no program file: folders made, no copy
    EXPECT_TRUE(FolderExists(SettingsFolder()));
    EXPECT_FALSE(FileExists(SettingsFolder() / "Settings.ini"));
    EnsureSettingsFile();  // folders exist already

    setenv("KELVO_COMMON_DOCUMENTS", (root_ / "absent").c_str(), 1);
    Put(program_ / "Settings.ini", "[Settings]\n");
    // When the documents folder named by KELVO_COMMON_DOCUMENTS does not exist, it is not created,
    // and the program folder's file stays the one in use.
    EnsureSettingsFile();
    EXPECT_FALSE(FolderExists(root_ / "absent"));
    EXPECT_EQ(SettingsFilePath(), program_ / "Settings.ini");
}

TEST_F(SettingsTest, ValueRules) {
    struct Case {
        const char* what;
        const char* file;
        void (*check)();
    };
    const Case cases[] = {
        {"second server without password", "SecondaryAddress=b.example\nSecondaryUsername=u\n",
         [] {
             // Address and username alone leave SecondaryServerConfigured false, but both texts
             // are still stored.
             EXPECT_FALSE(SecondaryServerConfigured);
             EXPECT_EQ(SecondaryAddress, L"b.example");
             EXPECT_EQ(SecondaryUsername, L"u");
         }},
        {"second server complete", "SecondaryAddress=b.example\nSecondaryUsername=u\nSecondaryPassword=p\n",
         [] {
             // With the password as well, the flag turns on and ReadServerTexts(true) returns that
             // password.
             EXPECT_TRUE(SecondaryServerConfigured);
             EXPECT_EQ(ReadServerTexts(true).password, L"p");
         }},
        {"empty greeting", "Greeting=\n",
         [] {
             EXPECT_EQ(GreetingText, L"");
             EXPECT_EQ(GreetingUtf8, "");
         }},
        {"greeting outside ASCII", "Greeting=Gr\xC3\xBC\xC3\x9F" "e \xE4\xBD\xA0\n",
         [] {
             // The file's UTF-8 bytes become wide text in GreetingText and stay byte-for-byte the
             // same in GreetingUtf8.
             EXPECT_EQ(GreetingText, L"Gr\u00fc\u00dfe \u4f60");
             EXPECT_EQ(GreetingUtf8, "Gr\xC3\xBC\xC3\x9F" "e \xE4\xBD\xA0");
         }},
        {"empty baud", "baud=\n", [] { EXPECT_EQ(BaudRate, 38400); }},
        {"baud a word", "baud=fast\n", [] { EXPECT_EQ(BaudRate, 38400); }},
        {"baud in hex", "baud=0x9600\n", [] { EXPECT_EQ(BaudRate, 38400); }},
        {"baud decimal", "baud=9600\ndatabits=7\nstopbits=2\n",
         [] {
             // Only plain decimal replaces the baud default. The empty, word and "0x" cases above
             // all keep 38400.
             EXPECT_EQ(BaudRate, 9600);
             EXPECT_EQ(DataBits, 7);
             EXPECT_EQ(StopBits, 2);
         }},
        {"SendLogs a word", "SendLogs=true\n", [] { EXPECT_FALSE(SendLogs.load()); }},
        {"SendLogs 2", "SendLogs=2\n", [] { EXPECT_TRUE(SendLogs.load()); }},
        {"flags and max data points", "UseZephraBoxPorts=1\nUseZephraPanelPort=1\nMaxDatapoints=20\n",
         [] {
             // SendLogs is read as a number: "true" leaves it off, while "2" turns it on.
             EXPECT_TRUE(UseZephraBoxPorts);
             EXPECT_TRUE(UseZephraPanelPort);
             EXPECT_EQ(MaxDatapoints, 20);
         }},
        {"other section ignored", "[Other]\nGreeting=x\n", [] { EXPECT_EQ(GreetingText, L"Hi"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture resets only once per test, so each case resets again before loading its own
        // file.
        ResetGlobalsForTest();
        const std::string file = c.file;
        // rfind("[", 0) == 0 tests whether the text starts with "[". Bodies without their own
        // section get "[Settings]" placed before them.
        Put(program_ / "Settings.ini", file.rfind("[", 0) == 0 ? file : "[Settings]\n" + file);
        LoadSettings();
        c.check();
    }
}

TEST_F(SettingsTest, DesktopPageGetsWhatTheFileHolds) {
    Put(program_ / "Settings.ini",
        "[Settings]\nAddress=gym.example\nAuthUsername=desk\nAuthPassword=pw\nGreeting=Hallo\n"
        "SecondaryAddress=b.example\nSecondaryUsername=u2\nSecondaryPassword=p2\nUseZephraBoxPorts=1\n"
        "MaxDatapoints=0x14\nPingIntervall=30\nSendLogs=1\nUseZephraPanelPort=0\n");
    std::optional<SettingsPageValues> page;
    // The callback receives the file's values as page texts. A missing baud stays an empty text,
    // while MaxDatapoints=0x14 shows as "20". The variables are still set, with BaudRate at its
    // default.
    LoadSettings([&](const SettingsPageValues& values) { page = values; });
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Address, L"gym.example");
    EXPECT_EQ(page->AuthUsername, L"desk");
    EXPECT_EQ(page->AuthPassword, L"pw");
    EXPECT_EQ(page->Greeting, L"Hallo");
    EXPECT_EQ(page->Baud, L"");  // missing: the field stays empty
    EXPECT_EQ(page->SecondaryAddress, L"b.example");
    EXPECT_EQ(page->SecondaryUsername, L"u2");
    EXPECT_EQ(page->SecondaryPassword, L"p2");
    EXPECT_TRUE(page->UseZephraBoxPorts);
    EXPECT_EQ(page->MaxDatapoints, L"20");
    EXPECT_EQ(page->PingIntervall, L"30");
    EXPECT_TRUE(page->SendLogs);
    EXPECT_FALSE(page->UseZephraPanelPort);
    // The variables are loaded as in the service form.
    EXPECT_EQ(GreetingText, L"Hallo");
    EXPECT_EQ(MaxDatapoints, 20);
    EXPECT_EQ(BaudRate, 38400);
    EXPECT_TRUE(SecondaryServerConfigured);
}

TEST_F(SettingsTest, ShippedDefaultFileCarriesTheMachineAccounts) {
    // KELVO_BINARY_DIR names the build folder that holds the shipped Settings.ini.
    const fs::path shipped = fs::path(KELVO_BINARY_DIR) / "Settings.ini";
    ASSERT_TRUE(FileExists(shipped));
    fs::copy_file(shipped, program_ / "Settings.ini");
    LoadSettings();
    EXPECT_EQ(GreetingText, L"Hi");
    EXPECT_EQ(BaudRate, 38400);
    const IniFile ini(SettingsFilePath());
    EXPECT_EQ(ini.ReadString(kSettingsSection, kKeyAuthBikePass, kDefaultAuthMachinePass), L"kiwi_47");
    EXPECT_EQ(ini.ReadString(kSettingsSection, kKeyAuthRecumbentUser, kDefaultAuthRecumbentUser),
              L"quintarrecumbent");
    // The certificate key is present in the shipped file with an empty value, so the "unset"
    // default is not returned.
    EXPECT_EQ(ini.ReadString(kSettingsSection, kKeyCaCertificateFile, L"unset"), L"");
    // Without the file no password is built in.
    const IniFile none(root_ / "none.ini");
    // When the file is missing, kDefaultAuthMachinePass yields an empty text.
    EXPECT_EQ(none.ReadString(kSettingsSection, kKeyAuthTreadmillPass, kDefaultAuthMachinePass), L"");
}

TEST_F(SettingsTest, AnEmptyAddressIsNamedWithTheFileThatWasRead) {
    struct Row {
        const char* what;
        // A missing optional means the shipped file is copied in. An empty string means no file is
        // written at all.
        std::optional<std::string> file;  // Settings.ini in the program folder; none: no file
        std::size_t lines;                 // lines naming the file and the empty Address
        const char* more;                  // also in that line
    };
    const Row rows[] = {
        {"the shipped file", std::nullopt, 1, ""},
        {"an address set", std::string("[Settings]\nAddress=gym.example.com\n"), 0, ""},
        {"blanks only", std::string("[Settings]\nAddress=   \n"), 1, ""},
        {"no file at all", std::string(), 1, "(not found)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The file is deleted first so that the "no file at all" row really has none. fs::remove
        // simply returns false when the file is absent.
        fs::remove(program_ / "Settings.ini");
        if (!row.file) {
            fs::copy_file(fs::path(KELVO_BINARY_DIR) / "Settings.ini", program_ / "Settings.ini");
        } else if (!row.file->empty()) {
            Put(program_ / "Settings.ini", *row.file);
        }
        LogCapture log;
        LoadSettings();
        std::size_t named = 0;
        for (const std::string& line : log.Lines()) {
            // A line counts only if it names the path in quotes, says "Address is empty", and
            // contains the row's extra text. An empty extra text matches any line. A value of only
            // blanks counts as empty.
            if (line.find("\"" + (program_ / "Settings.ini").string() + "\"") != std::string::npos &&
                line.find("Address is empty") != std::string::npos && line.find(row.more) != std::string::npos) {
                ++named;
            }
        }
        EXPECT_EQ(named, row.lines);
    }
}

// The start names every key of [Settings] the programs do not know in one
// line, with the key it is likely a slip of, and says when the file has no
// [Settings] section at all.
TEST_F(SettingsTest, UnknownKeysAndAMissingSectionAreNamedInOneLine) {
    struct Row {
        const char* what;
        std::string file;
        const char* line;  // the warning that names the file's shape; "" for none
    };
    const Row rows[] = {
        {"all known, in any case", "[Settings]\nADDRESS=a.example\nBaud=9600\nauthpassword=x\n", ""},
        {"empty section", "[Settings]\n", ""},
        {"a slip", "[Settings]\nAdress=a.example\n", ", [Settings]: Adress: not a known key (Address?)"},
        {"slips and a stranger",
         "[Settings]\nAuthPasword=x\nGreting=Hi\nFavouriteColour=blue\nbuad=9600\n",
         ", [Settings]: AuthPasword: not a known key (AuthPassword?); Greting: not a known key (Greeting?); "
         "FavouriteColour: not a known key; buad: not a known key (baud?)"},
        {"too far for a slip", "[Settings]\nAddr=a\nbd=1\n",
         ", [Settings]: Addr: not a known key; bd: not a known key"},
        {"a control character in a name", "[Settings]\nAdd\x01ress=a\n", ", [Settings]: Add?ress: not a known key"},
        {"keys outside [Settings] are not checked", "[Settings]\nAddress=a\n[Other]\nAdress=b\n", ""},
        {"no [Settings] section", "[Setting]\nAddress=a.example\n",
         " has no [Settings] section, so every setting has its default (its sections: [Setting])"},
        {"no section at all", "Address=a.example\n",
         " has no [Settings] section, so every setting has its default"},
        {"twelve unknown keys",
         "[Settings]\nk1=\nk2=\nk3=\nk4=\nk5=\nk6=\nk7=\nk8=\nk9=\nk10=\nk11=\nk12=\n",
         "k10: not a known key; and 2 more"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Put(program_ / "Settings.ini", row.file);
        LogCapture log;
        LoadSettings();
        std::vector<std::string> shape;
        for (const std::string& line : log.Lines()) {
            if (line.find("not a known key") != std::string::npos ||
                line.find("no [Settings] section") != std::string::npos) {
                shape.push_back(line);
            }
        }
        if (*row.line == '\0') {
            EXPECT_TRUE(shape.empty()) << shape.front();
            continue;
        }
        // Every problem goes into one line, and that line starts with "Settings file" followed by
        // the quoted path.
        ASSERT_EQ(shape.size(), 1u);
        const std::string start = "Settings file \"" + (program_ / "Settings.ini").string() + "\"";
        EXPECT_EQ(shape.front().rfind(start, 0), 0u) << shape.front();
        EXPECT_NE(shape.front().find(row.line), std::string::npos) << shape.front();
    }
    // The shipped file holds known keys only.
    fs::copy_file(fs::path(KELVO_BINARY_DIR) / "Settings.ini", program_ / "Settings.ini",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(SettingsFileShapeText(program_ / "Settings.ini"), "");
    // A missing file gives an empty shape text, just like a file with only known keys.
    EXPECT_EQ(SettingsFileShapeText(root_ / "none.ini"), "");
}

// A value added at the end of the shipped file (whose "Address=" stands
// empty at its top) is not read: the start names the key set twice, and a
// second [Settings] section, which is not read either.
TEST_F(SettingsTest, AKeySetTwiceAndASecondSectionAreNamed) {
    struct Row {
        const char* what;
        std::string file;
        const char* line;  // in the shape line; "" for no line
    };
    // Lines end in "\r\n", as in the shipped file. Keys are compared ignoring case, so "address="
    // at the end counts as a second Address.
    const std::string shipped =
        "[Settings]\r\nAddress=\r\nAuthUsername=\r\nAuthPassword=\r\nGreeting=Hi\r\n";
    const Row rows[] = {
        {"each key once", shipped, ""},
        {"the server added at the end", shipped + "address=gym.example.com\r\nAuthPassword=pw\r\n",
         ", [Settings]: Address: set 2 times; only the first is read; AuthPassword: set 2 times; only the first is "
         "read"},
        {"three times", "[Settings]\nbaud=1\nBAUD=2\nBaud=3\n", ", [Settings]: baud: set 3 times; only the first is read"},
        {"with a slip", "[Settings]\nAdress=a\nGreeting=a\nGreeting=b\n",
         ", [Settings]: Adress: not a known key (Address?); Greeting: set 2 times; only the first is read"},
        {"a second section", shipped + "[settings]\r\nAddress=gym.example.com\r\n",
         ", [Settings]: a second [Settings] section is not read; only the first is"},
        {"the same key in another section", "[Settings]\nAddress=a\n[Other]\nAddress=b\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Put(program_ / "Settings.ini", row.file);
        const std::string line = SettingsFileShapeText(program_ / "Settings.ini");
        if (*row.line == '\0') {
            EXPECT_EQ(line, "");
            continue;
        }
        EXPECT_EQ(line, "Settings file \"" + (program_ / "Settings.ini").string() + "\"" + row.line);
    }
    // The start says it, and reads the first value.
    Put(program_ / "Settings.ini", shipped + "Address=gym.example.com\r\n");
    LogCapture log;
    // The first, empty Address is the one read. So one log line names the duplicate key and one
    // reports the empty Address.
    LoadSettings();
    std::size_t named = 0;
    std::size_t empty = 0;
    for (const std::string& line : log.Lines()) {
        // Each find result is a bool, which adds 0 or 1 to the count.
        named += line.find("Address: set 2 times") != std::string::npos;
        empty += line.find("Address is empty") != std::string::npos;
    }
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(empty, 1u);
}

TEST(NearestSettingsKey, OnlyASlipOfAKnownKey) {
    // Suggestions cover one letter added, dropped or changed, two neighbouring letters swapped,
    // and any mix of letter case. "MaxDataPoint" differs in case and by one dropped letter. Short,
    // distant, empty or very long names get "".
    const std::pair<std::string, std::string> cases[] = {
        {"Adress", "Address"},           {"adress", "Address"},
        {"Addresss", "Address"},         {"Adderss", "Address"},  // two letters swapped
        {"AuthPasword", "AuthPassword"}, {"SecondaryAdress", "SecondaryAddress"},
        {"PingInterval", "PingIntervall"}, {"MaxDataPoint", "MaxDatapoints"},
        {"bauds", "baud"},               {"bd", ""},
        {"Colour", ""},                  {"", ""},
        {"AuthBikePas", "AuthBikePass"}, {std::string(200, 'A'), ""},
    };
    for (const auto& [unknown, nearest] : cases) {
        EXPECT_EQ(NearestSettingsKey(unknown), nearest) << unknown;
    }
}

// A settings file a Windows editor saved as "Unicode" and one carried over
// with quotes around its values give the same settings as a plain one.
TEST_F(SettingsTest, WindowsSavedFilesGiveTheSameSettings) {
    const std::string plain = "[Settings]\r\nAddress=gym.example.com\r\nGreeting=Gr\xC3\xBC\xC3\x9F" "e\r\nbaud=9600\r\n";
    // Each wchar_t is written low byte first after the two-byte mark, which is UTF-16
    // little-endian. c >> 8 keeps only the next byte, which is enough for these characters.
    std::string utf16 = "\xFF\xFE";
    for (const wchar_t c : std::wstring(L"[Settings]\r\nAddress=gym.example.com\r\nGreeting=Gr\u00fc\u00dfe\r\nbaud=9600\r\n")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    // Double and single quotes around values are removed, so this quoted file must give the same
    // values as the plain one.
    const std::string quoted = "[Settings]\r\nAddress=\"gym.example.com\"\r\nGreeting='Gr\xC3\xBC\xC3\x9F" "e'\r\nbaud=\"9600\"\r\n";
    for (const std::string& file : {plain, utf16, quoted}) {
        // The globals are reset for each form, so the checks cannot pass on values left by the
        // form before.
        ResetGlobalsForTest();
        Put(program_ / "Settings.ini", file);
        LogCapture log;
        LoadSettings();
        EXPECT_EQ(GreetingText, L"Gr\u00fc\u00dfe");
        EXPECT_EQ(BaudRate, 9600);
        EXPECT_FALSE(log.Saw("Address is empty"));
        // The key is read back through IniFile from whichever file SettingsFilePath names. This
        // shows IniFile decodes and unquotes each form the same way.
        EXPECT_EQ(IniFile(SettingsFilePath()).ReadString(kSettingsSection, kKeyAddress, L""), L"gym.example.com");
    }
}
