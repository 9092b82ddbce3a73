// The one card-number rule that ties a login's card to a member's cards.
#include "engine/readers/CardMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct CardCase {
    const char* server;
    const char* login;
    bool match;
    const char* shows;
};

const CardCase kCardCases[] = {
    {"a1b2c3d4", "a1b2c3d4", true, "the same number"},
    {"00a1b2c3d4", "a1b2c3d4", true, "server number padded with zeros"},
    {"a1b2c3d4", "0000a1b2c3d4", true, "login number padded with zeros"},
    {"000012345678", "0012345678", true, "both padded, differently"},
    {"A1B2C3D4", "a1b2c3d4", false, "letters in the other case"},
    {"99a1b2c3d4", "a1b2c3d4", false, "more than zeros in front"},
    {"a1b2c3d400", "a1b2c3d4", false, "zeros at the end count"},
    {"a1b2c3d4ff", "a1b2c3d4", false, "a longer number that merely contains it"},
    {"a1b2c3d4", "", false, "empty login number"},
    {"", "a1b2c3d4", false, "empty server number"},
    {"", "", false, "both empty"},
    {"0000", "00", false, "nothing but zeros is no card"},
};

TEST(CardNumbersMatch, TableOfCases)
{
    for (const auto& c : kCardCases)
        EXPECT_EQ(CardNumbersMatch(c.server, c.login), c.match) << c.shows << ": " << c.server << " vs " << c.login;
}

// The one lower-casing of a machine's card: ASCII letters only, whatever the
// process's locale, so a byte of a garbled frame never becomes another byte.
TEST(LowerCaseCard, AsciiLettersOnly)
{
    const std::pair<std::string, std::string> rows[] = {
        {"D4C3B2A1", "d4c3b2a1"},
        {"d4c3b2a1", "d4c3b2a1"},
        {"0000004D3C2B1A", "0000004d3c2b1a"},
        {"AZaz09", "azaz09"},
        {"\xC4\xD6\xDC@[`{", "\xC4\xD6\xDC@[`{"},
        {"", ""},
    };
    for (const auto& [card, lowered] : rows)
        EXPECT_EQ(LowerCaseCard(card), lowered) << card;
}

}  // namespace
