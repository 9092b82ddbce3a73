// The one rule for a server address (see the header).
#include "platform/http/ServerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace {

constexpr std::size_t kLongestName = 253;
constexpr std::size_t kLongestLabel = 63;
constexpr std::size_t kLongestPort = 5;
constexpr long kHighestPort = 65535;

bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsAsciiHexDigit(wchar_t c) {
    return IsAsciiDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Full stops an international name may be typed with; they part labels as
// '.' does.
bool IsLabelSeparator(wchar_t c) { return c == L'.' || c == L'\u3002' || c == L'\uFF0E' || c == L'\uFF61'; }

// Blanks, invisible and direction marks, and the replacement character: none
// belongs in a name, and none can be seen where the address is shown.
bool IsInvisibleOrBlank(wchar_t c) {
    return (c >= 0x80 && c <= 0xA0) || c == 0x00AD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFD);
}

bool IsLabelCharacter(wchar_t c) {
    if (c < 0x80) {
        return IsAsciiDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'-' || c == L'_';
    }
    return !IsInvisibleOrBlank(c);
}

// What libcurl would read as a part of an IPv4 address: a decimal, octal or
// hexadecimal number.
bool IsNumberPart(std::wstring_view label) {
    if (label.size() >= 2 && label[0] == L'0' && (label[1] == L'x' || label[1] == L'X')) {
        for (const wchar_t c : label.substr(2)) {
            if (!IsAsciiHexDigit(c)) return false;
        }
        return true;
    }
    if (label.empty()) return false;
    for (const wchar_t c : label) {
        if (!IsAsciiDigit(c)) return false;
    }
    return true;
}

bool IsIpv4Address(std::wstring_view host) {
    const std::string text = WideToUtf8(host);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6Address(std::wstring_view inside) {
    const std::string text = WideToUtf8(inside);
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool IsHostName(std::wstring_view host) {
    if (!host.empty() && IsLabelSeparator(host.back())) host.remove_suffix(1);
    if (host.empty() || host.size() > kLongestName) return false;
    std::vector<std::wstring_view> labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || IsLabelSeparator(host[i])) {
            labels.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    for (const std::wstring_view label : labels) {
        if (label.empty() || label.size() > kLongestLabel || label.front() == L'-' || label.back() == L'-') {
            return false;
        }
        for (const wchar_t c : label) {
            if (!IsLabelCharacter(c)) return false;
        }
    }
    return true;
}

bool IsPort(std::wstring_view digits) {
    if (digits.empty() || digits.size() > kLongestPort) return false;
    long port = 0;
    for (const wchar_t c : digits) {
        if (!IsAsciiDigit(c)) return false;
        port = port * 10 + (c - L'0');
    }
    return port >= 1 && port <= kHighestPort;
}

}  // namespace

bool IsServerAddress(std::string_view address) {
    if (address.empty() || !IsValidUtf8(address)) return false;
    const std::wstring text = Utf8ToWide(address);
    std::wstring_view host = text;
    std::wstring_view rest;
    if (host.front() == L'[') {
        const std::size_t close = host.find(L']');
        if (close == std::wstring_view::npos || !IsIpv6Address(host.substr(1, close - 1))) return false;
        rest = host.substr(close + 1);
    } else {
        const std::size_t colon = host.find(L':');
        if (colon != std::wstring_view::npos) {
            rest = host.substr(colon);
            host = host.substr(0, colon);
        }
        if (!IsHostName(host)) return false;
        // The last label tells a number from a name, as libcurl tells them.
        std::wstring_view name = host;
        if (IsLabelSeparator(name.back())) name.remove_suffix(1);
        std::size_t lastDot = std::wstring_view::npos;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (IsLabelSeparator(name[i])) lastDot = i;
        }
        const std::wstring_view last = lastDot == std::wstring_view::npos ? name : name.substr(lastDot + 1);
        if (IsNumberPart(last) && !IsIpv4Address(host)) return false;
    }
    if (rest.empty()) return true;
    return rest.front() == L':' && IsPort(rest.substr(1));
}
