// Reads the member answer of a card login into a new member record.
#include "engine/readers/Personparser.h"

#include "engine/readers/CardMatch.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

namespace {

constexpr int kNoVisitsLeft = -1;
constexpr int kDefaultWeight = 60000;   // grams, when the server gives none
constexpr int kSmallestWeight = 15;     // anything below is no weight

void ReadMembership(const JsonNode& membership, webPerson& person)
{
    if (HasChild(membership, "personal_trainer"))
        person.personal_trainer = JsonInt(Child(membership, "personal_trainer"));
    if (HasChild(membership, "end_date"))
        person.SetMembershipEndDate(JsonText(Child(membership, "end_date")));
    if (HasChild(membership, "on_hold"))
        person.on_hold = JsonBool(Child(membership, "on_hold"));
    if (HasChild(membership, "start_time"))
        person.SetMembershipStartTime(JsonText(Child(membership, "start_time")));
    if (HasChild(membership, "end_time"))
        person.SetMembershipEndTime(JsonText(Child(membership, "end_time")));

    person.visits_left = kNoVisitsLeft;
    if (HasChild(membership, "visits_left")) {
        const JsonNode& visits_left = Child(membership, "visits_left");
        // A null (or the text "null") means no limit.
        if (JsonText(visits_left) != L"null")
            person.visits_left = JsonInt(visits_left);
    }
}

void ReadCards(const JsonNode& cards, const std::string& card_number, webPerson& person)
{
    for (std::size_t i = 0; i < ChildCount(cards); ++i) {
        const JsonNode& element = ChildAt(cards, i);
        auto card = std::make_unique<WebCard>();
        card->card_type = JsonInt(Child(element, "card_type"));
        card->id = JsonInt(Child(element, "id"));
        card->SetRfidNumber(JsonTextUtf8(Child(element, "rfid_number")));
        card->SetExpiryDate(JsonText(Child(element, "expiry_date")));
        // The last matching card wins.
        if (CardNumbersMatch(card->rfid_number, card_number))
            person.logged_card_id = card->id;
        person.cards.push_back(std::move(card));
    }
}

void ReadPhysicalAttributes(const JsonNode& member, webPerson& person)
{
    person.max_hr = 0;
    person.weight = kDefaultWeight;
    if (!HasChild(member, "physical_attributes"))
        return;
    const JsonNode& attributes = Child(member, "physical_attributes");
    if (HasChild(attributes, "max_hr"))
        person.max_hr = JsonInt(Child(attributes, "max_hr"));
    if (HasChild(attributes, "weight"))
        person.weight = JsonInt(Child(attributes, "weight"));
    if (person.weight < kSmallestWeight)
        person.weight = kDefaultWeight;
}

enum class MemberRead { NoId, Read, NoMember };

// True when one of the member's cards is the logged card. A card the reader
// could not read is none.
bool HoldsCard(const JsonNode& member, const std::string& card_number)
{
    if (!HasChild(member, "card"))
        return false;
    const JsonNode& cards = Child(member, "card");
    if (!cards.is_array())
        return false;
    for (const JsonNode& card : cards) {
        if (HasChild(card, "rfid_number") && Child(card, "rfid_number").is_string() &&
            CardNumbersMatch(Child(card, "rfid_number").get_ref<const std::string&>(), card_number))
            return true;
    }
    return false;
}

// The member of the answer: the one listed, or of several the one that holds
// the logged card. Several and none of them holding it, or more than one:
// no member, since greeting another member on this card would open a visit
// and record results for them.
const JsonNode* ChooseMember(const JsonNode& answer, const std::string& card_number)
{
    const std::size_t listed = answer.is_array() ? answer.size() : ChildCount(answer);
    if (listed == 0)
        return nullptr;
    if (listed == 1 || !answer.is_array())
        return &ChildAt(answer, 0);
    const JsonNode* chosen = nullptr;
    std::size_t holders = 0;
    for (const JsonNode& member : answer) {
        if (HoldsCard(member, card_number)) {
            ++holders;
            chosen = &member;
        }
    }
    if (holders == 1)
        return chosen;
    LogWarning("Member answer lists " + std::to_string(listed) + " members and " +
               (holders == 0 ? std::string("none of them holds") : std::to_string(holders) + " of them hold") +
               " the logged card; no member is taken");
    return nullptr;
}

MemberRead ReadMember(const JsonNode& answer, const std::string& card_number, const std::string& login_frame,
                      int login_protocol, webPerson& person)
{
    const JsonNode* chosen = ChooseMember(answer, card_number);
    if (chosen == nullptr)
        return MemberRead::NoMember;
    const JsonNode& member = *chosen;
    if (!HasChild(member, "id"))
        return MemberRead::NoId;
    person.id = JsonInt(Child(member, "id"));
    if (HasChild(member, "first_name"))
        person.SetFirstName(JsonText(Child(member, "first_name")));
    if (HasChild(member, "last_name"))
        person.SetLastName(JsonText(Child(member, "last_name")));
    person.is_active = HasChild(member, "is_active") && JsonBool(Child(member, "is_active"));
    person.SetLoginFrame(login_frame, login_protocol);

    if (HasChild(member, "membership"))
        ReadMembership(Child(member, "membership"), person);
    if (HasChild(member, "card"))
        ReadCards(Child(member, "card"), card_number, person);
    ReadPhysicalAttributes(member, person);
    if (HasChild(member, "profile")) {
        const JsonNode& profile = Child(member, "profile");
        if (HasChild(profile, "date_of_birth"))
            person.SetAgeFromBirthDate(JsonText(Child(profile, "date_of_birth")));
    }
    return MemberRead::Read;
}

void Fail(std::wstring_view line)
{
    DebugLine(DebugMemo::ServerData, line);
}

}  // namespace

bool ParsePerson(std::unique_ptr<webPerson>& current_person, const std::string& card_number,
                 const std::string& login_frame, int login_protocol, const JsonNode& answer)
{
    // The member of an earlier login goes, whatever this answer holds.
    current_person.reset();
    current_person = std::make_unique<webPerson>();
    webPerson& person = *current_person;
    person.read_time = Now();

    try {
        if (ReadMember(answer, card_number, login_frame, login_protocol, person) == MemberRead::NoId) {
            LogUnreadable("Member (no \"id\")");
            Fail(L"Error parsing person, no id found!");
            return false;
        }
    } catch (const std::exception& error) {
        LogUnreadable("Member", error);
        Fail(L"Error parsing person!");
        return false;
    } catch (...) {
        LogUnreadable("Member");
        Fail(L"Error parsing person!");
        return false;
    }
    if (person.id < 1) {
        // Also the answer of a server that does not know the card.
        Fail(L"Error parsing person, id < 1!");
        return false;
    }
    return true;
}

bool ParsePersonText(std::unique_ptr<webPerson>& current_person, const std::string& card_number,
                     const std::string& login_frame, int login_protocol, std::string_view answer_text)
{
    const auto answer = ParseAnswer("Member", answer_text);
    return answer && ParsePerson(current_person, card_number, login_frame, login_protocol, *answer);
}
