// INI files with Windows profile semantics, in a temporary folder.
#include "platform/inifile/IniFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "platform/text/Text.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own new folder from mkdtemp, with an ini path inside that does not exist yet.
// TearDown removes the folder and everything in it, so no test sees another test's files.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, which is why the pattern is a mutable std::string
        // passed through data(). A null return means no folder was made, and the ASSERT ends the
        // test.
        std::string pattern = (fs::temp_directory_path() / "kelvo-ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ / "Settings.ini";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Put writes raw bytes in binary mode, so CR LF, BOMs and UTF-16 reach the file unchanged, and
    // it truncates any earlier content.
    void Put(const std::string& text) {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    // Get returns the whole file byte for byte, for exact comparison with the expected text.
    std::string Get() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Masking with 07777 drops the file-type bits of st_mode and keeps only permission, set-id and
    // sticky bits, so the result compares directly with 0600.
    mode_t Mode() const {
        struct stat st {};
        EXPECT_EQ(stat(path_.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Counts every entry in the folder. A count of 1 shows that a write left nothing beside the
    // ini file.
    std::size_t FilesInFolder() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

    fs::path folder_;
    fs::path path_;
};

}  // namespace

// With no file at all, every reader falls back to the default it is given, and ValueExists reports
// false.
TEST_F(IniFileTest, MissingFileGivesDefaults) {
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L"Hi"), L"Hi");
    EXPECT_EQ(ini.ReadInteger("Settings", "baud", 38400), 38400);
    EXPECT_TRUE(ini.ReadBool("Settings", "SendLogs", true));
    EXPECT_FALSE(ini.ValueExists("Settings", "Greeting"));
}

TEST_F(IniFileTest, ReadsTextsLikeTheProfileFunctions) {
    // Traced expectations: sections and keys match ignoring case and surrounding blanks. The first
    // of two equal keys wins. Only the first section of a name is searched, so Late in the second
    // [Settings] reads as the default. A value ends only at the line end and is split at the first
    // '=', so Eq reads a=b. The BOM does not spoil the first line.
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
    // Empty exists even though it reads as an empty string, which is how it differs from an absent
    // key such as Address.
    EXPECT_TRUE(ini.ValueExists("Settings", "Empty"));
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    struct Case {
        const char* value;
        int expected;  // with default 77
    };
    // Blanks are trimmed and a sign may lead. 0x or 0X selects hex, so 0x9600 = 38400, and
    // 0xFFFFFFFF wraps to -1 as 32 bits. More than eight hex digits, decimals beyond int
    // (2147483648), trailing letters, a fraction, a word or nothing give the default 77.
    const Case cases[] = {
        {"38400", 38400}, {"  42  ", 42},  {"-5", -5},          {"+5", 5},
        {"0x9600", 38400}, {"0X1f", 31},   {"0xFFFFFFFF", -1},  {"0x", 77},
        {"0x1G", 77},     {"0x123456789", 77}, {"", 77},         {"abc", 77},
        {"12abc", 77},    {"2147483648", 77}, {"1.5", 77},       {"true", 77},
    };
    for (const auto& c : cases) {
        // Each case rewrites the file and builds a new IniFile, so nothing read earlier carries
        // over.
        Put(std::string("[Settings]\nv=") + c.value + "\n");
        EXPECT_EQ(IniFile(path_).ReadInteger("Settings", "v", 77), c.expected) << "'" << c.value << "'";
    }
    struct BoolCase {
        const char* value;
        bool default_value;
        bool expected;
    };
    // A boolean is read as an integer, so any nonzero number is true and 0 or 0x0 is false. Text
    // that is no number falls back to the default, which is why "true" reads false when the
    // default is false.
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
    // The match ignores case, but the rewritten line takes the key spelling of the write, so
    // Address becomes ADDRESS while the section header stays as it was.
    ASSERT_TRUE(ini.WriteString("settings", "ADDRESS", L"gym.example"));
    // A new key goes after the section's last entry, ahead of the blank line that ends it, in the
    // order written. A section that is absent, such as Third, is appended at the end of the file.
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
    // Reads through the same object after the writes return the new value and the untouched
    // databits.
    EXPECT_EQ(ini.ReadString("Settings", "Address", L""), L"gym.example");
    EXPECT_EQ(ini.ReadInteger("Settings", "databits", 8), 7);
    EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left behind
}

TEST_F(IniFileTest, WriteKeepsLineEndsBomAndUnicode) {
    Put("\xEF\xBB\xBF[Settings]\r\nGreeting=Hi\r\n");
    IniFile ini(path_);
    // The existing BOM and CR LF are kept, and the appended Address line also ends in CR LF. The
    // value is written with its blanks exactly as given.
    ASSERT_TRUE(ini.WriteString("Settings", "Greeting", L"Gr\u00fc\u00df Gott"));
    ASSERT_TRUE(ini.WriteString("Settings", "Address", L"  spaced  "));
    EXPECT_EQ(Get(), "\xEF\xBB\xBF[Settings]\r\nGreeting=Gr\xC3\xBC\xC3\x9F Gott\r\nAddress=  spaced  \r\n");
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L""), L"Gr\u00fc\u00df Gott");
    EXPECT_EQ(ini.ReadString("Settings", "Address", L""), L"spaced");  // blanks stripped on reading
}

