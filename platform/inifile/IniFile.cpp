// INI files with Windows profile semantics (see IniFile.h).
#include "platform/inifile/IniFile.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

enum class Encoding { Utf8, Utf16Le, Utf16Be };

struct FileText {
    bool exists = false;
    Encoding encoding = Encoding::Utf8;
    // A UTF-16 file with a lone surrogate or an odd byte: written back, the
    // mark of what could not be read would replace it for good.
    bool unreadable_parts = false;
    std::string bom;
    std::vector<std::string> lines;  // without their line ends
    std::string newline = "\n";
    bool ends_with_newline = true;
};

// Reads the whole file as bytes, drops its byte order mark, turns the text into UTF-8 and splits
// it into lines. Nothing comes back only when the file exists but cannot be read; a missing file
// gives a FileText with exists false and no lines.
std::optional<FileText> Load(const std::filesystem::path& path) {
    FileText file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is kept before the exists call, which could overwrite it.
        const int error = errno;
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            LogWarning("cannot read " + path.string() + ": " + SystemErrorText(error));
            return std::nullopt;
        }
        return file;  // a missing file is an empty one
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (in.bad()) {
        LogWarning("cannot read " + path.string());
        return std::nullopt;
    }
    file.exists = true;
    // A file shorter than the mark compares unequal here, so a one- or two-byte file is never
    // taken for a marked one.
    if (text.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) {
        file.bom = kUtf8Bom;
        text.erase(0, kUtf8Bom.size());
        text = WideToUtf8(FileTextToWide(text));
    } else if (text.compare(0, 2, kUtf16LeBom) == 0 || text.compare(0, 2, kUtf16BeBom) == 0) {
        // "Unicode" as Windows editors save it: UTF-16 behind its BOM.
        const bool big_endian = text.compare(0, 2, kUtf16BeBom) == 0;
        file.encoding = big_endian ? Encoding::Utf16Be : Encoding::Utf16Le;
        // The two mark bytes are kept so that a write puts the same byte order back in front.
        file.bom = text.substr(0, 2);
        bool clean = true;
        text = WideToUtf8(Utf16ToWide(std::string_view(text).substr(2), big_endian, clean));
        file.unreadable_parts = !clean;
    } else {
        // A file an older install wrote in its 8-bit code page is read as
        // that, and a write puts the whole file out in UTF-8.
        text = WideToUtf8(FileTextToWide(text));
    }
    // One CRLF anywhere makes every line end in CRLF when the file is written back.
    if (text.find("\r\n") != std::string::npos) file.newline = "\r\n";
    // "a=1\nb=2" gives false, so a write adds no line end after "b=2"; an empty text counts as
    // ending with one.
    file.ends_with_newline = text.empty() || text.back() == '\n';
    std::size_t start = 0;
    // "a\r\n\r\nb\n" gives the lines "a", "" and "b": the final '\n' adds no empty last line, and
    // each '\r' before a '\n' is dropped.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        file.lines.push_back(std::move(line));
        start = end + 1;
    }
    return file;
}

// "[name]" -> name (trimmed); nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    // "[ Main ] ; x" gives "Main", and text after the first ']' is ignored. "[Main" has no ']' and
    // is no header; "[]" is a header with an empty name.
    line = TrimBlanks(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return TrimBlanks(line.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
    line = TrimBlanks(line);
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// "key = value" -> key and value (trimmed); nullopt for any other line.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
    // Comment lines are ruled out first, so "; a=b" holds no key. Only the first '=' splits:
    // "k=a=b" is key "k" with value "a=b".
    if (IsComment(line)) return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::make_pair(TrimBlanks(line.substr(0, eq)), TrimBlanks(line.substr(eq + 1)));
}

struct Location {
    std::optional<std::size_t> section_line;  // the header of the first matching section
    std::optional<std::size_t> key_line;      // the first matching key in it
    // Starts at the header itself, so an empty section gets new keys right after its header.
    std::size_t last_entry = 0;               // last non-blank line of the section
};

// Looks only in the first section whose name matches without regard to ASCII case; a later section
// of the same name is never searched. Lines before any header are skipped. After the key is found
// the scan goes on to the next header, so that last_entry is the section's last non-blank line.
Location Find(const FileText& file, std::string_view section, std::string_view key) {
    Location where;
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        const auto name = SectionName(file.lines[i]);
        if (name) {
            if (where.section_line) break;  // the matching section has ended
            if (EqualsIgnoreCaseAscii(*name, section)) {
                where.section_line = i;
                where.last_entry = i;
            }
            continue;
        }
        if (!where.section_line) continue;
        if (!TrimBlanks(std::string_view(file.lines[i])).empty()) where.last_entry = i;
        if (where.key_line) continue;
        const auto entry = KeyValue(file.lines[i]);
        // Only the first matching key counts; a later duplicate in the section is never read or
        // replaced.
        if (entry && EqualsIgnoreCaseAscii(entry->first, key)) where.key_line = i;
    }
    return where;
}

