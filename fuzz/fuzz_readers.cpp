// Feeds arbitrary text to every server-answer reader, as the desktop program
// and as the service: none may crash, hang, leak or trip a sanitizer, and the
// member reader never takes, of several members, one who does not hold the
// login's card.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/readers/Availableactivitiesparser.h"
#include "engine/readers/CardMatch.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/Equipmentsparser.h"
#include "engine/readers/Machinesparser.h"
#include "engine/readers/Mailparser.h"
#include "engine/readers/Personparser.h"
#include "engine/readers/Trainingprogramparser.h"
#include "engine/readers/Visitparser.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"

namespace {

// Protocol 2 login frame of card "a1b2c3d4" at a bike.
const std::string kLoginFrame = "$01L00a1b2c3d401**\r";
constexpr int kLoginProtocol = 2;
const std::string kCardNumber = "a1b2c3d4";
// A card of digits, which a server may send as a JSON number.
const std::string kDigitsCardNumber = "12345678";

// True when the answer's entries (an array's elements, an object's values)
// stand for more than one member.
bool ListsSeveralMembers(const JsonNode& answer)
{
    std::optional<std::int32_t> first;
    for (std::size_t i = 0; i < ChildCount(answer); ++i) {
        const std::optional<std::int32_t> id = MemberIdOf(ChildAt(answer, i));
        if (!id || (i > 0 && id != first))
            return ChildCount(answer) > 1;
        first = id;
    }
    return false;
}

// The member choice: of several members, the one read holds the card.
void CheckMemberChoice(bool read, const webPerson& person, const JsonNode& answer, const std::string& card_number)
{
    if (!read || !ListsSeveralMembers(answer))
        return;
    const bool holds = std::any_of(person.cards.begin(), person.cards.end(), [&](const auto& card) {
        return CardNumbersMatch(card->rfid_number, card_number);
    });
    if (!holds)
        std::abort();  // another member greeted on this card
}

// Activities of every settings schema, so the programme and visit readers
// reach all of them (ids 1 to 6 in the seeds).
void LoadServerTables()
{
    const int types[][3] = {{1, 13, 101}, {2, 14, 102}, {3, 47, 103}, {4, 59, 101}, {5, 10, 0}, {7, 15, 101},
                            {8, 16, 101}, {9, 17, 101}};
    for (const auto& [id, type, machine] : types) {
        webAvailable_Activity activity;
        activity.id = id;
        activity.activity_type = type;
        activity.machine = machine;
        ActiveAvailableActivities[id] = activity;
    }
    for (const auto& [id, machine_id] : {std::pair{101, 1}, std::pair{102, 2}, std::pair{103, 6}}) {
        WebMachine machine;
        machine.id = id;
        machine.machine_id = machine_id;
        machine.manufacturer = 5;
        ActiveMachines.push_back(machine);
    }
}

void ReadAsEveryAnswer(const JsonNode& answer)
{
    int equipment_id = 0;
    ParseAsloggedEquipment(answer, equipment_id);
    ParseAvailableActivities(answer, PrimaryAvailableActivities);
    ParseAvailableActivities(answer, PrimaryAvailableActivities);  // a reload
    ParseMachines(answer, SecondaryMachines);
    ParseMachines(answer, SecondaryMachines);

    ResetGlobalsForTest();
    LoadServerTables();
    std::unique_ptr<webPerson> person;
    for (const std::string* card : {&kDigitsCardNumber, &kCardNumber}) {
        const bool read = ParsePerson(person, *card, kLoginFrame, kLoginProtocol, answer);
        CheckMemberChoice(read, *person, answer, *card);
    }
    ParseTrainingPrograms(person.get(), answer);
    ParseVisit(answer, false, *person);
    // The last-visit answer is an array whose first element is the visit.
    if (ChildCount(answer) > 0)
        ParseVisit(ChildAt(answer, 0), false, *person);
    ParseVisit(answer, true, *person);
    ParseMails(person.get(), answer);
    ParseMails(nullptr, answer);
    ParseTrainingPrograms(nullptr, answer);
    // The copy kept for the result upload shares the settings objects.
    const webPerson copy(*person);
    person.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Log lines of unreadable answers are expected by the thousand here.
    SetLogSink([](LogLevel, std::string_view) {});
    ::setenv("TZ", "Europe/Berlin", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ResetGlobalsForTest();
    // Odd lengths run as the desktop program, whose readers also write debug lines.
    if (size % 2 == 1)
        SetDebugSink([](DebugMemo, std::wstring_view) {});
    else
        SetDebugSink({});

    if (const auto answer = TryParseJson(text)) {
        ReadAsEveryAnswer(*answer);
    } else {
        // Text that is no JSON goes through the text entries, which must refuse it.
        int equipment_id = 0;
        std::unique_ptr<webPerson> person;
        if (ParseAsloggedEquipmentText(text, equipment_id) || ParseMachinesText(text, PrimaryMachines) ||
            ParseAvailableActivitiesText(text, PrimaryAvailableActivities) ||
            ParsePersonText(person, kCardNumber, kLoginFrame, kLoginProtocol, text) ||
            ParseTrainingProgramsText(nullptr, text) ||
            ParseMailsText(nullptr, text))
            std::abort();  // an unreadable answer read as success
    }
    SetDebugSink({});
    return 0;
}
