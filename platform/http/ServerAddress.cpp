// The one rule for a server address (see the header).
#include "platform/http/ServerAddress.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/text/Text.h"

namespace {

constexpr std::size_t kLongestName = 253;
constexpr std::size_t kLongestLabel = 63;
constexpr std::size_t kLongestPort = 5;
constexpr long kHighestPort = 65535;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Blanks, invisible and direction marks, and the replacement character: none
// belongs in a name, and none can be seen where the address is shown. The
// conversion would drop some of them or turn them into blanks.
bool IsInvisibleOrBlank(wchar_t c) {
    return c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0x00AD || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
           c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFD);
}

bool IsLabelCharacter(char c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The host as libcurl resolves it: an ASCII name as it stands, any other
// converted as libcurl converts it (non-transitional processing of the
// normalised name, transitional where that is disallowed). Nothing where the
// conversion fails: libcurl then fails every exchange.
std::optional<std::string> LookupForm(std::string_view host) {
    if (IsAscii(host)) return std::string(host);
    const std::string input(host);
    char* converted = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), reinterpret_cast<uint8_t**>(&converted),
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc == IDN2_DISALLOWED) {
        std::free(converted);
        converted = nullptr;
        rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), reinterpret_cast<uint8_t**>(&converted),
                            IDN2_TRANSITIONAL);
    }
    const std::unique_ptr<char, decltype(&std::free)> owned(converted, &std::free);
    if (rc != IDN2_OK || converted == nullptr) return std::nullopt;
    return std::string(converted);
}

// What libcurl would read as a part of an IPv4 address: a decimal, octal or
// hexadecimal number.
bool IsNumberPart(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (const char c : label.substr(2)) {
            if (!IsAsciiHexDigit(c)) return false;
        }
        return true;
    }
    if (label.empty()) return false;
    for (const char c : label) {
        if (!IsAsciiDigit(c)) return false;
    }
    return true;
}

bool IsIpv4Address(std::string_view host) {
    const std::string text(host);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6Address(std::string_view inside) {
    const std::string text(inside);
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// `host` is ASCII: a name of labels, or an IPv4 address where the last label
// is a number.
bool IsHostName(const std::string_view whole) {
    std::string_view host = whole;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > kLongestName) return false;
    std::string_view last;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') continue;
        const std::string_view label = host.substr(start, i - start);
        if (label.empty() || label.size() > kLongestLabel || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!IsLabelCharacter(c)) return false;
        }
        last = label;
        start = i + 1;
    }
    // The last label tells a number from a name, as libcurl tells them; an
    // address has no trailing dot.
    return !IsNumberPart(last) || IsIpv4Address(whole);
}

bool IsPort(std::string_view digits) {
    if (digits.empty() || digits.size() > kLongestPort) return false;
    long port = 0;
    for (const char c : digits) {
        if (!IsAsciiDigit(c)) return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= kHighestPort;
}

}  // namespace

std::optional<std::string> ServerAddressToReach(std::string_view address) {
    if (address.empty() || !IsValidUtf8(address)) return std::nullopt;
    for (const wchar_t c : Utf8ToWide(address)) {
        if (IsInvisibleOrBlank(c)) return std::nullopt;
    }
    // The URL's own characters are ASCII, so the host ends where libcurl's
    // URL parser ends it: at an ASCII ']' or ':'.
    std::string_view host = address;
    std::string_view rest;
    std::string reached;
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !IsIpv6Address(host.substr(1, close - 1))) return std::nullopt;
        reached = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else {
        const std::size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            rest = host.substr(colon);
            host = host.substr(0, colon);
        }
        std::optional<std::string> resolved = LookupForm(host);
        if (!resolved || !IsHostName(*resolved)) return std::nullopt;
        reached = std::move(*resolved);
    }
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
    return reached + std::string(rest);
}

bool IsServerAddress(std::string_view address) { return ServerAddressToReach(address).has_value(); }
