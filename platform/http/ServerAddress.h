// What a server address setting may hold, as the HTTPS link will use it:
// "https://" + address + "/" + path. One rule for the Settings page's Save
// and for the link, so that an address the page saved is one the link takes
// and reaches by name or number, and one the link refuses is never saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A host, then optionally ":port" (1-65535). A host with characters beyond
// ASCII is an international name: it is judged in the ASCII form libcurl
// converts it to before it connects (the same conversion, through libidn2),
// since that form is what gets resolved; full-width digits, stops, slashes,
// at signs and colons become ASCII ones there. The host, in that form:
// - an IPv4 address in four decimal parts ("192.168.1.20"). A name whose last
//   label is a number is an address or nothing: libcurl reads shorthand and
//   leading-zero parts as inet_aton does ("10.1" is 10.0.0.1, "010" is 8),
//   so such a name would reach another machine than the one it seems to say;
// - an IPv6 address in brackets ("[fe80::1]");
// - a host name: labels of 1 to 63 octets between single dots, at most 253
//   in all, one trailing dot allowed ("server.example.com."); a label holds
//   letters, digits, '-' (not at either end) and '_', never a blank, a
//   control character or a character of the URL's shape.
// Text with a blank, an invisible character or a control character is
// refused before any conversion: none can be seen where the address is shown.
// `address` is UTF-8; text that is not valid UTF-8 is refused.
bool IsServerAddress(std::string_view address);

// The address as the link puts it in its URLs: the host in the ASCII form
// judged above (an international name converted here, so that what is
// reached does not depend on the conversion libcurl would make under the
// process's locale), the port as given. Nothing when IsServerAddress is false.
std::optional<std::string> ServerAddressToReach(std::string_view address);
