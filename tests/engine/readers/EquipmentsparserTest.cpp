// The equipment-record reader: the id of the first record, or false.
#include "engine/readers/Equipmentsparser.h"

#include "tests/engine/readers/ReaderTestSupport.h"

namespace {

using namespace reader_test;

class EquipmentsparserTest : public ReadersTest {};

struct EquipmentCase {
    const char* fixture;
    bool result;
    int id;  // the out-parameter after the call; the caller sets it to 0
    const char* shows;
};

const EquipmentCase kEquipmentCases[] = {
    {"equipment/valid.json", true, 42, "the first record's id; the second record is not read"},
    {"equipment/missing_id.json", false, 0, "no \"id\" (the facility's id does not count)"},
    {"equipment/wrong_type.json", true, 0, "an id that is an object holds no number: 0"},
    {"equipment/first_not_object.json", false, 0, "a first element that is a number"},
    {"equipment/null_id.json", true, 0, "a null id reads as 0"},
    {"equipment/null.json", true, 0, "a null answer has no record"},
    {"equipment/empty.json", true, 0, "an empty array has no record"},
    {"equipment/not_json.txt", false, 0, "a text that is no JSON"},
};

TEST_F(EquipmentsparserTest, TableOfAnswers)
{
    for (const auto& c : kEquipmentCases) {
        int id = 0;
        EXPECT_EQ(ParseAsloggedEquipmentText(Fixture(c.fixture), id), c.result) << c.shows;
        EXPECT_EQ(id, c.id) << c.shows;
    }
}

TEST_F(EquipmentsparserTest, IdConversionsAndRootShapes)
{
    struct Case {
        const char* answer;
        bool result;
        int id;
    };
    const Case cases[] = {
        {R"([{"id": "17"}])", true, 17},
        {R"([{"id": 12.9}])", true, 12},
        {R"([{"id": -12.9}])", true, -12},
        {R"([{"id": true}])", true, 1},
        {R"([{"id": 4294967296}])", false, -1},           // no 32-bit id: not taken
        {R"({"id": 5})", true, 5},                        // an object with an id is the one record
        {R"({"id": 5, "facility": {"id": 9}})", true, 5},  // ... whatever else it holds
        {R"({"id": 4294967296})", false, -1},
        {R"({"equipment": {"id": 5}})", true, 5},        // the first child is an object with an id
        {R"({"detail": "Invalid token."})", false, -1},   // a proxy's or portal's object
        {R"("text")", true, -1},                          // no children: nothing written
        {R"(["text"])", false, -1},
    };
    for (const auto& c : cases) {
        int id = -1;
        EXPECT_EQ(ParseAsloggedEquipmentText(c.answer, id), c.result) << c.answer;
        EXPECT_EQ(id, c.id) << c.answer;
    }
}

}  // namespace
