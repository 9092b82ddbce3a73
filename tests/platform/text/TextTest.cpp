// Wide <-> UTF-8 conversion and the number texts.
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>

// Each case is converted both ways, so either function alone being wrong fails. Adjacent literals
// like "\xc3\x9f" "e" keep 'e' from being read as another hex digit. The embedded-zero strings are
// built with an explicit length so they are not cut at the NUL.
TEST(Text, RoundTripsEveryPlane) {
    struct Case {
        const char* what;
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", L"", ""},
        {"ascii", L"Hi Anna", "Hi Anna"},
        {"two-byte letters", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"greek", L"\u0391\u03b8\u03ae\u03bd\u03b1", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1"},
        {"chinese", L"\u4f60\u597d", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"outside the BMP", L"\U0001F600", "\xf0\x9f\x98\x80"},
        {"embedded zero", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.what;
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.what;
    }
}

// The counts show how replacement works. A sequence cut short by the end or by an ASCII byte gives
// one U+FFFD. Bytes that can never start a valid sequence each give their own: two for the
// overlong pair, three for the encoded surrogate, four above U+10FFFF.
TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        const char* what;
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"lone continuation byte", "a\x80" "b", L"a\uFFFDb"},
        {"truncated two-byte at end", "a\xc3", L"a\uFFFD"},
        {"truncated three-byte before ascii", "\xe4\xbd" "x", L"\uFFFDx"},
        {"overlong slash", "\xc0\xaf", L"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xff", L"\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.what;
}

// A surrogate, a value past U+10FFFF and a negative value each become the three-byte UTF-8 form of
// U+FFFD.
TEST(Text, WideCharactersThatAreNoCodePointBecomeReplacement) {
    std::wstring bad;
    bad += static_cast<wchar_t>(0xD800);
    bad += static_cast<wchar_t>(0x110000);
    bad += static_cast<wchar_t>(-1);
    EXPECT_EQ(WideToUtf8(bad), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// value starts at 99 so the loop can check that a failed parse leaves the output untouched.
// Parsing takes an optional sign and decimal digits only. Blanks, hex prefixes, a bare sign and
// values past the int range all fail.
TEST(Text, IntegerTexts) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
    EXPECT_EQ(IntToWStr(38400), L"38400");

    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case cases[] = {
        {"42", true, 42},     {"-7", true, -7},   {"+7", true, 7},
        {"2147483647", true, 2147483647},         {"2147483648", false, 0},
        {"", false, 0},       {" 4", false, 0},   {"4 ", false, 0},
        {"4x", false, 0},     {"0x10", false, 0}, {"+-1", false, 0},
        {"+", false, 0},
    };
    for (const auto& c : cases) {
        int value = 99;
        EXPECT_EQ(TryStrToInt(std::string_view(c.text), value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 99) << c.text;
    }
    int value = 0;
    EXPECT_TRUE(TryStrToInt(std::wstring_view(L"-12"), value));
    EXPECT_EQ(value, -12);
    // Only ASCII digits count, so a digit from another script is refused.
    EXPECT_FALSE(TryStrToInt(std::wstring_view(L"\u0661"), value));  // Arabic-Indic one
}

// TrimBlanks strips spaces and tabs from both ends, and an all-blank text becomes empty. Texts of
// different lengths never compare equal.
TEST(Text, TrimAndCaseInsensitiveCompare) {
    EXPECT_EQ(TrimBlanks(std::string_view(" \t a b \t")), "a b");
    EXPECT_EQ(TrimBlanks(std::wstring_view(L"  ")), L"");
    EXPECT_TRUE(EqualsIgnoreCaseAscii("Settings", "sETTINGS"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("baud", "baud2"));
    EXPECT_FALSE(EqualsIgnoreCaseAscii("\xc3\xbc", "\xc3\x9c"));  // only ASCII folds
    EXPECT_TRUE(EqualsIgnoreCase(L"KelvoQuintarService", L"kelvoquintarSERVICE"));
    EXPECT_FALSE(EqualsIgnoreCase(L"Kelvo", L"Kelvo2"));
    EXPECT_FALSE(EqualsIgnoreCase(L"Kelvo", L"Kelvp"));
}

// A file of an older install is Windows-1252: every byte is a character of
// its own, never U+FFFD; valid UTF-8 stays UTF-8.
TEST(Text, FileTextIsUtf8WhenValidElseWindows1252) {
    // The choice covers the whole text. If any byte breaks UTF-8, every byte is read as
    // Windows-1252. The last case shows this: the valid pair \xC3\xBC turns into two characters
    // because of the stray \xFC after it.
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    } const cases[] = {
        {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e", L"Gr\u00fc\u00dfe"},
        {"a U+FFFD written as UTF-8", "a\xEF\xBF\xBD", L"a\uFFFD"},
        {"Latin-1", "Gr\xFC\xDF" "e p\xE4ss", L"Gr\u00fc\u00dfe p\u00e4ss"},
        {"Windows-1252's own letters", "\x80 \x8A \x9F \x93x\x94", L"\u20AC \u0160 \u0178 \u201Cx\u201D"},
        {"undefined bytes keep their number", "\x81\x8D\x8F\x90\x9D", L"\u0081\u008D\u008F\u0090\u009D"},
        {"one stray byte makes the whole text 8-bit", "\xC3\xBC and \xFC", L"\u00C3\u00BC and \u00fc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTextToWide(c.bytes), c.text) << c.what;
        // U+FFFD may appear only where the expected text has one, so the 8-bit path never produces
        // it.
        EXPECT_EQ(FileTextToWide(c.bytes).find(L'\uFFFD') != std::wstring::npos,
                  c.text.find(L'\uFFFD') != std::wstring::npos)
            << c.what;
    }
    // A lead byte with no continuation makes a text invalid.
    EXPECT_TRUE(IsValidUtf8("Gr\xC3\xBC\xC3\x9F"));
    EXPECT_FALSE(IsValidUtf8("Gr\xFC\xDF"));
    EXPECT_FALSE(IsValidUtf8("\xC3"));
}

// UTF-16 in both byte orders, against the bytes a Windows editor writes.
TEST(Text, Utf16BothByteOrders) {
    struct Case {
        const char* what;
        std::string little;  // UTF-16LE bytes
        std::wstring text;
    };
    const Case cases[] = {
        {"ASCII", std::string("A\0=\0" "1\0", 6), L"A=1"},
        {"Latin-1 and beyond", std::string("\xFC\0\x1F\x20", 4), L"\u00fc\u201f"},
        {"outside the first plane", std::string("\x3D\xD8\x00\xDE", 4), L"\U0001F600"},
        {"empty", std::string(), L""},
    };
    // The big-endian bytes are the little-endian ones with each pair swapped, and every case is
    // checked in both orders and in both directions.
    for (const Case& c : cases) {
        std::string big = c.little;
        for (std::size_t i = 0; i + 1 < big.size(); i += 2) std::swap(big[i], big[i + 1]);
        // clean starts false, so only a call that sets it can pass.
        bool clean = false;
        EXPECT_EQ(Utf16ToWide(c.little, false, clean), c.text) << c.what;
        EXPECT_TRUE(clean) << c.what;
        EXPECT_EQ(Utf16ToWide(big, true, clean), c.text) << c.what;
        EXPECT_TRUE(clean) << c.what;
        EXPECT_EQ(WideToUtf16(c.text, false), c.little) << c.what;
        EXPECT_EQ(WideToUtf16(c.text, true), big) << c.what;
    }
    // What is no UTF-16 character becomes U+FFFD and is told.
    const std::pair<std::string, std::wstring> broken[] = {
        {std::string("\x3D\xD8" "A\0", 4), L"\uFFFDA"},  // a high surrogate without its low one
        {std::string("\x00\xDE", 2), L"\uFFFD"},         // a low surrogate alone
        {std::string("\x3D\xD8", 2), L"\uFFFD"},         // a high surrogate at the end
        {std::string("A\0B", 3), L"A\uFFFD"},            // an odd last byte
    };
    // Here clean starts true, so the call must clear it for each broken input.
    for (const auto& [bytes, text] : broken) {
        bool clean = true;
        EXPECT_EQ(Utf16ToWide(bytes, false, clean), text);
        EXPECT_FALSE(clean);
    }
    // A lone surrogate is written as U+FFFD, which is the bytes FD FF in little-endian order.
    EXPECT_EQ(WideToUtf16(std::wstring(1, static_cast<wchar_t>(0xD800)), false), std::string("\xFD\xFF", 2));
}