TEST_F(IniFileTest, NewFileIsPrivateAndAnExistingModeIsKept) {
    IniFile ini(path_);
    // A file created by a write gets mode 0600, and since there was no file, its lines end in LF.
    ASSERT_TRUE(ini.WriteString("Settings", "AuthPassword", L"secret"));
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=secret\n");

    ASSERT_EQ(chmod(path_.c_str(), 0660), 0);  // shared with a group
    // Once the file exists, a write keeps whatever mode it has, here the group-readable 0660 set
    // just before.
    ASSERT_TRUE(ini.WriteString("Settings", "AuthPassword", L"other"));
    EXPECT_EQ(Mode(), 0660u);
}

TEST_F(IniFileTest, RefusesLineBreaksAndMissingFolders) {
    Put("[Settings]\nAuthPassword=old\n");
    IniFile ini(path_);
    // A value holding LF or CR is refused. Written as is, it would start lines of its own, here a
    // second [Settings] with another key. The file stays byte-identical.
    EXPECT_FALSE(ini.WriteString("Settings", "AuthPassword", L"x\n[Settings]\nAddress=evil"));
    EXPECT_FALSE(ini.WriteString("Settings", "AuthPassword", L"x\ry"));
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=old\n");

    // A write into a folder that does not exist fails rather than creating the folder, and reading
    // there still gives the default.
    IniFile nowhere(folder_ / "missing" / "Settings.ini");
    EXPECT_FALSE(nowhere.WriteString("Settings", "Address", L"x"));
    EXPECT_EQ(nowhere.ReadString("Settings", "Address", L"d"), L"d");
}

// Several keys in one replace: new keys in their order after the section's
// last entry, a new section at the end, every other line kept.
TEST_F(IniFileTest, WriteValuesPutsEveryValueInOneReplace) {
    Put("; kept\n[Settings]\nAddress=old.example\ndatabits=7\n\n[Other]\nx=1\n");
    IniFile ini(path_);
    // IniValues collects entries by chaining, and WriteValues applies them all in one replace.
    // Address is updated in its line, and the three new keys follow databits in the order they
    // were added.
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
    // Each entry holds one control character: LF, CR, tab, NUL, DEL and the C1 character 0x85. The
    // NUL string is built with an explicit length of 5 so the NUL and the x after it stay in the
    // value.
    const std::wstring bad[] = {L"x\ny", L"x\ry", L"tab\there", std::wstring(L"nul\0x", 5),
                                L"del\x7f", L"c1\x85"};
    Put("[Settings]\nAddress=old.example\nAuthPassword=old\n");
    IniFile ini(path_);
    for (const std::wstring& value : bad) {
        // The bad value comes last, after two acceptable ones, so an unchanged file proves the
        // earlier values were not written either.
        EXPECT_FALSE(ini.WriteValues("Settings", IniValues()
                                                     .String("Address", L"new.example")
                                                     .String("AuthUsername", L"new")
                                                     .String("AuthPassword", value)))
            << value.size();
        EXPECT_EQ(Get(), "[Settings]\nAddress=old.example\nAuthPassword=old\n");
    }
    // Letters beyond ASCII, blanks and '&' do not count as control characters.
    EXPECT_FALSE(HoldsControlCharacter(L"Gr\u00fc\u00df Gott & sp\u00e4ces"));
}

