// Reads this installation's equipment id out of the equipment-record answer.
#include "engine/readers/Equipmentsparser.h"

#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

bool ParseAsloggedEquipment(const JsonNode& answer, int& equipment_id, std::string* why)
{
    constexpr const char* kWhat = "Equipment record";
    try {
        // An object that holds an "id" is the one record, as a server that
        // answers a single record sends it; otherwise only the first record
        // counts, and an answer without one is no failure.
        const bool oneRecord = HasChild(answer, "id");
        if (!oneRecord && ChildCount(answer) == 0)
            return true;
        const JsonNode& record = oneRecord ? answer : ChildAt(answer, 0);
        if (!HasChild(record, "id"))
            return Unreadable(kWhat, "no \"id\"", why);
        equipment_id = JsonInt(Child(record, "id"));
        return true;
    } catch (const std::exception& error) {
        return Unreadable(kWhat, error.what(), why);
    } catch (...) {
        return Unreadable(kWhat, "", why);
    }
}

bool ParseAsloggedEquipmentText(std::string_view answer_text, int& equipment_id)
{
    const auto answer = ParseAnswer("Equipment record", answer_text);
    return answer && ParseAsloggedEquipment(*answer, equipment_id);
}
