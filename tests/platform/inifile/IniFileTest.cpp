// INI files with Windows profile semantics, in a temporary folder.
#include "platform/inifile/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelvo-ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ / "Settings.ini";
    }
    void TearDown() override { fs::remove_all(folder_); }

    void Put(const std::string& text) {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    std::string Get() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    mode_t Mode() const {
        struct stat st {};
        EXPECT_EQ(stat(path_.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::size_t FilesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
    fs::path path_;
};

}  // namespace

TEST_F(IniFileTest, MissingFileGivesDefaults) {
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L"Hi"), L"Hi");
    EXPECT_EQ(ini.ReadInteger("Settings", "baud", 38400), 38400);
    EXPECT_TRUE(ini.ReadBool("Settings", "SendLogs", true));
    EXPECT_FALSE(ini.ValueExists("Settings", "Greeting"));
}

TEST_F(IniFileTest, ReadsTextsLikeTheProfileFunctions) {
    Put("\xEF\xBB\xBF; comment line\r\n"
        "[Other]\r\n"
        "Greeting=wrong section\r\n"
        "  [ settings ]  \r\n"
        "  GREETING =   Hello there  \r\n"
        "Greeting=second one is ignored\r\n"
        "Empty=\r\n"
        ";Address=commented out\r\n"
        "Name=J\xC3\xBCrgen\r\n"
        "Eq=a=b\r\n"
        "[Settings]\r\n"
        "Late=in a second section of the same name\r\n");
    IniFile ini(path_);
    struct Case {
        const char* section;
        const char* key;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"Settings", "Greeting", L"Hello there"},
        {"SETTINGS", "greeting", L"Hello there"},
        {"Settings", "Empty", L""},
        {"Settings", "Address", L"default"},
        {"Settings", "Name", L"J\u00fcrgen"},
        {"Settings", "Eq", L"a=b"},
        {"Settings", "Late", L"default"},
        {"Other", "Greeting", L"wrong section"},
        {"Missing", "Greeting", L"default"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, L"default"), c.expected) << c.section << "/" << c.key;
    }
    EXPECT_TRUE(ini.ValueExists("Settings", "Empty"));
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    struct Case {
        const char* value;
        int expected;  // with default 77
    };
    const Case cases[] = {
        {"38400", 38400}, {"  42  ", 42},  {"-5", -5},          {"+5", 5},
        {"0x9600", 38400}, {"0X1f", 31},   {"0xFFFFFFFF", -1},  {"0x", 77},
        {"0x1G", 77},     {"0x123456789", 77}, {"", 77},         {"abc", 77},
        {"12abc", 77},    {"2147483648", 77}, {"1.5", 77},       {"true", 77},
    };
    for (const auto& c : cases) {
        Put(std::string("[Settings]\nv=") + c.value + "\n");
        EXPECT_EQ(IniFile(path_).ReadInteger("Settings", "v", 77), c.expected) << "'" << c.value << "'";
    }
    struct BoolCase {
        const char* value;
        bool default_value;
        bool expected;
    };
    const BoolCase bools[] = {
        {"1", false, true}, {"2", false, true}, {"0", true, false}, {"-1", false, true},
        {"true", false, false}, {"true", true, true}, {"", true, true}, {"0x0", true, false},
    };
    for (const auto& c : bools) {
        Put(std::string("[Settings]\nb=") + c.value + "\n");
        EXPECT_EQ(IniFile(path_).ReadBool("Settings", "b", c.default_value), c.expected) << "'" << c.value << "'";
    }
}

TEST_F(IniFileTest, WriteKeepsOtherLinesAndPlacesNewKeys) {
    Put("; kept comment\n"
        "[Settings]\n"
        "Address=old.example\n"
        "databits=7\n"
        "\n"
        "[Other]\n"
        "x=1\n");
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("settings", "ADDRESS", L"gym.example"));
    ASSERT_TRUE(ini.WriteInteger("Settings", "baud", 9600));
    ASSERT_TRUE(ini.WriteBool("Settings", "SendLogs", true));
    ASSERT_TRUE(ini.WriteBool("Third", "Flag", false));
    EXPECT_EQ(Get(),
              "; kept comment\n"
              "[Settings]\n"
              "ADDRESS=gym.example\n"
              "databits=7\n"
              "baud=9600\n"
              "SendLogs=1\n"
              "\n"
              "[Other]\n"
              "x=1\n"
              "[Third]\n"
              "Flag=0\n");
    EXPECT_EQ(ini.ReadString("Settings", "Address", L""), L"gym.example");
    EXPECT_EQ(ini.ReadInteger("Settings", "databits", 8), 7);
    EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left behind
}

TEST_F(IniFileTest, WriteKeepsLineEndsBomAndUnicode) {
    Put("\xEF\xBB\xBF[Settings]\r\nGreeting=Hi\r\n");
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("Settings", "Greeting", L"Gr\u00fc\u00df Gott"));
    ASSERT_TRUE(ini.WriteString("Settings", "Address", L"  spaced  "));
    EXPECT_EQ(Get(), "\xEF\xBB\xBF[Settings]\r\nGreeting=Gr\xC3\xBC\xC3\x9F Gott\r\nAddress=  spaced  \r\n");
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L""), L"Gr\u00fc\u00df Gott");
    EXPECT_EQ(ini.ReadString("Settings", "Address", L""), L"spaced");  // blanks stripped on reading
}

