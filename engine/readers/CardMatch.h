// The one rule by which a card number read from a machine frame is matched
// against a card number the server holds. The member reader (which card the
// member logged in with), the cached login reply and the result upload all
// use it, so a member found at login is found again at the result.
#pragma once

#include <string>
#include <string_view>

// True when both numbers are equal once leading '0' characters are dropped
// from each. Letters compare case-sensitively. A number that is empty, or
// holds nothing but zeros, matches nothing.
bool CardNumbersMatch(std::string_view server_rfid_number, std::string_view login_card_number);

// A card number read from a machine frame as the programs keep it: ASCII
// letters in lower case (a machine may send its hexadecimal digits in either
// case); every other byte as it is, whatever the locale.
std::string LowerCaseCard(std::string card_number);