// Windows' profile reader drops one pair of matching quotes around a value.
bool IsQuotedValue(std::string_view value) {
    // "\"x\"" and "'x'" are quoted; "'x\"" and a lone quote are not.
    return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
}

// Every read loads and parses the file again. Nothing comes back for a missing file, section or
// key; a key with an empty value gives "".
std::optional<std::string> ReadRaw(const std::filesystem::path& path, std::string_view section, std::string_view key) {
    const auto file = Load(path);
    if (!file || !file->exists) return std::nullopt;
    const Location where = Find(*file, section, key);
    if (!where.key_line) return std::nullopt;
    // KeyValue cannot fail here: Find matched this line through it.
    std::string_view value = KeyValue(file->lines[*where.key_line])->second;
    if (IsQuotedValue(value)) value = value.substr(1, value.size() - 2);
    return std::string(value);
}

bool WriteAll(const std::filesystem::path& path, const std::string& content) {
    std::string why;
    // The reason ReplaceFileWhole gives is logged with the path.
    if (ReplaceFileWhole(path, content, why)) return true;
    LogWarning("cannot write " + path.string() + ": " + why);
    return false;
}

// Puts key=value in place: the key's line replaced, else added at the end of
// its section, else the section added at the end of the file.
void SetValue(FileText& file, std::string_view section, const std::string& key, const std::string& value) {
    // A value that reading would strip of its quotes keeps them inside one
    // more pair, so it reads back as it was written.
    const std::string line = key + "=" + (IsQuotedValue(value) ? "\"" + value + "\"" : value);
    // The key is matched without regard to ASCII case, and its line is rewritten with the key as
    // the caller spells it.
    const Location where = Find(file, section, key);
    if (where.key_line) {
        file.lines[*where.key_line] = line;
    } else if (where.section_line) {
        file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(where.last_entry + 1), line);
    } else {
        file.lines.push_back("[" + std::string(section) + "]");
        file.lines.push_back(line);
        // A file that did not end in a line end still gets one between its old last line and the
        // new header, since only the last line can go without.
        file.ends_with_newline = true;
    }
}

bool WriteRaw(const std::filesystem::path& path, std::string_view section,
              const std::vector<std::pair<std::string, std::string>>& values) {
    // Every value is checked before the file is touched, so one bad value means none of the batch
    // is written.
    for (const auto& [key, value] : values) {
        // A line break in a value would end its line and be read back as a separate line.
        if (HoldsControlCharacter(Utf8ToWide(value))) {
            LogWarning("not written to " + path.string() + ": the value of " + key +
                       " holds a line break or another control character");
            return false;
        }
        if (HoldsReplacementCharacter(Utf8ToWide(value))) {
            LogWarning("not written to " + path.string() + ": the value of " + key +
                       " holds U+FFFD, the mark of a character that could not be read");
            return false;
        }
    }
    auto file = Load(path);
    if (!file) return false;
    // Writing would put the conversion's marks into the file in place of the bytes that could not
    // be read.
    if (file->unreadable_parts) {
        LogWarning("not written to " + path.string() +
                   ": the file is UTF-16 with bytes that are no character (a lone surrogate or an odd last byte); "
                   "save it again in an editor first");
        return false;
    }
    // The values are applied in order, so the same key given twice in one batch ends with the
    // later value.
    for (const auto& [key, value] : values) SetValue(*file, section, key, value);
    std::string content;
    for (std::size_t i = 0; i < file->lines.size(); ++i) {
        content += file->lines[i];
        if (i + 1 < file->lines.size() || file->ends_with_newline) content += file->newline;
    }
    // The file keeps its encoding: a UTF-16 file stays UTF-16 in its byte order.
    if (file->encoding != Encoding::Utf8) {
        content = WideToUtf16(Utf8ToWide(content), file->encoding == Encoding::Utf16Be);
    }
    return WriteAll(path, file->bom + content);
}

}  // namespace