TEST_F(IniFileTest, FileWithoutFinalLineEnd) {
    Put("[Settings]\nbaud=1200");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadInteger("Settings", "baud", 0), 1200);
    // With no final line end, the new key is joined to the file with a line end placed before it,
    // and the file again ends without one.
    ASSERT_TRUE(ini.WriteInteger("Settings", "stopbits", 2));
    EXPECT_EQ(Get(), "[Settings]\nbaud=1200\nstopbits=2");
}

// A file of an older install (Windows-1252): its values read as their
// letters, in both programs, and a write puts the whole file out in UTF-8,
// so the lines the write keeps read the same afterwards.
TEST_F(IniFileTest, AFileThatIsNotUtf8IsReadAsWindows1252AndWrittenBackWhole) {
    // These bytes are not valid UTF-8, so they are read as Windows-1252, and the reads below give
    // the intended letters.
    Put("; Einstellungen f\xFCr das Studio\r\n[Settings]\r\nGreeting=Gr\xFC\xDF" "e\r\nAuthPassword=p\xE4ss\r\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadString("Settings", "Greeting", L""), L"Gr\u00fc\u00dfe");
    EXPECT_EQ(ini.ReadString("Settings", "AuthPassword", L""), L"p\u00e4ss");
    ASSERT_TRUE(ini.WriteString("Settings", "Address", L"gym.example"));
    // The write re-encodes every line in UTF-8, including the untouched comment and values, and
    // keeps CR LF.
    EXPECT_EQ(Get(), "; Einstellungen f\xC3\xBCr das Studio\r\n[Settings]\r\nGreeting=Gr\xC3\xBC\xC3\x9F"
                     "e\r\nAuthPassword=p\xC3\xA4ss\r\nAddress=gym.example\r\n");
    // The password read after the write, now from UTF-8 bytes, is the same text as before it.
    EXPECT_EQ(ini.ReadString("Settings", "AuthPassword", L""), L"p\u00e4ss");
}

// U+FFFD stands for a character that could not be read: writing it back
// would lose that character for good.
TEST_F(IniFileTest, AReplacementCharacterIsNeverWritten) {
    Put("[Settings]\nAuthPassword=old\n");
    IniFile ini(path_);
    // Greeting is harmless, yet the whole batch is refused because AuthPassword holds U+FFFD, and
    // the file is left as it was.
    EXPECT_FALSE(ini.WriteValues("Settings", IniValues().String("Greeting", L"Hi").String("AuthPassword", L"p\uFFFDss")));
    EXPECT_EQ(Get(), "[Settings]\nAuthPassword=old\n");
}

namespace {

// The bytes of a UTF-8 text in UTF-16 with its BOM, in either byte order.
std::string Utf16File(const std::string& utf8, bool bigEndian) {
    // Prefixes the byte order mark for the chosen order (FE FF for big-endian, FF FE for
    // little-endian) to the UTF-16 bytes made by Text.h.
    return (bigEndian ? "\xFE\xFF" : "\xFF\xFE") + WideToUtf16(Utf8ToWide(utf8), bigEndian);
}

}  // namespace

// A file saved as "Unicode" by a Windows editor reads as its text, in either
// byte order and with either line end, and a write keeps the encoding, the
// byte order and the line ends.
TEST_F(IniFileTest, AUtf16FileIsReadAsTextAndWrittenBackInUtf16) {
    struct Case {
        const char* what;
        bool bigEndian;
        const char* newline;
    };
    const Case cases[] = {
        {"little-endian, CRLF (Notepad's Unicode)", false, "\r\n"},
        {"big-endian, CRLF", true, "\r\n"},
        {"little-endian, LF", false, "\n"},
        {"big-endian, LF", true, "\n"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case description to every failure inside this loop iteration.
        SCOPED_TRACE(c.what);
        const std::string nl = c.newline;
        // The greeting ends in a character outside the Basic Multilingual Plane, so it is stored
        // as a surrogate pair. This checks that pairs are both decoded and re-encoded.
        Put(Utf16File("; Studio f\xC3\xBCr alle" + nl + "[Settings]" + nl + "Address=gym.example.com" + nl +
                          "Greeting=Gr\xC3\xBC\xC3\x9F Gott \xF0\x9F\x98\x80" + nl + "baud=9600" + nl,
                      c.bigEndian));
        IniFile ini(path_);
        EXPECT_EQ(ini.ReadString("Settings", "Address", L""), L"gym.example.com");
        EXPECT_EQ(ini.ReadString("Settings", "Greeting", L""), L"Gr\u00fc\u00df Gott \U0001F600");
        EXPECT_EQ(ini.ReadInteger("Settings", "baud", 0), 9600);
        ASSERT_TRUE(ini.WriteValues("Settings", IniValues().String("Address", L"other.example").Integer("baud", 1200)));
        // The expected file uses the same byte order and line end as the input, with only Address
        // and baud changed in their lines.
        EXPECT_EQ(Get(), Utf16File("; Studio f\xC3\xBCr alle" + nl + "[Settings]" + nl + "Address=other.example" + nl +
                                       "Greeting=Gr\xC3\xBC\xC3\x9F Gott \xF0\x9F\x98\x80" + nl + "baud=1200" + nl,
                                   c.bigEndian));
    }
}

// A UTF-16 file with bytes that are no character still reads, but a write
// would put the replacement mark over them for good: nothing is written.
TEST_F(IniFileTest, AUtf16FileWithBrokenUnitsIsReadButNotWritten) {
    // lone_surrogate appends the unit 0xD800 in little-endian byte order (00 D8) with no low
    // surrogate after it, then a little-endian LF. odd_byte leaves one byte beyond the last whole
    // unit.
    const std::string lone_surrogate =
        Utf16File("[Settings]\nA=", false) + std::string("\x00\xD8", 2) + std::string("\n\0", 2);
    const std::string odd_byte = Utf16File("[Settings]\nA=1\n", false) + "x";
    for (const std::string& bytes : {lone_surrogate, odd_byte}) {
        Put(bytes);
        IniFile ini(path_);
        // Both files still parse far enough to list key A.
        EXPECT_EQ(ini.ReadSectionKeys("Settings"), std::vector<std::string>{"A"});
        // The write is refused, and the file keeps its exact bytes.
        EXPECT_FALSE(ini.WriteString("Settings", "B", L"2"));
        EXPECT_EQ(Get(), bytes);
    }
}

// One pair of matching quotes around a value is dropped on reading, as
// Windows' profile reader does; nothing else about quotes changes.
TEST_F(IniFileTest, OnePairOfMatchingQuotesIsDropped) {
    struct Case {
        const char* line;
        const wchar_t* expected;
    };
    // Blanks are trimmed first, and then exactly one outer pair of equal quotes is removed, so
    // blanks inside the quotes survive. A lone quote, mixed quote kinds, a quote at one end only,
    // a quote inside and backticks are all kept as they are.
    const Case cases[] = {
        {"V=\"S3cret!pw\"", L"S3cret!pw"},
        {"V='gym.example.com'", L"gym.example.com"},
        {"V=  \"blanks outside\"  ", L"blanks outside"},
        {"V=\"  blanks inside  \"", L"  blanks inside  "},
        {"V=\"\"", L""},
        {"V=''", L""},
        {"V=\"\"\"\"", L"\"\""},  // only the outer pair
        {"V=\"a\" \"b\"", L"a\" \"b"},
        {"V=\"", L"\""},          // one quote alone is no pair
        {"V='", L"'"},
        {"V=\"mixed'", L"\"mixed'"},
        {"V='mixed\"", L"'mixed\""},
        {"V=\"open", L"\"open"},
        {"V=close\"", L"close\""},
        {"V=in\"side", L"in\"side"},
        {"V=`back`", L"`back`"},
    };
    for (const Case& c : cases) {
        Put(std::string("[Settings]\n") + c.line + "\n");
        IniFile ini(path_);
        EXPECT_EQ(ini.ReadString("Settings", "V", L"default"), c.expected) << c.line;
    }
    // Quotes are removed before numbers are parsed, so "9600" reads as 9600 and '1' as true.
    Put("[Settings]\nbaud=\"9600\"\nSendLogs='1'\n");
    IniFile ini(path_);
    EXPECT_EQ(ini.ReadInteger("Settings", "baud", 0), 9600);
    EXPECT_TRUE(ini.ReadBool("Settings", "SendLogs", false));
}

// A value that begins and ends with the same quote is written inside one
// more pair, so it reads back as written; other values are written as they are.
TEST_F(IniFileTest, AWrittenValueReadsBackWhateverItsQuotes) {
    // Each value must read back as itself. Those that begin and end with the same quote kind are
    // wrapped in one more pair for the reader to strip. A single quote character alone is no pair
    // and is written plain.
    const wchar_t* values[] = {L"\"quoted\"", L"'single'", L"\"\"", L"\"", L"'open", L"in\"side", L"plain"};
    for (const wchar_t* value : values) {
        Put("[Settings]\n");
        IniFile ini(path_);
        ASSERT_TRUE(ini.WriteString("Settings", "V", value));
        EXPECT_EQ(ini.ReadString("Settings", "V", L"default"), value) << Get();
    }
    Put("[Settings]\n");
    IniFile ini(path_);
    ASSERT_TRUE(ini.WriteString("Settings", "V", L"'single'"));
    // The written line shows the added pair: 'single' is wrapped in double quotes.
    EXPECT_EQ(Get(), "[Settings]\nV=\"'single'\"\n");
}

// Files as this program and its users have always written them read exactly
// as before: what changed for UTF-16 files and quote pairs leaves every
// other byte alone.
TEST_F(IniFileTest, WellFormedFilesReadAsBefore) {
    struct Case {
        const char* what;
        std::string file;
        const wchar_t* expected;  // [Settings] V
    };
    // Only a BOM at the very start selects UTF-16. UTF-8 bytes FF FE inside a value do not, and
    // neither does a lone leading FF, which instead makes the first line an unknown header, so V
    // is not found.
    const Case cases[] = {
        {"plain", "[Settings]\nV=abc\n", L"abc"},
        {"CRLF and UTF-8 BOM", "\xEF\xBB\xBF[Settings]\r\nV=abc\r\n", L"abc"},
        {"Windows-1252", "[Settings]\r\nV=p\xE4ss\r\n", L"p\u00e4ss"},
        {"UTF-8 letters", "[Settings]\nV=J\xC3\xBCrgen\n", L"J\u00fcrgen"},
        {"blanks and tabs around", "[Settings]\nV = \t abc \t\n", L"abc"},
        {"empty", "[Settings]\nV=\n", L""},
        {"equals inside", "[Settings]\nV=a=b\n", L"a=b"},
        {"quote inside", "[Settings]\nV=pa\"ss'word\n", L"pa\"ss'word"},
        {"quote at one end", "[Settings]\nV=\"abc\n", L"\"abc"},
        {"semicolon inside", "[Settings]\nV=a;b\n", L"a;b"},
        {"no final line end", "[Settings]\nV=abc", L"abc"},
        {"bytes FF FE inside", "[Settings]\nV=\xC3\xBF\xC3\xBE\n", L"\u00ff\u00fe"},
        {"Windows-1252 starting with ÿ", "\xFF[Settings]\nV=1\n", L"default"},
        {"missing", "[Settings]\nW=1\n", L"default"},
    };
    for (const Case& c : cases) {
        Put(c.file);
        IniFile ini(path_);
        EXPECT_EQ(ini.ReadString("Settings", "V", L"default"), c.expected) << c.what;
        // Reading alone must never change the file's bytes.
        EXPECT_EQ(Get(), c.file) << c.what << ": reading changed the file";
    }
}

TEST_F(IniFileTest, SectionKeysAndSectionNames) {
    Put("; c\n[Other]\nX=1\n [ settings ] \nAdress=a\n;Address=commented\nno equals sign\n  Baud = 2\n"
        "[Settings]\nLate=1\n");
    IniFile ini(path_);
    // Keys of the first matching section only, in file order, with blanks trimmed. Comment lines
    // and lines without '=' are skipped.
    EXPECT_EQ(ini.ReadSectionKeys("Settings"), (std::vector<std::string>{"Adress", "Baud"}));
    // An absent section gives nullopt, while an empty section gives an empty vector.
    EXPECT_EQ(ini.ReadSectionKeys("Missing"), std::nullopt);
    // Section names come as written, trimmed, one per header, including two that differ only in
    // case.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Other", "settings", "Settings"}));
    // The same object sees the rewritten file and then its removal, so each call reflects the file
    // as it is at that moment.
    Put("[Settings]\n");
    EXPECT_EQ(ini.ReadSectionKeys("Settings"), std::vector<std::string>{});
    fs::remove(path_);
    EXPECT_EQ(ini.ReadSectionKeys("Settings"), std::nullopt);
    EXPECT_TRUE(ini.ReadSections().empty());
}
