// Wide <-> UTF-8 conversion and number texts (see Text.h).
#include "platform/text/Text.h"

#include <charconv>
#include <cwctype>
#include <type_traits>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Surrogates (D800–DFFF) and anything above U+10FFFF are no scalar values, so they are written as
// U+FFFD.
bool IsScalarValue(char32_t cp) {
    return cp <= kMaxCodePoint && (cp < 0xD800 || cp > 0xDFFF);
}

// The byte count follows the range. For example, U+00E9 (< 0x800) gives 0xC0|(0xE9>>6)=0xC3 and
// then 0x80|0x29=0xA9, so the output is C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (!IsScalarValue(cp)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // cp is at most 0x10FFFF here, so cp>>18 is at most 4 and the lead byte is at most F4.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // wchar_t is signed on Linux: a negative value is no code point.
        auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
        AppendUtf8(out, cp);
    }
    return out;
}

namespace {

// `valid` turns false at the first byte that is no UTF-8.
std::wstring DecodeUtf8(std::string_view text, bool& valid) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            ++i;
            continue;
        }
        int need = 0;
        char32_t cp = 0;
        // Bounds of the second byte rule out overlong forms, surrogates and
        // values above U+10FFFF (Unicode table 3-7).
        unsigned char lo = 0x80, hi = 0xBF;
        // C0, C1, F5–FF and lone continuation bytes (80–BF) start no sequence and fall to the else
        // branch, each giving one U+FFFD.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            // After E0 a second byte below A0 would be overlong (< U+0800), and after ED one above
            // 9F would encode a surrogate.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            // After F0 a second byte below 90 would be overlong (< U+10000), and after F4 one
            // above 8F would exceed U+10FFFF.
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out += static_cast<wchar_t>(kReplacement);
            valid = false;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned char b = p[j];
            const unsigned char min = (k == 0) ? lo : 0x80;
            const unsigned char max = (k == 0) ? hi : 0xBF;
            if (b < min || b > max) {
                ok = false;
                break;
            }
            // Example: E2 82 AC gives cp=2, then (2<<6)|0x02=0x82, then (0x82<<6)|0x2C=0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            out += static_cast<wchar_t>(cp);
            i = j;
        } else {
            // One replacement for the maximal subpart read so far.
            out += static_cast<wchar_t>(kReplacement);
            valid = false;
            // The break comes before ++j, so j points at the offending byte (or n) and that byte
            // is read again as the start of the next sequence: E2 41 gives U+FFFD, then 'A'.
            i = j;
        }
    }
    return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    // The validity flag is discarded, so callers that must know whether the input was valid use
    // IsValidUtf8.
    bool valid = true;
    return DecodeUtf8(text, valid);
}

bool IsValidUtf8(std::string_view text) {
    bool valid = true;
    DecodeUtf8(text, valid);
    return valid;
}

std::wstring Windows1252ToWide(std::string_view text) {
    // 0x80-0x9F; the undefined 0x81, 0x8D, 0x8F, 0x90, 0x9D keep their number.
    static constexpr char16_t kHighControls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::wstring out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // 00–7F and A0–FF keep their code point; only 80–9F go through the table, indexed by
        // b-0x80.
        out += (b >= 0x80 && b <= 0x9F) ? static_cast<wchar_t>(kHighControls[b - 0x80]) : static_cast<wchar_t>(b);
    }
    return out;
}

std::wstring FileTextToWide(std::string_view text) {
    // Valid UTF-8 is decoded twice, once to check it and once to convert it.
    return IsValidUtf8(text) ? Utf8ToWide(text) : Windows1252ToWide(text);
}

std::wstring Utf16ToWide(std::string_view bytes, bool bigEndian, bool& clean) {
    // An odd byte count marks the input unclean from the start.
    clean = bytes.size() % 2 == 0;
    std::wstring out;
    out.reserve(bytes.size() / 2 + 1);
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    // end drops a trailing odd byte, so unit(i) never reads past the buffer.
    const std::size_t end = bytes.size() - bytes.size() % 2;
    for (std::size_t i = 0; i < end; i += 2) {
        const char32_t u = unit(i);
        // i+2 < end makes sure a low unit exists. Example: D83D DE00 gives 0x10000 + (0x3D<<10) +
        // 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < end) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                i += 2;
                continue;
            }
        }
        // A high surrogate without a following low one, or a lone low surrogate, becomes U+FFFD;
        // the unit after an unpaired high one is decoded on its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
            clean = false;
            out.push_back(L'\uFFFD');
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    // The odd last byte gets one U+FFFD; clean was already set false at the start.
    if (end != bytes.size()) out.push_back(L'\uFFFD');
    return out;
}

std::string WideToUtf16(std::wstring_view text, bool bigEndian) {
    std::string out;
    out.reserve(text.size() * 2);
    const auto put = [&](char32_t u) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    };
    for (const wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        // A negative wchar_t converts to a value above 0x10FFFF and is replaced like a surrogate.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        if (c >= 0x10000) {
            // Example: U+1F600 minus 0x10000 is 0xF600, so the units are D800+0x3D=D83D and
            // DC00+0x200=DE00.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

std::string IntToStr(long long value) { return std::to_string(value); }

std::wstring IntToWStr(long long value) { return std::to_wstring(value); }

bool TryStrToInt(std::string_view text, int& value) {
    // from_chars takes no '+', so it is stripped here; without the '-' check, "+-5" would parse as
    // -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') return false;
    }
    int parsed = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed, 10);
    // Empty text, a leading blank (invalid_argument), a value outside int (result_out_of_range)
    // and trailing characters such as "12a" are all refused.
    if (text.empty() || ec != std::errc() || ptr != end) return false;
    value = parsed;
    return true;
}

bool TryStrToInt(std::wstring_view text, int& value) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        // Any non-ASCII character refuses the whole text, so only ASCII digits and signs reach the
        // narrow parse.
        if (c < 0 || c > 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    return TryStrToInt(std::string_view(narrow), value);
}

std::string ControlsMasked(std::string text) {
    for (char& c : text) {
        // DEL counts as a control too; bytes from 0x80 up are kept, so UTF-8 text survives.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// Only space and tab are removed; line ends stay.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A–Z are folded; other bytes, including UTF-8, must match exactly.
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::towlower follows the current LC_CTYPE locale, so which non-ASCII letters match
        // depends on it.
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}