// "0x" with one to eight hex digits is read as 32 bits and wrapped into an int: "0xFFFFFFFF" gives
// -1 (C++20 defines this conversion as modular). A ninth digit or a non-hex character fails, and
// "0x" alone goes to the decimal reader.
bool ParseIniInteger(std::wstring_view text, int& value) {
    text = TrimBlanks(text);
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        const std::wstring_view digits = text.substr(2);
        constexpr std::size_t kMaxHexDigits = 8;
        if (digits.size() > kMaxHexDigits) return false;
        std::uint32_t result = 0;
        for (wchar_t c : digits) {
            int digit = 0;
            if (c >= L'0' && c <= L'9') digit = c - L'0';
            else if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
            else if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
            else return false;
            result = result * 16 + static_cast<std::uint32_t>(digit);
        }
        value = static_cast<int>(result);
        return true;
    }
    return TryStrToInt(text, value);
}

bool HoldsControlCharacter(std::wstring_view text) {
    for (const wchar_t c : text) {
        // C0 controls (tab included), DEL and the C1 range.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool HoldsReplacementCharacter(std::wstring_view text) { return text.find(L'\uFFFD') != std::wstring_view::npos; }

// Each builder call appends one pair in call order and returns the builder, so calls chain.
IniValues& IniValues::String(std::string_view key, std::wstring_view value) {
    values_.emplace_back(std::string(key), WideToUtf8(value));
    return *this;
}

IniValues& IniValues::Integer(std::string_view key, int value) {
    values_.emplace_back(std::string(key), IntToStr(value));
    return *this;
}

IniValues& IniValues::Bool(std::string_view key, bool value) {
    // Written as "1" or "0", which ReadBool reads back through ReadInteger.
    values_.emplace_back(std::string(key), value ? "1" : "0");
    return *this;
}

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) {}

std::wstring IniFile::ReadString(std::string_view section, std::string_view key,
                                 std::wstring_view default_value) const {
    // The default is returned only when there is no file, section or key; a key with an empty
    // value gives an empty string.
    const auto raw = ReadRaw(path_, section, key);
    return raw ? Utf8ToWide(*raw) : std::wstring(default_value);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int default_value) const {
    const auto raw = ReadRaw(path_, section, key);
    int value = default_value;
    // A value that does not parse, such as "yes", gives the default as well.
    if (raw && ParseIniInteger(Utf8ToWide(*raw), value)) return value;
    return default_value;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
    // Any non-zero integer reads as true, so "2" and "0x10" are true.
    return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
    // True for a key with an empty value too.
    return ReadRaw(path_, section, key).has_value();
}

// Nothing for a missing file or section; an empty list for a section without keys. Only the first
// section of that name is listed, duplicate keys included, in file order.
std::optional<std::vector<std::string>> IniFile::ReadSectionKeys(std::string_view section) const {
    const auto file = Load(path_);
    if (!file || !file->exists) return std::nullopt;
    std::optional<std::vector<std::string>> keys;
    for (const std::string& line : file->lines) {
        if (const auto name = SectionName(line)) {
            if (keys) break;
            if (EqualsIgnoreCaseAscii(*name, section)) keys.emplace();
            continue;
        }
        if (!keys) continue;
        if (const auto entry = KeyValue(line)) keys->emplace_back(entry->first);
    }
    return keys;
}

// Every header in file order, duplicates included; an unreadable or missing file gives an empty
// list.
std::vector<std::string> IniFile::ReadSections() const {
    std::vector<std::string> names;
    const auto file = Load(path_);
    if (!file) return names;
    for (const std::string& line : file->lines) {
        if (const auto name = SectionName(line)) names.emplace_back(*name);
    }
    return names;
}

// Each single write loads and rewrites the whole file; WriteValues puts several keys in with one
// rewrite.
bool IniFile::WriteString(std::string_view section, std::string_view key, std::wstring_view value) {
    return WriteValues(section, IniValues().String(key, value));
}

bool IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    return WriteValues(section, IniValues().Integer(key, value));
}

bool IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    return WriteValues(section, IniValues().Bool(key, value));
}

bool IniFile::WriteValues(std::string_view section, const IniValues& values) {
    return WriteRaw(path_, section, values.values_);
}
