// Result frame decoding: totals, status, data points of each family, and
// frames that cannot be read.
#include "engine/machine_link/ResultFrame.h"

#include <gtest/gtest.h>

#include <string>

#include "CodecFixtures.h"
#include "engine/machine_link/ProgramBlocks.h"

namespace {

using namespace codec_test;

// The id the member last sent; the fixture's second activity carries it, while an activity with id
// 1 sits before it, so a decoder must pick the activity by id rather than by position.
constexpr int kSentId = 4711;

// A result frame of that protocol and machine type carrying the given blocks,
// closed by a checksum and CR as the machine sends it.
std::string ResultFrameText(const std::string& blocks, int protocol = 2, const std::string& type = "01") {
    // Protocol 3 frames put eight more characters before the machine type and two after it. The
    // type then starts at offset 22 instead of 14, which is why the test at
    // MachineTypeReadAtTheFramesProtocolPositions reads "0A" at the protocol-2 offset.
    if (protocol >= 3) {
        return "$01R2007" "0000000A1B2C3D" + type + "00" + blocks + "4E\r";
    }
    // The checksum "4E" is fixed whatever the blocks are, so every frame these tests build ends in
    // the same three characters.
    return "$01R20" "A1B2C3D4" + type + blocks + "4E\r";
}

class ResultDecodingTest : public ::testing::Test {
protected:
    ResultDecodingTest() {
        member.activity_sent = kSentId;
        member.current_visit = MakeVisit(kNow);
        // The first activity takes id 1 and is never sent; only the later one, reached through
        // Sent(), takes results.
        member.current_visit->activities.push_back(MakeActivity(1, L"N", 13, 1));
        auto activity = MakeActivity(kSentId, L"N", 13, 1);
        activity->settings = MakeSettings({{100, 60, 300}, {100, 60, 300}}, 60);  // planned 600 s
        member.current_visit->activities.push_back(std::move(activity));
    }

    webTrProgActivity& Sent() { return *member.current_visit->activities.back(); }
    webTrprogSettings& Settings() { return *Sent().settings; }

    ResultDecoding Decode(const std::string& blocks, int protocol = 2, const std::string& type = "01") {
        // The same protocol number chooses the frame layout and is handed to the decoder, so the
        // two always agree unless a test calls HandleResultReply itself.
        return HandleResultReply(member, ResultFrameText(blocks, protocol, type), protocol);
    }

    // The activity's result fields, to show that a frame changed nothing.
    std::string Snapshot() {
        const webTrprogSettings& s = Settings();
        std::string text;
        // Statuses are single ASCII letters, so narrowing each wide character keeps them readable
        // in the expected strings.
        for (wchar_t ch : Sent().status) text += static_cast<char>(ch);
        // The order fixes the shape of the expected text: status, calories, distance, avg and max
        // pulse, watt, rpm, the point count field, then the number of stored points, as in
        // "N,0,0,0,0,0,0,0,0".
        for (int v : {s.total_calories, s.total_distance, s.avg_hr, s.max_hr, s.avg_watt, s.avg_rpm,
                      s.data_point_count, static_cast<int>(s.data_points.size())}) {
            text += "," + std::to_string(v);
        }
        return text;
    }

