// Reads the server's machines list into the machine tables.
//
// A load is all or nothing: the answer is read into a fresh list that takes
// the target's place only when every element was read, so a repeated load
// does not list each machine again and a failed one leaves the tables as
// they were.
#include "engine/readers/Machinesparser.h"

#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

namespace {

WebMachine ReadMachine(const JsonNode& element)
{
    WebMachine record;
    record.id = JsonInt(Child(element, "id"));
    if (HasChild(element, "body"))
        record.SetBody(JsonTextUtf8(Child(element, "body")));
    if (HasChild(element, "machine_id"))
        record.machine_id = JsonInt(Child(element, "machine_id"));
    if (HasChild(element, "manufacturer"))
        record.manufacturer = JsonInt(Child(element, "manufacturer"));
    if (HasChild(element, "name"))
        record.SetName(JsonText(Child(element, "name")));
    return record;
}

}  // namespace

bool ParseMachines(const JsonNode& answer, MachineTable& target)
{
    try {
        MachineTable fresh;
        for (std::size_t i = 0; i < ChildCount(answer); ++i) {
            const JsonNode& element = ChildAt(answer, i);
            // An element without an id (or no object at all) names no machine.
            if (HasChild(element, "id"))
                fresh.push_back(ReadMachine(element));
        }
        target = std::move(fresh);
        if (&target != &ActiveMachines)
            ActiveMachines = target;
        return true;
    } catch (const std::exception& error) {
        LogUnreadable("Machines list", error);
        return false;
    } catch (...) {
        LogUnreadable("Machines list");
        return false;
    }
}

bool ParseMachinesText(std::string_view answer_text, MachineTable& target)
{
    const auto answer = ParseAnswer("Machines list", answer_text);
    return answer && ParseMachines(*answer, target);
}
