// Program and parameter blocks of the login reply, byte for byte.
#include "engine/machine_link/ProgramBlocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "engine/machine_link/Serialdataparser.h"

namespace {

using namespace codec_test;

// The block text before its two checksum characters and CR; checks that those
// are the block's own XOR over all but its last `left_out` characters.
std::string Body(const std::string& block, std::size_t left_out) {
    EXPECT_GE(block.size(), 3u);
    // Returning early keeps the substr below from being given a position past the end of a block
    // shorter than three characters.
    if (block.size() < 3) return {};
    const std::string body = block.substr(0, block.size() - 3);
    // A body shorter than left_out sums nothing, so the expected checksum is the XOR of an empty
    // string.
    const std::string summed = body.substr(0, body.size() > left_out ? body.size() - left_out : 0);
    EXPECT_EQ(block.substr(block.size() - 3), Hex2(XorOf(summed)) + "\r") << body;
    return body;
}
// Program blocks leave the last five body characters out of the checksum; parameter blocks leave
// out one.
std::string ProgramBody(const std::string& block) { return Body(block, 5); }
std::string ParameterBody(const std::string& block) { return Body(block, 1); }

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class ProgramBlocks : public ::testing::Test {
protected:
    GlobalsGuard globals;
    webPerson person;
    webTrProgActivity activity;
};

// Each {100, 60, 60} step becomes 01, then 100/5 = 20 = 0x14, then 60 = 0x3C, then 60/10 = 6:
// "01143C06". The S count is steps + 3 (head, 90000700, FF000000), so 3 steps give S06. The
// interval is 180 s / 60 = 3, raised to 5: "280005".
TEST_F(ProgramBlocks, BikeProgrammeOfThreeSteps) {
    activity.settings = MakeSettings({{100, 60, 60}, {100, 60, 60}, {100, 60, 60}}, 60);
    EXPECT_EQ(ProgramBody(BuildProgramFrame(person, activity)),
              "S06" "80000005" + Repeat("01143C06", 3) + "90000700" "FF000000" "T03" "10001E" "280005" "29003C");
}

// With heart-rate abort the head gains a limit byte and an 85000A00 item, S grows by one, and step
// ids become 21. A max_hr of 60 or below, including 0, gives B4 (180); 61 and 200 are used as they
// are.
TEST_F(ProgramBlocks, HeartRateHeadAndLimit) {
    const struct {
        int max_hr;
        std::string limit;
    } cases[] = {{0, "B4"}, {60, "B4"}, {61, "3D"}, {200, "C8"}};
    for (const auto& c : cases) {
        person.max_hr = c.max_hr;
        activity.settings = MakeSettings({{100, 60, 60}, {100, 60, 60}, {100, 60, 60}}, 60, true);
        EXPECT_EQ(ProgramBody(BuildProgramFrame(person, activity)),
                  "S07" "80" + c.limit + "0105" "85000A00" + Repeat("21143C06", 3) +
                      "90000700" "FF000000" "T03" "10001E" "280005" "29003C")
            << c.max_hr;
    }
}

// 28 carries the log interval and 29 the log size. Worked: 3 × 65 s = 195, cut to whole tens 190,
// and 190 / 6 = 31 = 0x1F. When MaxDatapoints replaces a log size above 20, the result is written
// back to settings->pofm. The interval is then neither raised to 5 (180 / 100 = 1) nor cut to 255
// (3600 / 10 = 360 = 0x168). A negative log size prints as 32-bit two's complement.
TEST_F(ProgramBlocks, LogIntervalAndMaxDatapoints) {
    const struct {
        const char* what;
        int max_datapoints;
        int pofm;
        int step_seconds;
        std::string params;
        int pofm_after;
    } cases[] = {
        {"interval raised to 5", 0, 60, 60, "280005" "29003C", 60},
        {"interval within limits", 0, 20, 60, "280009" "290014", 20},
        {"interval cut to 255", 0, 1, 1000, "2800FF" "290001", 1},
        {"whole tens only", 0, 6, 65, "28001F" "290006", 6},  // 195 s -> D = 190, 190 / 6
        {"MaxDatapoints, log size 20 not above 20", 100, 20, 60, "280009" "290014", 20},
        {"MaxDatapoints, log size 21", 100, 21, 60, "280001" "290064", 100},
        {"MaxDatapoints, interval not limited", 10, 30, 1200, "2800168" "29000A", 10},
        {"log size 0: shortest interval", 0, 0, 60, "280005" "290000", 0},
        {"log size 0 with MaxDatapoints", 100, 0, 60, "280005" "290000", 0},
        {"negative log size", 0, -3, 60, "280005" "2900FFFFFFFD", -3},
    };
    for (const auto& c : cases) {
        MaxDatapoints = c.max_datapoints;
        activity.settings = MakeSettings({{100, 60, c.step_seconds}, {100, 60, c.step_seconds}, {100, 60, c.step_seconds}}, c.pofm);
        const std::string body = ProgramBody(BuildProgramFrame(person, activity));
        EXPECT_EQ(body.substr(body.find("T03")), "T03" "10001E" + c.params) << c.what;
        EXPECT_EQ(activity.settings->pofm, c.pofm_after) << c.what;
    }
}

// Values are truncated before scaling: 104.9 → 104 / 5 = 20 = 0x14, and 59.9 → 59 = 0x3B. −5 W
// gives −1 and prints as FFFFFFFF. 1e300 W is held at 2147483647 and divided by 5 = 0x19999999.
// −1e300 rpm becomes 0x80000000.
TEST_F(ProgramBlocks, StepValuesAndOutOfRangeValues) {
    const struct {
        const char* what;
        Step step;
        std::string item;
    } cases[] = {
        {"fractions dropped", {104.9, 59.9, 69}, "01143B06"},
        {"step time above 255 tens", {100, 60, 3600}, "01143C168"},
        {"negative power", {-5, 60, 60}, "01FFFFFFFF3C06"},
        {"huge power kept in int range", {1e300, 60, 60}, "01199999993C06"},
        {"huge negative cadence", {100, -1e300, 60}, "011480000000" "06"},
    };
    for (const auto& c : cases) {
        activity.settings = MakeSettings({c.step}, 10);
        const std::string body = ProgramBody(BuildProgramFrame(person, activity));
        EXPECT_EQ(body.substr(0, body.find("90000700")), "S04" "80000005" + c.item) << c.what;
    }
}

// Worked from the two steps: speed is ×10 (8.5 → 0x55, 10.0 → 0x64), grade is ×10 + 50 (−2 → 0x1E,
// 0 → 0x32), and time is in tens (90 → 09). The interval is 150 s / 10 = 15 = 0x0F, and the block
// adds a fourth parameter, 530032.
TEST_F(ProgramBlocks, TreadmillBlock) {
    activity.settings = MakeSettings({{-2.0, 8.5, 90}, {0.0, 10.0, 60}}, 10);
    EXPECT_EQ(ProgramBody(BuildTreadmillProgramFrame(person, activity)),
              "S06" "80B40105" "85000A00" "20551E09" "20643206" "90000700" "FF000000"
              "T04" "10001E" "28000F" "29000A" "530032");
}

// The fourth step value 12.34 becomes 123 = 0x7B, and time 45 / 10 = 4. The interval 45 / 10 = 4
// is raised to 5.
TEST_F(ProgramBlocks, StepperBlock) {
    Step step{0, 0, 45, 12.34};
    activity.settings = MakeSettings({step}, 10);
    EXPECT_EQ(ProgramBody(BuildStepperProgramFrame(person, activity)),
              "S05" "80B40105" "85000A00" "207B0004" "90000700" "FF000000" "T03" "10001E" "280005" "29000A");
}

// The third argument changes only the 01 parameter: 60 (0x3C) for 2, and time_in_zone 600 (0x258)
// for 3. Target HR 130 = 0x82 and starting watt 100 = 0x64. With MaxDatapoints 50 the interval
// becomes 600 / 50 = 12 = 0x0C.
TEST_F(ProgramBlocks, ParameterOnlyBlock) {
    activity.activity_type = kParameterOnlyActivityType;
    activity.settings = MakeSettings({}, 0);
    activity.settings->measure_interval = 2;
    activity.settings->time_in_zone = 600;
    activity.settings->target_hr = 130;
    activity.settings->starting_watt = 100;
    EXPECT_EQ(ParameterBody(BuildParameterFrame(person, activity, 2)),
              "T06" "280002" "2900FF" "100003" "01003C" "150082" "110064");
    EXPECT_EQ(ParameterBody(BuildParameterFrame(person, activity, 3)),
              "T06" "280002" "2900FF" "100003" "010258" "150082" "110064");
    MaxDatapoints = 50;
    EXPECT_EQ(ParameterBody(BuildParameterFrame(person, activity, 3)),
              "T06" "28000C" "290032" "100003" "010258" "150082" "110064");
    EXPECT_EQ(activity.settings->pofm, 0);  // settings not changed
}

// A null settings pointer acts as an empty programme with log size 0. Only the parameter block
// takes MaxDatapoints (0x64) as its log size.
TEST_F(ProgramBlocks, ActivityWithoutSettingsGetsAnEmptyProgramme) {
    MaxDatapoints = 100;
    ASSERT_EQ(activity.settings, nullptr);
    EXPECT_EQ(ProgramBody(BuildProgramFrame(person, activity)),
              "S03" "80000005" "90000700" "FF000000" "T03" "10001E" "280005" "290000");
    EXPECT_EQ(ProgramBody(BuildRepeatedProgramFrame(person, activity)),
              "S03" "80000005" "90000700" "FF000000" "T03" "10001E" "280005" "290000");
    EXPECT_EQ(ProgramBody(BuildTreadmillProgramFrame(person, activity)),
              "S04" "80B40105" "85000A00" "90000700" "FF000000" "T04" "10001E" "280005" "290000" "530032");
    EXPECT_EQ(ProgramBody(BuildStepperProgramFrame(person, activity)),
              "S04" "80B40105" "85000A00" "90000700" "FF000000" "T03" "10001E" "280005" "290000");
    EXPECT_EQ(ParameterBody(BuildParameterFrame(person, activity, 3)),
              "T06" "280000" "290064" "100003" "010000" "150000" "110000");
    EXPECT_EQ(activity.settings, nullptr);  // nothing made up on the activity
}

// --- repeated programmes -----------------------------------------------------

const Step X{150, 70, 60};   // 011E4606
const Step A{100, 60, 60};   // 01143C06 (loop start 09143C06)
const Step B{50, 60, 60};    // 010A3C06
const Step Y{30, 60, 60};    // 01063C06
const Step Z{20, 60, 60};    // 01043C06
const Step Zero{0, 60, 60};  // 01003C06

// Builds the expected 8-character item of a plain bike step, the same way the block builder
// encodes it; id 09 marks the first step of a loop.
std::string Item(const Step& s, const char* id = "01") {
    return id + Hex2(static_cast<long long>(s.res) / 5) + Hex2(static_cast<long long>(s.rpm)) + Hex2(s.time / 10);
}

// Distinct steps that pair with nothing.
Step Other(int k) { return Step{200.0 + 5 * k, 80, 60}; }

// The table's folding rules. A first step followed by repeated pairs folds into loop-start, pair
// end, and a "B0nn0000" item with the repeat count nn. Equal steps of nonzero power never fold. A
// single pair stays plain, whether a different step follows it or it ends the programme.
TEST_F(ProgramBlocks, RepeatedProgrammes) {
    const std::string head = "80000005";
    const std::string tail = "90000700" "FF000000" "T03" "10001E" "280005" "290000";
    std::vector<Step> twelve(12, A);
    std::vector<Step> six_pairs = {X};
    for (int i = 0; i < 6; ++i) {
        six_pairs.push_back(A);
        six_pairs.push_back(B);
    }
    std::vector<Step> zero_pairs = {X};
    for (int i = 0; i < 12; ++i) zero_pairs.push_back(Zero);
    std::vector<Step> same_res(13, A);
    std::vector<Step> three_pairs = {X, A, B, A, B, A, B};
    for (int k = 0; k < 6; ++k) three_pairs.push_back(Other(k));
    std::vector<Step> single_closed = {X, A, B, Y, B, Y, A, B, Z, Other(0), Other(1), Other(2), Other(3)};
    std::vector<Step> last_pair = {X, A, B};
    for (int k = 0; k < 8; ++k) last_pair.push_back(Other(k));
    last_pair.push_back(A);
    last_pair.push_back(B);

    auto plain_all = [](const std::vector<Step>& steps) {
        std::string items;
        for (const Step& s : steps) items += Item(s);
        return items;
    };
    // Folding saves items: six pairs take 4 items instead of 13, so the count drops from 0x10 to
    // 07.
    const std::string loop_ab = Item(A, "09") + Item(B) + "B0";

    const struct {
        const char* what;
        std::vector<Step> steps;
        std::string items;  // between the head and the closing items
        std::string count;
    } cases[] = {
        {"12 steps stay plain", twelve, plain_all(twelve), "0F"},
        {"a step and six equal pairs fold into a loop", six_pairs, Item(X) + loop_ab + "060000", "07"},
        {"steps 1 and 2 of equal power: only pairs of 0 W fold", same_res, plain_all(same_res), "10"},
        {"pairs of 0 W fold", zero_pairs, Item(X) + Item(Zero, "09") + Item(Zero) + "B0060000", "07"},
        {"three pairs then other steps", three_pairs,
         Item(X) + loop_ab + "030000" + Item(Other(0)) + Item(Other(1)) + Item(Other(2)) + Item(Other(3)) +
             Item(Other(4)) + Item(Other(5)),
         "0D"},
        {"a single pair closed by the next step: three plain items", single_closed, plain_all(single_closed), "10"},
        {"a single pair formed by the last two steps stays plain", last_pair, plain_all(last_pair), "10"},
    };
    for (const auto& c : cases) {
        activity.settings = MakeSettings(c.steps, 0);
        EXPECT_EQ(ProgramBody(BuildProgramFrame(person, activity)), "S" + c.count + head + c.items + tail) << c.what;
    }
}

// Under heart-rate abort the loop-start id becomes 29 and the plain ids 21. The folded steps are
// X, A, B and the B0 item, plus the four fixed items, so S08.
TEST_F(ProgramBlocks, RepeatedProgrammeWithHeartRateAbort) {
    std::vector<Step> steps = {X};
    for (int i = 0; i < 6; ++i) {
        steps.push_back(A);
        steps.push_back(B);
    }
    activity.settings = MakeSettings(steps, 0, true);
    EXPECT_EQ(ProgramBody(BuildRepeatedProgramFrame(person, activity)),
              "S08" "80B40105" "85000A00" + Item(X, "21") + Item(A, "29") + Item(B, "21") + "B0060000" +
                  "90000700" "FF000000" "T03" "10001E" "280005" "290000");
}

// An open repeat (last argument 1) compares only the first steps of each pair. A pair whose second
// step is past the end compares the single steps. An index past the end never matches.
TEST(ProgramSetsEqual, PairsWithoutOpenRepeatStepsWithOne) {
    auto settings = MakeSettings({{1, 1, 10}, {2, 2, 10}, {1, 1, 10}, {2, 2, 10}, {1, 1, 10}, {3, 3, 10}});
    EXPECT_TRUE(ProgramSetsEqual(*settings, 0, 2, 0));   // pair 0-1 repeats as 2-3
    EXPECT_FALSE(ProgramSetsEqual(*settings, 2, 4, 0));  // pair 2-3 against 4-5: step 5 differs
    EXPECT_TRUE(ProgramSetsEqual(*settings, 2, 4, 1));   // open repeat: the first steps only
    EXPECT_FALSE(ProgramSetsEqual(*settings, 1, 5, 0));  // no step after 5: the steps alone
    EXPECT_TRUE(ProgramSetsEqual(*settings, 5, 5, 0));
    EXPECT_FALSE(ProgramSetsEqual(*settings, 0, 6, 0));  // no such step
    EXPECT_FALSE(ProgramSetsEqual(*settings, 6, 0, 1));
}

}  // namespace