    GlobalsGuard globals;
    webPerson member;
};

// One bike data point (time 0x1E = 30 s). It keeps the frame from counting as one with nothing to
// upload, so each case below reaches Decoded.
const std::string kOnePoint = "X01" "001E78325A";

TEST_F(ResultDecodingTest, ResultItems) {
    const struct {
        const char* what;
        std::string item;
        int webTrprogSettings::*field;  // null: report only
        int value;
        std::string line;
    } cases[] = {
        {"01 sent total time, tens", "01003C", nullptr, 0, "Sent Total time: 600 seconds. \n \n"},
        {"09 distance", "0904D2", &webTrprogSettings::total_distance, 1234, "Total distance: 1234 meters.\n \n"},
        {"0B work in tenths", "0B04D2", &webTrprogSettings::total_calories, 123, "Total work: 1234 kCal. \n\n"},
        {"0C average power", "0C0064", nullptr, 0, "Average Power (Watt): 100 watt, \n"},
        {"10 programme", "10001E", nullptr, 0, "Sent Program 30\n"},
        {"11 start watt", "110064", nullptr, 0, "Sent Start Watt 100 Watt.\n"},
        {"15 target hr", "150082", nullptr, 0, "Sent Target HR 130 Bpm.\n"},
        {"19 weight", "19004B", nullptr, 0, "Sent Weight 75 kg.\n"},
        {"25 max pulse", "2500B4", &webTrprogSettings::max_hr, 180, "Max Pulse: 180 bpm.\n \n"},
        {"28 log interval", "280005", nullptr, 0, "Sent Log interval 5 seconds.\n"},
        {"29 log size", "29003C", nullptr, 0, "Sent Log size 60\n"},
        {"2A flags", "2A0003", nullptr, 0, "Sent Flags 3\n"},
        {"30 average watt", "300096", &webTrprogSettings::avg_watt, 150, "Average Watt: 150 watt, \n"},
        {"31 average speed in tenths", "3100FA", nullptr, 0, "Average speed: 25 km/h, \n"},
        {"32 average rpm", "32005A", &webTrprogSettings::avg_rpm, 90, "Average RPM: 90 rpm, \n"},
        {"33 average pulse", "33008C", &webTrprogSettings::avg_hr, 140, "Average Pulse: 140 bpm. \n\n"},
        {"47 start pulse", "470046", nullptr, 0, "Start Pulse: 70 bpm. \n\n"},
        {"48 peak pulse", "4800BE", &webTrprogSettings::max_hr, 190, "Peak Pulse: 190 bpm.\n \n"},
        {"53 gradient offset", "530032", nullptr, 0, "Sent Gradient offset treadmill 50\n"},
        {"unknown id", "050010", nullptr, 0, "Not yet defined type:5, 16 unknown. \n"},
        {"lower-case digits", "0904d2", &webTrprogSettings::total_distance, 1234, "Total distance: 1234 meters.\n \n"},
    };
    for (const auto& c : cases) {
        // A -1 in each total marks it as not written, so the check below can count which fields
        // the item changed.
        Settings().total_distance = Settings().total_calories = Settings().max_hr = -1;
        Settings().avg_watt = Settings().avg_rpm = Settings().avg_hr = -1;
        // "T01" announces exactly one item, the case's six characters: a two-digit id and four hex
        // digits of value.
        const ResultDecoding d = Decode("T01" + c.item + kOnePoint);
        EXPECT_EQ(d.outcome, ResultFrameOutcome::Decoded) << c.what;
        // One report line for the result block and one for the data points.
        ASSERT_EQ(d.report.size(), 2u) << c.what;
        EXPECT_EQ(d.report[0], "Num Of Results:1 " + c.line) << c.what;
        if (c.field) {
            EXPECT_EQ(Settings().*(c.field), c.value) << c.what;
        }
        // Totals whose item is absent keep their values.
        int untouched = 0;
        for (auto f : {&webTrprogSettings::total_distance, &webTrprogSettings::total_calories, &webTrprogSettings::max_hr,
                       &webTrprogSettings::avg_watt, &webTrprogSettings::avg_rpm, &webTrprogSettings::avg_hr}) {
            if (f != c.field && Settings().*f == -1) ++untouched;
        }
        // Items 25 and 48 both write max_hr. With a target field, the other five must still hold
        // -1; report-only items must leave all six alone.
        EXPECT_EQ(untouched, c.field ? 5 : 6) << c.what;
    }
}

TEST_F(ResultDecodingTest, StatusFromMeasuredAndPlannedTime) {
    const struct {
        const char* what;
        int protocol;
        std::string results;
        int activity_type;
        int time_in_zone;
        bool steps;
        const wchar_t* status;
        std::string time_line;
    } cases[] = {
        {"protocol 2 counts tens: 60 -> 600 s as planned", 2, "T0108003C", 13, 0, true, L"F",
         "Total time: 600 seconds. \n \n"},
        {"protocol 3 counts seconds: 60 s short", 3, "T0108003C", 13, 0, true, L"U", "Total time: 60 seconds. \n \n"},
        {"longer than planned", 3, "T010802BC", 13, 0, true, L"O", "Total time: 700 seconds. \n \n"},
        {"protocol 0 counts tens", 0, "T0108003C", 13, 0, true, L"F", "Total time: 600 seconds. \n \n"},
        {"item 08 twice: the later decides", 2, "T020800010800" "3C", 13, 0, true, L"F",
         "Total time: 10 seconds. \n \nTotal time: 600 seconds. \n \n"},
        {"no items, planned 600", 2, "T00", 13, 0, true, L"U", ""},
        {"no items, no steps", 2, "T00", 13, 0, false, L"F", ""},
        {"test activity timed by its time in zone", 3, "T0108" "0384", 59, 900, true, L"F",
         "Total time: 900 seconds. \n \n"},
        {"test activity short of its time in zone", 3, "T0108" "0258", 59, 900, true, L"U",
         "Total time: 600 seconds. \n \n"},
    };
    for (const auto& c : cases) {
        Sent().status = L"N";
        Sent().activity_type = c.activity_type;
        Settings().time_in_zone = c.time_in_zone;
        // Without steps the planned time is 0, so a measured 0 s counts as finished ("F") instead
        // of short ("U").
        if (!c.steps) Settings().steps.clear();
        const std::string type = "01";
        // Status is "F" when the measured time equals the planned time, "U" when short and "O"
        // when over. For example, protocol 2 reads 0x3C = 60 as 600 s, equal to the planned 600,
        // so the status is "F"; protocol 3 reads the same 60 as 60 s, short, so "U".
        const ResultDecoding d = Decode(c.results + kOnePoint, c.protocol, type);
        EXPECT_EQ(d.outcome, ResultFrameOutcome::Decoded) << c.what;
        EXPECT_EQ(Sent().status, c.status) << c.what;
        ASSERT_FALSE(d.report.empty()) << c.what;
        // The announced count is the two hex digits after "T": "T02..." gives "Num Of Results:2 ".
        const std::string head = "Num Of Results:" + std::to_string(std::stoi(c.results.substr(1, 2), nullptr, 16)) + " ";
        EXPECT_EQ(d.report[0], head + c.time_line) << c.what;
        Settings().steps.clear();
        // Puts two steps back so the next case plans 600 s again, even after a case cleared them.
        Settings().steps = std::move(MakeSettings({{100, 60, 300}, {100, 60, 300}})->steps);
    }
}

TEST_F(ResultDecodingTest, LaterPulseItemWins) {
    // Items are applied in frame order, so the later of 25 and 48 decides max_hr, here 0xBE = 190.
    Decode("T02" "2500B4" "4800BE" + kOnePoint);
    EXPECT_EQ(Settings().max_hr, 190);
    Decode("T02" "4800BE" "2500B4" + kOnePoint);
    EXPECT_EQ(Settings().max_hr, 180);
}

TEST_F(ResultDecodingTest, UnknownItemTakesSixCharacters) {
    // Id 05 is unknown but still takes its four value digits (0x0010 = 16 in the report), so item
    // 09 right after it decodes to 1234.
    const ResultDecoding d = Decode("T02" "050010" "0904D2" + kOnePoint);
    EXPECT_EQ(Settings().total_distance, 1234);
    EXPECT_EQ(d.report[0], "Num Of Results:2 Not yet defined type:5, 16 unknown. \nTotal distance: 1234 meters.\n \n");
}

TEST_F(ResultDecodingTest, BikeDataPoints) {
    // Each bike point is ten hex digits: time, pulse, watt and rpm. "001E78325A" gives 30 s, 120
    // bpm, 50 W and 90 rpm. res_or_elevation holds 100.0 for the 50 W shown in the report.
    const ResultDecoding d = Decode("T00" "X02" "001E78325A" "003C823C5F");
    EXPECT_EQ(d.outcome, ResultFrameOutcome::Decoded);
    ASSERT_EQ(Settings().data_points.size(), 2u);
    const webTrprogSet& p = *Settings().data_points[0];
    EXPECT_EQ(p.time, 30);
    EXPECT_EQ(p.hr, 120);
    EXPECT_EQ(p.res_or_elevation, 100.0);
    EXPECT_EQ(p.rpm_or_speed, 90.0);
    EXPECT_EQ(p.update, 0);
    EXPECT_EQ(p.up_inc_elevation, 0.0);
    EXPECT_EQ(p.rate, 0.0);
    EXPECT_EQ(Settings().data_points[1]->time, 60);
    EXPECT_EQ(Settings().data_point_count, 2);
    ASSERT_EQ(d.report.size(), 2u);
    EXPECT_EQ(d.report[1],
              "Num Of Data points:2 "
              "Time:30 seconds?, \nPulse:120 bpm, \nWATT:50 w, \nRPM:90 rpm, \n"
              "Time:60 seconds?, \nPulse:130 bpm, \nWATT:60 w, \nRPM:95 rpm, \n");
}

TEST_F(ResultDecodingTest, TreadmillDataPointsTakeTheProgrammesElevation) {
    Sent().settings = MakeSettings({{1.0, 8, 120}, {2.0, 9, 120}});
    // Type "16" marks a treadmill. "003C820064" gives 60 s, pulse 0x82 = 130, two digits that are
    // not stored, and 0x64 = 100 read as 10.0 speed. Elevation comes from the programme step in
    // force at each point's time.
    const ResultDecoding d = Decode("X05" "003C820064" "0079820064" "00F0820064" "00F1820064" "0000000000", 2, "16");
    EXPECT_EQ(d.outcome, ResultFrameOutcome::Decoded);
    ASSERT_EQ(Settings().data_points.size(), 5u);
    const webTrprogSet& p = *Settings().data_points[0];
    EXPECT_EQ(p.time, 60);
    EXPECT_EQ(p.hr, 130);
    EXPECT_DOUBLE_EQ(p.rpm_or_speed, 10.0);
    EXPECT_EQ(p.res_or_elevation, 1.0);
    EXPECT_EQ(Settings().data_points[1]->res_or_elevation, 2.0);  // 121 s
    EXPECT_EQ(Settings().data_points[2]->res_or_elevation, 2.0);  // 240 s: the last step
    EXPECT_EQ(Settings().data_points[3]->res_or_elevation,         // 241 s: past the programme
              Settings().StepValueAt(241));
    EXPECT_EQ(Settings().data_points[4]->res_or_elevation, 1.0);  // 0 s: the first step
    // Only bike points produce a report line; this frame has no result block either, so the report
    // is empty.
    EXPECT_TRUE(d.report.empty());  // treadmill points are not reported
}

TEST_F(ResultDecodingTest, TreadmillWithoutStepsHasElevationZero) {
    Sent().settings = MakeSettings({});
    EXPECT_EQ(Decode("X01" "003C820064", 3, "06").outcome, ResultFrameOutcome::Decoded);
    EXPECT_EQ(Settings().data_points[0]->res_or_elevation, 0.0);
}

TEST_F(ResultDecodingTest, MachineTypeReadAtTheFramesProtocolPositions) {
    // A protocol-3 treadmill frame: at the protocol-2 positions the type would
    // read "0A" and the point would be taken for a bike's.
    const std::string frame = ResultFrameText("X01" "003C820064", 3, "16");
    // Decoded as a treadmill point only because the type is read at the protocol-3 offset.
    EXPECT_EQ(HandleResultReply(member, frame, 3).outcome, ResultFrameOutcome::Decoded);
    EXPECT_DOUBLE_EQ(Settings().data_points[0]->rpm_or_speed, 10.0);
}

TEST_F(ResultDecodingTest, NoResultBlockLeavesTotalsAndStatus) {
    Settings().max_hr = 7;
    // A frame with points but no "T" block stores the points and leaves the status and totals as
    // they were.
    const ResultDecoding d = Decode("X02" "001E78325A" "003C823C5F");
    EXPECT_EQ(d.outcome, ResultFrameOutcome::Decoded);
    EXPECT_EQ(Sent().status, L"N");
    EXPECT_EQ(Settings().max_hr, 7);
    EXPECT_EQ(Settings().data_points.size(), 2u);
    ASSERT_EQ(d.report.size(), 1u);
    EXPECT_EQ(d.report[0].rfind("Num Of Data points:2 ", 0), 0u);
}

TEST_F(ResultDecodingTest, NothingToUpload) {
    const struct {
        const char* what;
        std::string blocks;
        std::wstring status_after;
        int max_hr_after;
    } cases[] = {
        {"no data-point block", "T012500B4", L"U", 180},
        {"point count 0", "T012500B4" "X00", L"U", 180},
        {"no blocks at all", "", L"N", 0},
    };
    for (const auto& c : cases) {
        Sent().status = L"N";
        Settings().max_hr = 0;
        const ResultDecoding d = Decode(c.blocks);
        EXPECT_EQ(d.outcome, ResultFrameOutcome::NothingToUpload) << c.what;
        EXPECT_EQ(Sent().status, c.status_after) << c.what;
        EXPECT_EQ(Settings().max_hr, c.max_hr_after) << c.what;
        EXPECT_TRUE(Settings().data_points.empty()) << c.what;
        EXPECT_EQ(NothingToUploadText(d), "no data points") << c.what;
    }
}

TEST_F(ResultDecodingTest, NoSuchActivity) {
    const std::string frame = ResultFrameText("T0108003C" + kOnePoint);
    // Id 99 matches no activity in the visit. The raw frame is still kept in result_frame, and no
    // activity's fields change.
    member.activity_sent = 99;
    EXPECT_EQ(HandleResultReply(member, frame, 2).outcome, ResultFrameOutcome::NothingToUpload);
    EXPECT_EQ(member.result_frame, frame);
    EXPECT_EQ(Snapshot(), "N,0,0,0,0,0,0,0,0");
    // With no visit at all, the frame is likewise not uploaded.
    member.current_visit.reset();
    EXPECT_EQ(HandleResultReply(member, frame, 2).outcome, ResultFrameOutcome::NothingToUpload);
}

// The log line of a result with nothing to upload says which of the two it
// was: with no activity to decode into, the frame's points are still looked at.
TEST_F(ResultDecodingTest, NothingToUploadSaysWhetherPointsOrTheActivityOrBothWereMissing) {
    const struct {
        const char* what;
        std::string blocks;
        int protocol;
        std::string type;
        const char* why;
    } cases[] = {
        {"one point", "T0108003C" + kOnePoint, 2, "01", "the visit holds no such activity"},
        {"a treadmill's point", "X01" "003C820064", 3, "16", "the visit holds no such activity"},
        {"no data-point block", "T0108003C", 2, "01", "no data points, and the visit holds no such activity"},
        {"point count 0", "X00", 3, "16", "no data points, and the visit holds no such activity"},
        // Unreadable points are not said to be none.
        {"three points announced, two sent", "X03" "001E78325A" "003C823C5F", 2, "01",
         "the visit holds no such activity"},
    };
    // Every case targets an absent activity, so each reason names it, adding "no data points" only
    // when the frame surely held none.
    member.activity_sent = 99;
    for (const auto& c : cases) {
        const ResultDecoding d = Decode(c.blocks, c.protocol, c.type);
        EXPECT_EQ(d.outcome, ResultFrameOutcome::NothingToUpload) << c.what;
        EXPECT_EQ(NothingToUploadText(d), c.why) << c.what;
    }
}

TEST_F(ResultDecodingTest, UnreadableFramesChangeNothing) {
    const struct {
        const char* what;
        std::string frame;
        int protocol;
    } cases[] = {
        {"three points announced, two sent", ResultFrameText("T0108003C" "X03" "001E78325A" "003C823C5F"), 2},
        {"item count too large runs into the X", ResultFrameText("T030904D20B04D2" + kOnePoint), 2},
        {"item count not hexadecimal", ResultFrameText("TZZ" + kOnePoint), 2},
        {"result block cut by the frame end", "$01R20A1B2C3D401T0209", 2},
        {"point count missing", ResultFrameText("T0108003CX"), 2},
        {"point with a non-hex digit", ResultFrameText("T0108003C" "X01" "001E7832G0"), 2},
        {"frame too short for its protocol-2 machine type", "$01R20A1B2C3D4\r", 2},
        {"frame too short for its protocol-3 machine type", "$01R20070000000A1B2C3D1\r", 3},
        {"treadmill point with a bad unused value", ResultFrameText("X01" "003C82ZZ64", 2, "16"), 2},
        {"empty frame", "", 3},
    };
    for (const auto& c : cases) {
        const std::string before = Snapshot();
        // A frame that fails anywhere must leave every field untouched, even when its result block
        // was readable before the failure. The frame text is still recorded, and the error text is
        // never empty.
        const ResultDecoding d = HandleResultReply(member, c.frame, c.protocol);
        EXPECT_EQ(d.outcome, ResultFrameOutcome::Unreadable) << c.what;
        EXPECT_FALSE(d.error.empty()) << c.what;
        EXPECT_EQ(Snapshot(), before) << c.what;
        EXPECT_EQ(member.result_frame, c.frame) << c.what;
    }
}

TEST_F(ResultDecodingTest, AGoodFrameAfterABadOneGivesOneSetOfPoints) {
    // Two of the three announced points arrive, so this frame is refused whole.
    EXPECT_EQ(Decode("T0108003C" "X03" "001E78325A" "003C823C5F").outcome, ResultFrameOutcome::Unreadable);
    // No points survive from the refused frame, so only this frame's two are stored, and its 600 s
    // sets the status to "F".
    EXPECT_EQ(Decode("T0108003C" "X02" "001E78325A" "003C823C5F").outcome, ResultFrameOutcome::Decoded);
    EXPECT_EQ(Settings().data_points.size(), 2u);
    EXPECT_EQ(Sent().status, L"F");
}

TEST_F(ResultDecodingTest, CountsOfFF) {
    std::string items;
    // FF, the largest two-digit count, announces 255 items; each sets distance to 1, so the last
    // one leaves total_distance at 1.
    for (int i = 0; i < 255; ++i) items += "090001";
    std::string points;
    for (int i = 0; i < 255; ++i) points += "001E78325A";
    EXPECT_EQ(Decode("TFF" + items + "XFF" + points).outcome, ResultFrameOutcome::Decoded);
    EXPECT_EQ(Settings().data_points.size(), 255u);
    EXPECT_EQ(Settings().data_point_count, 255);
    EXPECT_EQ(Settings().total_distance, 1);
}

TEST_F(ResultDecodingTest, ActivityWithoutSettingsKeepsItsResult) {
    Sent().settings.reset();
    // Settings are created for the activity so the results have somewhere to go. With no steps the
    // plan is 0 s, and 0x3C tens = 600 s gives "O".
    EXPECT_EQ(Decode("T03" "0904D2" "0B04D2" "08003C" + kOnePoint).outcome, ResultFrameOutcome::Decoded);
    ASSERT_NE(Sent().settings, nullptr);
    EXPECT_EQ(Settings().total_distance, 1234);
    EXPECT_EQ(Settings().total_calories, 123);
    EXPECT_EQ(Settings().data_points.size(), 1u);
    EXPECT_EQ(Sent().status, L"O");  // planned 0 s
}

TEST_F(ResultDecodingTest, DecodersOnTheirOwn) {
    std::vector<std::string> report;
    // "T0209" announces two items but the frame ends inside the first, so ParseResults fails and
    // writes nothing.
    EXPECT_FALSE(ParseResults(ResultFrameText("T0209"), Sent(), 2, &report));
    EXPECT_EQ(Snapshot(), "N,0,0,0,0,0,0,0,0");
    // A frame without a "T" block is not an error for ParseResults; it adds no report line.
    EXPECT_TRUE(ParseResults(ResultFrameText("X00"), Sent(), 2, &report));  // no block: nothing to do
    EXPECT_TRUE(report.empty());
    EXPECT_TRUE(ParseResults(ResultFrameText("T010904D2"), Sent(), 2, &report));
    EXPECT_EQ(Settings().total_distance, 1234);
    EXPECT_EQ(report.size(), 1u);

    // Two points are announced but only one follows, so the result is Unreadable. A frame with no
    // "X" block gives NothingToUpload.
    EXPECT_EQ(ParseDataPoints(ResultFrameText("X02001E78325A"), Sent()), ResultFrameOutcome::Unreadable);
    EXPECT_EQ(ParseDataPoints(ResultFrameText("T00"), Sent()), ResultFrameOutcome::NothingToUpload);
    // The report is optional; given one, a line for the points is appended after the earlier
    // results line, making two.
    EXPECT_EQ(ParseDataPoints(ResultFrameText(kOnePoint), Sent(), &report), ResultFrameOutcome::Decoded);
    EXPECT_EQ(report.size(), 2u);
    // Called directly, the treadmill decoder reads the point as a treadmill's even though the
    // frame's type is "01", so 0x64 gives speed 10.0.
    EXPECT_EQ(ParseTreadmillDataPoints(ResultFrameText("X01003C820064"), Sent()), ResultFrameOutcome::Decoded);
    EXPECT_DOUBLE_EQ(Settings().data_points.back()->rpm_or_speed, 10.0);
}

}  // namespace

