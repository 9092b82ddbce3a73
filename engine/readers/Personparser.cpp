// Reads the member answer of a card login into a new member record.
#include "engine/readers/Personparser.h"

#include "engine/readers/CardMatch.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/ReaderSupport.h"

#include <cstdint>
#include <optional>
#include <string>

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

// A card's number as the member reader reads it: text as it is, a number in
// its text form (a server may send a card of digits as a JSON number). The
// holder rule and the logged card both read it so.
std::string CardNumberOf(const JsonNode& card_element)
{
    return JsonTextUtf8(Child(card_element, "rfid_number"));
}

void ReadCards(const JsonNode& cards, const std::string& card_number, webPerson& person)
{
    for (std::size_t i = 0; i < ChildCount(cards); ++i) {
        const JsonNode& element = ChildAt(cards, i);
        auto card = std::make_unique<WebCard>();
        card->card_type = JsonInt(Child(element, "card_type"));
        card->id = JsonInt(Child(element, "id"));
        card->SetRfidNumber(CardNumberOf(element));
        card->SetExpiryDate(JsonText(Child(element, "expiry_date")));
        // The last matching card wins; it is found again by its place, never
        // by its id (which a server may send null, 0 or twice).
        if (CardNumbersMatch(card->rfid_number, card_number)) {
            person.logged_card_id = card->id;
            person.logged_card_index = static_cast<int>(person.cards.size());
        }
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

// True when one of the entry's cards holds the logged card. A card without a
// number holds none.
bool HoldsCard(const JsonNode& entry, const std::string& card_number)
{
    if (!HasChild(entry, "card"))
        return false;
    const JsonNode& cards = Child(entry, "card");
    for (std::size_t i = 0; i < ChildCount(cards); ++i) {
        const JsonNode& card = ChildAt(cards, i);
        if (HasChild(card, "rfid_number") && CardNumbersMatch(CardNumberOf(card), card_number))
            return true;
    }
    return false;
}

// True when two entries are one member: both have the same readable id.
bool SameMember(const std::optional<std::int32_t>& a, const std::optional<std::int32_t>& b)
{
    return a && b && *a == *b;
}

// The member of the answer (the elements of an array root, the values of an
// object root): the one member listed, however many entries list them (a
// server lists a member once per card that matches); of several members, the
// one that holds the logged card. Either is read from the first entry that
// holds the card (else the member's first entry). Several and none of them
// holding it, or more than one: no member, since greeting another member on
// this card would open a visit and record results for them. One pass or two
// over the entries, nothing kept per entry: an answer may list millions.
const JsonNode* ChooseMember(const JsonNode& answer, const std::string& card_number)
{
    const std::size_t listed = ChildCount(answer);
    if (listed == 0)
        return nullptr;
    const std::optional<std::int32_t> first_id = MemberIdOf(ChildAt(answer, 0));
    bool one_member = true;
    for (std::size_t place = 1; place < listed && one_member; ++place)
        one_member = SameMember(first_id, MemberIdOf(ChildAt(answer, place)));

    const JsonNode* chosen = nullptr;
    std::optional<std::int32_t> chosen_id;
    bool several_hold = false;
    for (std::size_t place = 0; place < listed && !several_hold; ++place) {
        const JsonNode& entry = ChildAt(answer, place);
        if (!HoldsCard(entry, card_number))
            continue;
        if (chosen == nullptr) {
            chosen = &entry;
            chosen_id = MemberIdOf(entry);
        } else if (!SameMember(chosen_id, MemberIdOf(entry))) {
            several_hold = true;
        }
    }
    if (one_member)
        return chosen != nullptr ? chosen : &ChildAt(answer, 0);
    if (chosen != nullptr && !several_hold)
        return chosen;
    LogWarning("Member answer lists " + std::to_string(listed) + " entries of more than one member and " +
               (chosen == nullptr ? std::string("none of them holds") : std::string("more than one of them hold")) +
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

std::optional<std::int32_t> MemberIdOf(const JsonNode& entry)
{
    if (!HasChild(entry, "id"))
        return std::nullopt;
    try {
        return JsonInt(Child(entry, "id"));
    } catch (const JsonError&) {
        return std::nullopt;  // read again, and failed, when this entry is the member taken
    }
}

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
