// Reads the server's machines list into the machine tables.
//
// The answer is read into a fresh list that takes the target's place, so a
// repeated load does not list each machine again. An element that cannot be
// read is left out and named; an answer of which no machine could be read
// fails and leaves the tables as they were.
#include "engine/readers/Machinesparser.h"

#include "engine/readers/LeftOutEntries.h"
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

bool ParseMachines(const JsonNode& answer, MachineTable& target, std::string* why)
{
    const bool ofSecondServer = &target == &SecondaryMachines ||
                                (&target != &PrimaryMachines && UseSecondaryServer.load(std::memory_order_relaxed));
    const std::string list = ofSecondServer ? "Machines list of the second server" : "Machines list";
    try {
        MachineTable fresh;
        LeftOutEntries leftOut;
        const std::size_t listed = ChildCount(answer);
        for (std::size_t i = 0; i < listed; ++i) {
            const JsonNode& element = ChildAt(answer, i);
            // An element without an id (or no object at all) names no machine.
            if (!HasChild(element, "id"))
                continue;
            try {
                fresh.push_back(ReadMachine(element));
            } catch (const JsonError& error) {
                leftOut.Add(element, i, error.what());
            }
        }
        if (listed > 0 && fresh.empty())
            return Unreadable(list, "no machine of " + std::to_string(listed) + " entries could be read", why);
        leftOut.Report(list, listed);
        target = std::move(fresh);
        if (&target != &ActiveMachines)
            ActiveMachines = target;
        return true;
    } catch (const std::exception& error) {
        return Unreadable(list, error.what(), why);
    } catch (...) {
        return Unreadable(list, "", why);
    }
}

bool ParseMachinesText(std::string_view answer_text, MachineTable& target)
{
    const auto answer = ParseAnswer("Machines list", answer_text);
    return answer && ParseMachines(*answer, target);
}
