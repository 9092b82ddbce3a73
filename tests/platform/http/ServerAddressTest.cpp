// The one rule for a server address, shared by the Settings page's Save and
// the HTTPS link: every row says why the address is taken or refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http/ServerAddress.h"

namespace {

// One row of the acceptance table: the address as raw UTF-8 bytes, whether IsServerAddress must
// accept it, and the reason printed when the check disagrees.
struct AddressCase {
    const char* address;
    bool accepted;
    const char* why;
};

// Rows come in three groups: accepted forms, refused forms, and full-width forms that are judged
// after their conversion to ASCII. Adding a row is enough to add a case, because the first test
// walks every entry. Literals such as "gym\xC2\xA0" "example.com" are split in two because a hex
// escape keeps reading hex digits. Without the split, the 'e' of "example" would be taken into the
// escape.
const AddressCase kAddresses[] = {
    {"gym.example.com", true, "a host name"},
    {"gym.example.com:8443", true, "a host name and a port"},
    {"localhost", true, "a name of one label"},
    {"server.example.com.", true, "a fully qualified name ends with a dot"},
    {"server.example.com.:8443", true, "a trailing dot before the port"},
    {"fitness-m\xC3\xBCller.de", true, "an international name, which libcurl converts"},
    {"\xE3\x82\xB8\xE3\x83\xA0.example\xE3\x80\x82jp", true, "a label and an ideographic full stop"},
    {"GYM.Example.COM", true, "upper case letters"},
    {"my_gym.lan", true, "an underscore, as some local names have"},
    {"a-b.example", true, "a hyphen inside a label"},
    {"192.168.1.20", true, "an IPv4 address"},
    {"10.0.0.1:443", true, "an IPv4 address and a port"},
    {"[::1]", true, "an IPv6 address in brackets"},
    {"[fe80::1]:8443", true, "an IPv6 address and a port"},
    {"[::ffff:192.168.1.20]", true, "an IPv6 address with an IPv4 tail"},
    {"gym.example:65535", true, "the highest port"},
    {"gym.example:1", true, "the lowest port"},

    {"", false, "empty"},
    {"192.168.1.300", false, "a part above 255"},
    {"999.999.999.999", false, "no part fits"},
    {"10.1", false, "shorthand, which libcurl reads as 10.0.0.1"},
    {"192.168.010.1", false, "a leading zero, which libcurl reads as octal (8)"},
    {"1.2.3.4.5", false, "five parts"},
    {"1.2.3.4.", false, "an IPv4 address has no trailing dot"},
    {"0x7f.0.0.1", false, "hexadecimal parts, which libcurl reads as 127.0.0.1"},
    {"gym.123", false, "a last label of digits makes a number, and this is none"},
    {"[:::::]", false, "not an IPv6 address"},
    {"[::1", false, "an unclosed bracket"},
    {"[::1]8443", false, "no colon before the port"},
    {"[192.168.1.20]", false, "an IPv4 address in brackets"},
    {"::1", false, "an IPv6 address without brackets"},
    {"https://gym.example", false, "a scheme"},
    {"gym.example/api", false, "a path"},
    {"gym.example?x=1", false, "a query"},
    {"gym.example#top", false, "a fragment"},
    {"user:pw@gym.example", false, "an account"},
    {"gym example.com", false, "a blank"},
    {"gym\xC2\xA0" "example.com", false, "a no-break space"},
    {"gym\xE2\x80\x8B.example", false, "a zero-width space"},
    {"gym\r\nHost: x", false, "a line break"},
    {"gym\\x", false, "a backslash"},
    {"gym..example", false, "an empty label"},
    {".gym.example", false, "an empty first label"},
    {".", false, "a dot alone"},
    {"gym.example..", false, "two trailing dots"},
    {"-gym.example", false, "a label starting with a hyphen"},
    {"gym-.example", false, "a label ending with a hyphen"},
    {"gym.example:", false, "a colon without a port"},
    {"gym.example:0", false, "port 0"},
    {"gym.example:65536", false, "a port above 65535"},
    {"gym.example:99999", false, "a port above 65535"},
    {"gym.example:+80", false, "a signed port"},
    {"gym.example:80:81", false, "two ports"},
    {"gym\xFF.example", false, "not UTF-8"},

    // Full-width forms, as a full-width input method types them: libcurl
    // converts them to ASCII before it resolves the name, so they are judged
    // in that form.
    {"\xEF\xBC\xA7\xEF\xBC\xB9\xEF\xBC\xAD.example", true, "full-width letters: the name gym.example"},
    {"gym\xEF\xBC\x8E" "example", true, "a full-width full stop parts labels as '.' does"},
    {"\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x92.168.1.20", true, "full-width digits of a whole IPv4 address"},
    {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x91", false, "full-width 127.1: shorthand for 127.0.0.1"},
    {"\xEF\xBC\x91\xEF\xBC\x90.\xEF\xBC\x91", false, "full-width 10.1: shorthand for 10.0.0.1"},
    {"\xEF\xBC\x90x7f.\xEF\xBC\x91", false, "full-width 0x7f.1: a hexadecimal part"},
    {"\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91", false,
     "full-width 010.0.0.1: an octal part"},
    {"\xEF\xBC\x92\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x90\xEF\xBC\x97\xEF\xBC\x90\xEF\xBC\x96\xEF\xBC\x94"
     "\xEF\xBC\x94\xEF\xBC\x93",
     false, "full-width 2130706433: one number for 127.0.0.1"},
    {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xE3\x80\x82\xEF\xBC\x91", false,
     "full-width 127 and 1 parted by an ideographic full stop"},
    {"evil.com\xEF\xBC\x8Fx", false, "a full-width solidus: a path"},
    {"evil.com\xEF\xBC\xA0x", false, "a full-width commercial at: an account"},
    {"evil.com\xEF\xBC\x9A" "8443", false, "a full-width colon: not a port, a colon in the name"},
    {"evil.com\xEF\xBC\x9F" "x", false, "a full-width question mark: a query"},
    {"evil.com\xEF\xBC\x83" "x", false, "a full-width number sign: a fragment"},
    {"gym\\x.m\xC3\xBCller", false, "a backslash kept by the conversion"},
    {"m\xC3\xBCller..de", false, "an empty label in an international name"},
    {"ab--c.m\xC3\xBCller.de", false, "a name the conversion refuses (hyphens in the third and fourth place)"},
};

// Each row gets its own EXPECT_EQ rather than an ASSERT, so one wrong verdict does not hide the
// verdicts on the rows after it.
TEST(ServerAddress, IsTakenOnlyInAFormTheLinkReachesAsWritten) {
    for (const AddressCase& row : kAddresses) {
        // The quotes around the address in the message make an empty address, or blanks at either
        // end, visible in the failure output.
        EXPECT_EQ(IsServerAddress(row.address), row.accepted) << '"' << row.address << "\": " << row.why;
    }
}

// The limits apply to the converted form. A label of characters beyond ASCII is measured by the
// octets it converts to, not by how many characters or UTF-8 bytes it has.
TEST(ServerAddress, LabelsUpTo63AndNamesUpTo253Characters) {
    struct LengthCase {
        std::string address;
        bool accepted;
        const char* why;
    };
    // label63 is the longest label accepted, and one more letter makes it 64, which is refused.
    const std::string label63(63, 'a');
    // umlauts(n) repeats one two-byte UTF-8 character beyond ASCII n times. That gives n
    // characters in 2n bytes, and by the rows below a label of them converts to n + 6 octets.
    const auto umlauts = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "\xC3\xBC";
        return text;
    };
    // umlauts63 has 63 characters but converts to 63 + 6 = 69 octets, so it is refused although a
    // 63-letter ASCII label is accepted.
    const std::string umlauts63 = umlauts(63);
    // 4 labels of 63 and their 3 dots: 255; one of 61 instead: 253.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // 3 labels of 63 and 3 dots: 192 octets before an international last
    // label of n characters, which converts to n + 6 octets.
    const std::string longName = label63 + "." + label63 + "." + label63 + ".";
    // Worked numbers: longName is 3 × 63 + 3 = 192 octets. Adding umlauts(55) gives 192 + 61 =
    // 253, which is accepted. Adding umlauts(56) gives 192 + 62 = 254, which is refused. name253
    // is 3 × 63 + 61 + 3 dots = 253, and its trailing dot is not counted against the limit.
    const LengthCase rows[] = {
        {label63 + ".example", true, "a label of 63 letters"},
        {label63 + "a.example", false, "a label of 64 letters"},
        {umlauts63 + ".de", false, "63 characters beyond ASCII convert to a label of 69 octets"},
        {umlauts(57) + ".de", true, "57 characters beyond ASCII convert to a label of 63 octets"},
        {umlauts(58) + ".de", false, "58 characters beyond ASCII convert to a label of 64 octets"},
        {longName + umlauts(55), true, "a name that converts to 253 octets"},
        {longName + umlauts(56), false, "a name of 248 characters that converts to 254 octets"},
        {name253, true, "a name of 253 characters"},
        {name253 + ".", true, "253 characters and the trailing dot"},
        {name253 + "b", false, "a name of 254 characters"},
    };
    // Only the reason is printed here, since these addresses run to hundreds of bytes.
    for (const LengthCase& row : rows) {
        EXPECT_EQ(IsServerAddress(row.address), row.accepted) << row.why;
    }
}

// ServerAddressToReach gives the text the connection uses. International labels appear in their
// converted ASCII form, full-width letters are folded to ASCII lower case, and IP literals and
// ports pass unchanged. Each expected value here is the form IsServerAddress judged.
TEST(ServerAddress, TheLinkReachesTheFormTheRuleJudged) {
    struct ReachCase {
        const char* address;
        const char* reached;
    };
    const ReachCase rows[] = {
        {"gym.example.com:8443", "gym.example.com:8443"},
        {"fitness-m\xC3\xBCller.de:8443", "xn--fitness-mller-4ob.de:8443"},
        {"\xEF\xBC\xA7\xEF\xBC\xB9\xEF\xBC\xAD.example", "gym.example"},
        {"\xE3\x82\xB8\xE3\x83\xA0.example\xE3\x80\x82jp", "xn--yck3d.example.jp"},
        {"[fe80::1]:8443", "[fe80::1]:8443"},
        {"192.168.1.20", "192.168.1.20"},
    };
    for (const ReachCase& row : rows) {
        // Comparing against an engaged optional also fails when the call returns nullopt, so an
        // accepted address with no reachable form is caught.
        EXPECT_EQ(ServerAddressToReach(row.address), std::optional<std::string>(row.reached)) << row.address;
    }
    // The full-width 127.1 from the table is refused, and a refused address has no form to reach.
    EXPECT_EQ(ServerAddressToReach("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x91"), std::nullopt);
}

}  // namespace