TEST_F(IniFileTest, NewFileIsPrivateAndAnExistingModeIsKept) {
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("Settings", "AuthPassword", L"secret"));
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=secret\n");

    ASSERT_EQ(chmod(path_.c_str(), 0660), 0);  // shared with a group
    ASSERT_TRUE(ini.WriteString("Settings", "AuthPassword", L"other"));
    EXPECT_EQ(Mode(), 0660u);
}

TEST_F(IniFileTest, RefusesLineBreaksAndMissingFolders) {
    Put("[Settings]\nAuthPassword=old\n");
    IniFile ini(path_);
    EXPECT_FALSE(ini.WriteString("Settings", "AuthPassword", L"x\n[Settings]\nAddress=evil"));
    EXPECT_FALSE(ini.WriteString("Settings", "AuthPassword", L"x\ry"));
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=old\n");

    IniFile nowhere(folder_ / "missing" / "Settings.ini");
    EXPECT_FALSE(nowhere.WriteString("Settings", "Address", L"x"));
    EXPECT_EQ(nowhere.ReadString("Settings", "Address", L"d"), L"d");
}

// Several keys in one replace: new keys in their order after the section's
// last entry, a new section at the end, every other line kept.
TEST_F(IniFileTest, WriteValuesPutsEveryValueInOneReplace) {
    Put("; kept\n[Settings]\nAddress=old.example\ndatabits=7\n\n[Other]\nx=1\n");
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteValues("Settings", IniValues()
                                                .String("Address", L"gym.example")
                                                .String("AuthPassword", L"pw")
                                                .Integer("baud", 9600)
                                                .Bool("SendLogs", true)));
    ASSERT_TRUE(ini.WriteValues("Third", IniValues().Bool("Flag", false).Integer("n", -3)));
    EXPECT_EQ(Get(),
              "; kept\n[Settings]\nAddress=gym.example\ndatabits=7\nAuthPassword=pw\nbaud=9600\nSendLogs=1\n\n"
              "[Other]\nx=1\n[Third]\nFlag=0\nn=-3\n");
    EXPECT_EQ(FilesInFolder(), 1u);
}

// One value a line cannot hold refuses the whole batch: nothing is written,
// not even the values before it.
TEST_F(IniFileTest, WriteValuesWritesNothingWhenAnyValueHoldsAControlCharacter) {
    const std::wstring bad[] = {L"x\ny", L"x\ry", L"tab\there", std::wstring(L"nul\0x", 5),
                                L"del\x7f", L"c1\x85"};
    Put("[Settings]\nAddress=old.example\nAuthPassword=old\n");
    IniFile ini(path_);
    for (const std::wstring& value : bad) {
        EXPECT_FALSE(ini.WriteValues("Settings", IniValues()
                                                     .String("Address", L"new.example")
                                                     .String("AuthUsername", L"new")
                                                     .String("AuthPassword", value)))
            << value.size();
        EXPECT_EQ(Get(), "[Settings]\nAddress=old.example\nAuthPassword=old\n");
    }
    EXPECT_FALSE(HoldsControlCharacter(L"Gr\u00fc\u00df Gott & sp\u00e4ces"));
}

TEST_F(IniFileTest, FileWithoutFinalLineEnd) {
    Put("[Settings]\nbaud=1200");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadInteger("Settings", "baud", 0), 1200);
    ASSERT_TRUE(ini.WriteInteger("Settings", "stopbits", 2));
    EXPECT_EQ(Get(), "[Settings]\nbaud=1200\nstopbits=2");
}

// A file of an older install (Windows-1252): its values read as their
// letters, in both programs, and a write puts the whole file out in UTF-8,
// so the lines the write keeps read the same afterwards.
TEST_F(IniFileTest, AFileThatIsNotUtf8IsReadAsWindows1252AndWrittenBackWhole) {
    Put("; Einstellungen f\xFCr das Studio\r\n[Settings]\r\nGreeting=Gr\xFC\xDF" "e\r\nAuthPassword=p\xE4ss\r\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L""), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(ini.ReadString("Settings", "AuthPassword", L""), L"p\u00e4ss");
    ASSERT_TRUE(ini.WriteString("Settings", "Address", L"gym.example"));
    EXPECT_EQ(Get(), "; Einstellungen f\xC3\xBCr das Studio\r\n[Settings]\r\nGreeting=Gr\xC3\xBC\xC3\x9F"
                     "e\r\nAuthPassword=p\xC3\xA4ss\r\nAddress=gym.example\r\n");
    EXPECT_EQ(ini.ReadString("Settings", "AuthPassword", L""), L"p\u00e4ss");
}

// U+FFFD stands for a character that could not be read: writing it back
// would lose that character for good.
TEST_F(IniFileTest, AReplacementCharacterIsNeverWritten) {
    Put("[Settings]\nAuthPassword=old\n");
    IniFile ini(path_);
    EXPECT_FALSE(ini.WriteValues("Settings", IniValues().String("Greeting", L"Hi").String("AuthPassword", L"p\uFFFDss")));
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=old\n");
}
