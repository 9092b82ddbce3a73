// INI files with Windows profile semantics, as the settings file needs them.
//
// Every call opens the file, does its work and closes it again; nothing is
// cached, so a change by another writer is seen at the next read.
//   - Section and key names are found without regard to (ASCII) case; the
//     first matching section and, in it, the first matching key count.
//   - Blanks around names and values are stripped; a key present with an
//     empty value reads as the empty text. Lines starting with ';' or '#'
//     are comments.
//   - Integers: decimal with an optional sign; a value of at least three
//     characters beginning with "0x" or "0X" is hexadecimal (up to 8 digits,
//     "0xFFFFFFFF" is -1). Anything else, or a number outside the int range,
//     gives the default. Written in decimal.
//   - Booleans: an integer not 0 is true (a word such as "true" is no
//     integer and gives the default). Written as "1" or "0".
//   - A missing or unreadable file, section or key gives the default.
//   - Writing keeps every other line as it was, replaces the key's line or
//     adds it at the end of its section (the section at the end of the file),
//     and goes through a temporary file in the same folder that is renamed
//     over the old one, so a reader never sees half a file. The file keeps
//     its mode (and, where allowed, its owner and group); a new file gets
//     mode 0600, or 0660 in a group-writable folder (one shared with a
//     group). The folder is not created.
//   - A value in one pair of matching quotes ("..." or '...') is read
//     without them, as Windows' profile reader does: only the outermost pair,
//     only when the value begins and ends with the same quote, blanks inside
//     kept. A written value that begins and ends with the same quote goes
//     into one more pair of double quotes, so it reads back unchanged.
// Texts are UTF-8 in the file and wide in the program. A file that is not
// valid UTF-8 (written by an older install) is read as Windows-1252, and a
// write puts it out whole in UTF-8. A file with a UTF-16 BOM (either byte
// order, as Windows editors save "Unicode") is read as UTF-16 and written
// back in it; one holding bytes that are no UTF-16 character is not written.
// A value holding U+FFFD (the mark of a character that could not be read) is
// never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Values of one section that IniFile::WriteValues writes together, in order.
class IniValues {
public:
    IniValues& String(std::string_view key, std::wstring_view value);
    IniValues& Integer(std::string_view key, int value);
    IniValues& Bool(std::string_view key, bool value);

private:
    friend class IniFile;
    std::vector<std::pair<std::string, std::string>> values_;  // key, UTF-8 text
};

class IniFile {
public:
    explicit IniFile(std::filesystem::path path);

    const std::filesystem::path& FileName() const { return path_; }

    std::wstring ReadString(std::string_view section, std::string_view key, std::wstring_view default_value) const;
    int ReadInteger(std::string_view section, std::string_view key, int default_value) const;
    bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // The key names of the first matching section, in file order (comments
    // and lines without '=' left out); nullopt when the file has no such
    // section or cannot be read.
    std::optional<std::vector<std::string>> ReadSectionKeys(std::string_view section) const;
    // The names of all the file's sections, in file order.
    std::vector<std::string> ReadSections() const;

    // Each returns false, after a log line, when the file cannot be read or
    // written or the value holds a control character (a line break would add
    // lines to the file) or U+FFFD.
    bool WriteString(std::string_view section, std::string_view key, std::wstring_view value);
    bool WriteInteger(std::string_view section, std::string_view key, int value);
    bool WriteBool(std::string_view section, std::string_view key, bool value);
    // Writes all the values in one whole-file replace, so the file holds all
    // of them or none. False, after a log line, with nothing written, when
    // any value holds a control character or the file cannot be read or
    // written.
    bool WriteValues(std::string_view section, const IniValues& values);

private:
    std::filesystem::path path_;
};

// The integer reading rule on its own (decimal, or hexadecimal after "0x").
// Returns false on anything that is no such integer.
bool ParseIniInteger(std::wstring_view text, int& value);
// True when the text holds a character a value line cannot keep: a line
// break or any other control character (C0, DEL, C1).
bool HoldsControlCharacter(std::wstring_view text);
// True when the text holds U+FFFD, what a character that could not be read
// became: writing it back would replace the character for good.
bool HoldsReplacementCharacter(std::wstring_view text);
