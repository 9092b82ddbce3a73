// Text conversions in one place: wide text (std::wstring, one code point per
// wchar_t on Linux) <-> UTF-8, which is the "system code page" of the engine,
// and the small number <-> text helpers the engine needs.
//
// Conversions never throw on bad input: an invalid UTF-8 sequence becomes one
// U+FFFD per maximal invalid subpart (the WHATWG/Unicode practice), and a wide
// character that is no Unicode scalar value (a surrogate, or above U+10FFFF)
// becomes U+FFFD in the output.
#pragma once

#include <string>
#include <string_view>

// UTF-8 bytes of a wide text.
std::string WideToUtf8(std::wstring_view text);
// Wide text of UTF-8 bytes.
std::wstring Utf8ToWide(std::string_view text);

// True when the bytes are valid UTF-8 throughout.
bool IsValidUtf8(std::string_view text);
// Wide text of Windows-1252 bytes (the 8-bit code page of older installs);
// the five bytes the code page leaves undefined become the C1 controls of
// the same number, as Windows maps them.
std::wstring Windows1252ToWide(std::string_view text);
// Wide text of a file's bytes: UTF-8 when they are valid UTF-8 throughout,
// else Windows-1252 (a file written by an older install). Never gives U+FFFD
// for a byte of the file.
std::wstring FileTextToWide(std::string_view text);

// Wide text of UTF-16 bytes (no BOM) in the given byte order. A lone
// surrogate or an odd last byte becomes U+FFFD and sets `clean` false.
std::wstring Utf16ToWide(std::string_view bytes, bool bigEndian, bool& clean);
// UTF-16 bytes (no BOM) of a wide text in the given byte order; a character
// that is no Unicode scalar value becomes U+FFFD.
std::string WideToUtf16(std::wstring_view text, bool bigEndian);

// Decimal text of an integer ("-12").
std::string IntToStr(long long value);
std::wstring IntToWStr(long long value);

// Reads a whole text as a decimal int ("-12", "+7"); no blanks, no trailing
// characters, nothing outside the int range. Returns false and leaves `value`
// alone on anything else.
bool TryStrToInt(std::string_view text, int& value);
bool TryStrToInt(std::wstring_view text, int& value);

// Control characters as '?', so that text from outside (a typed address, a
// file's name or content) cannot break or forge a log line.
std::string ControlsMasked(std::string text);

// Blanks (space and tab) removed at both ends.
std::string_view TrimBlanks(std::string_view text);
std::wstring_view TrimBlanks(std::wstring_view text);

// ASCII-only case-insensitive comparison (INI section and key names).
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Case-insensitive comparison of wide names (service names), character by
// character with the C library's lower case.
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