// ------------------------------------------------------ a whole frame or not

namespace {

// One frame checked by ResultFrameGap under a protocol. whole means the gap it returns is empty.
struct GapCase {
    const char* shows;
    std::string frame;
    int protocol;
    bool whole;
};

TEST(ResultFrameGap, OnlyAFrameInItsLayoutEndedByItsCrAndHoldingWhatItsCountsAnnounceIsWhole) {
    const std::string points = "X02001E78325A003C7A3458";
    // Two items, 08 and 33, then two points: a frame that holds everything its counts announce.
    const std::string whole2 = ResultFrameText("T02080012330078" + points);
    const std::string whole3 = ResultFrameText("T020800B4330078" + points, 3);
    const std::string onlyPoints = ResultFrameText(points);
    // A frame is whole only if it fits its protocol's layout, ends in one CR straight after the
    // checksum, and holds every item and point its counts announce. Blocks must come "T" then "X",
    // at most once each, with nothing else between them. Missing blocks announce nothing, so they
    // do not make a frame short.
    const std::vector<GapCase> cases = {
        {"protocol 2, both blocks", whole2, 2, true},
        {"protocol 3, both blocks", whole3, 3, true},
        {"no blocks at all: nothing announced", ResultFrameText(""), 2, true},
        {"no result block", ResultFrameText(points), 2, true},
        {"the same frame without its CR", whole2.substr(0, whole2.size() - 1), 2, false},
        {"cut inside the data points", whole2.substr(0, 40), 2, false},
        {"cut inside the result block", whole2.substr(0, 20), 2, false},
        {"cut inside the result block, a CR after it", whole2.substr(0, 22) + "\r", 2, false},
        {"a point fewer than its count", ResultFrameText("T02080012330078X03001E78325A003C7A3458"), 2, false},
        {"an item fewer than its count", ResultFrameText("T03080012330078" + points), 2, false},
        {"a protocol-3 head too short for its machine type", "$01R200700000\r", 3, false},
        {"a protocol-2 frame read under protocol 3", ResultFrameText("", 2).substr(0, 17) + "\r", 3, false},
        // Blocks only where the layout puts them, and nothing else on the line.
        {"lower-case digits are digits", "$01R20a1b2c3d401X01001e78325a4e\r", 2, true},
        {"a head, then another machine's whole result",
         "$01R204D3C2B1A01$02R208B7A6F5E01T020800123300C7X02001E7AC75A003C7A345800\r", 2, false},
        {"a head, then another machine's result without its \"$\"",
         "$01R204D3C2B1A0102R208B7A6F5E01T020800123300C7X02001E7AC75A003C7A345800\r", 2, false},
        {"a stray digit inside the points", ResultFrameText("T02080012330078X02001E787325A003C7A3458"), 2, false},
        {"a byte after the checksum", onlyPoints.substr(0, onlyPoints.size() - 1) + "0\r", 2, false},
        {"a byte after the CR", whole2 + "0", 2, false},
        {"the data points before the result block", ResultFrameText(points + "T02080012330078"), 2, false},
        {"a block the layout does not know", ResultFrameText("Y02080012330078" + points), 2, false},
        {"a letter inside the card", "$01R20A1B2C3G401" + points + "4E\r", 2, false},
        {"no checksum", onlyPoints.substr(0, onlyPoints.size() - 3) + "\r", 2, false},
        {"a second result block", ResultFrameText("T0108001233T01330078" + points), 2, false},
    };
    for (const GapCase& c : cases) {
        // The frame text is printed with each failure because many cases differ only by a byte.
        EXPECT_EQ(ResultFrameGap(c.frame, c.protocol).empty(), c.whole) << c.shows << ": " << c.frame;
    }
}

}  // namespace
