// Reads this installation's equipment id out of the equipment-record answer.
#include "engine/readers/Equipmentsparser.h"

#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

bool ParseAsloggedEquipment(const JsonNode& answer, int& equipment_id)
{
    try {
        // Only the first record counts; an answer without one is no failure.
        if (ChildCount(answer) == 0)
            return true;
        const JsonNode& record = ChildAt(answer, 0);
        if (!HasChild(record, "id")) {
            LogUnreadable("Equipment record (no \"id\")");
            return false;
        }
        equipment_id = JsonInt(Child(record, "id"));
        return true;
    } catch (const std::exception& error) {
        LogUnreadable("Equipment record", error);
        return false;
    } catch (...) {
        LogUnreadable("Equipment record");
        return false;
    }
}

bool ParseAsloggedEquipmentText(std::string_view answer_text, int& equipment_id)
{
    const auto answer = ParseAnswer("Equipment record", answer_text);
    return answer && ParseAsloggedEquipment(*answer, equipment_id);
}
