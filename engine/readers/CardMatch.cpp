// The card-number match shared by the member reader and the server link.
#include "engine/readers/CardMatch.h"

namespace {

// Servers store card numbers with a varying count of leading zeros (a short
// card number padded to the width of the card's field), so they don't count.
std::string_view WithoutLeadingZeros(std::string_view number)
{
    const auto first = number.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : number.substr(first);
}

}  // namespace

bool CardNumbersMatch(std::string_view server_rfid_number, std::string_view login_card_number)
{
    const auto server = WithoutLeadingZeros(server_rfid_number);
    const auto login = WithoutLeadingZeros(login_card_number);
    return !server.empty() && server == login;
}

std::string LowerCaseCard(std::string card_number)
{
    for (char& c : card_number) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return card_number;
}
