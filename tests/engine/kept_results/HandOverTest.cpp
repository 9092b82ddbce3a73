// The hand-over's one state: what the stop of the program before has come
// to and which reads are in, against every question asked of it. Each row
// is what happened, in order, and what each question answers then.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/kept_results/HandOver.h"

namespace {

using Stop = HandOver::Stop;
using Answer = HandOver::Answer;

// What happens: the window's word, or the spool's thread's progress.
enum class Step {
    FirstLookDone,     // the start's first look read
    FirstLookWaiting,  // what it took over not yet in the book
    BookTookIt,        // ... now it is
    Ask,
    Taken,
    RanOut,
    NotComing,
    RunsOn,
    Ended,
    FollowedRead,  // the spool saw the folder let go, and read it
    ForcedRead,    // the read the last step asked for is done
    CannotFollow,  // the folder cannot be looked at
    HeldAgain,     // after its read, a program holds the folder again
    LetGoAgain,    // ... and lets it go: the spool read what it left
};

struct Expect {
    Stop Where;
    bool Pending;
    bool LoginWaits;
    bool PortsOpenBeforeTheBook;
    bool HeldPortsWait;
    bool CopiesReadFirst;
    bool Following;
    // The read the last step asked for (0: none).
    std::uint64_t ReadAsked;
};

struct Row {
    const char* Name;
    std::vector<Step> Steps;
    Expect Then;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.Name; }

class HandOverStates : public testing::TestWithParam<Row> {};

TEST_P(HandOverStates, AnswerEveryQuestionAsTheStopAndTheReadsStand) {
    HandOver::Reads reads;
    HandOver handOver([&] { return reads; });
    std::uint64_t asked = 0;
    std::uint64_t lastAsked = 0;
    for (const Step step : GetParam().Steps) {
        asked = 0;
        switch (step) {
            case Step::FirstLookDone: reads.DoneUpTo = std::max<std::uint64_t>(reads.DoneUpTo, 1); break;
            case Step::FirstLookWaiting:
                reads.DoneUpTo = std::max<std::uint64_t>(reads.DoneUpTo, 1);
                reads.TakenOverWaiting = true;
                break;
            case Step::BookTookIt: reads.TakenOverWaiting = false; break;
            case Step::Ask: handOver.StopAsked(); break;
            case Step::Taken: asked = handOver.StopAnswered(Answer::Taken); break;
            case Step::RanOut: asked = handOver.StopAnswered(Answer::RanOut); break;
            case Step::NotComing: asked = handOver.StopAnswered(Answer::NotComing); break;
            case Step::RunsOn: handOver.StopRunsOn(); break;
            case Step::Ended: asked = handOver.StopEnded(); break;
            case Step::FollowedRead:
                ASSERT_NE(handOver.Following(), 0u) << "a read while nothing was followed";
                reads.DoneUpTo = std::max(reads.DoneUpTo, handOver.Following());
                reads.LetGoSeen = true;
                break;
            case Step::ForcedRead:
                ASSERT_NE(lastAsked, 0u) << "no read was asked";
                reads.DoneUpTo = std::max(reads.DoneUpTo, lastAsked);
                reads.HeldAgain = false;  // every read of the folder takes in what it left
                break;
            case Step::CannotFollow: reads.CanFollow = false; break;
            case Step::HeldAgain:
                ASSERT_TRUE(handOver.Watching()) << "held again while nothing was watched";
                reads.HeldAgain = true;
                break;
            case Step::LetGoAgain:
                reads.HeldAgain = false;
                reads.LetGoSeen = true;
                break;
        }
        if (asked != 0) lastAsked = asked;
    }
    const Expect& want = GetParam().Then;
    EXPECT_EQ(handOver.Where(), want.Where);
    EXPECT_EQ(handOver.Pending(), want.Pending);
    EXPECT_EQ(handOver.BookWhole(), !want.Pending);
    EXPECT_EQ(handOver.LoginWaits(), want.LoginWaits);
    EXPECT_EQ(handOver.PortsOpenBeforeTheBook(), want.PortsOpenBeforeTheBook);
    EXPECT_EQ(handOver.HeldPortsWait(), want.HeldPortsWait);
    EXPECT_EQ(handOver.CopiesReadFirst(), want.CopiesReadFirst);
    EXPECT_EQ(handOver.Following() != 0, want.Following);
    EXPECT_EQ(asked, want.ReadAsked);
}

using S = Step;
// Where, Pending, LoginWaits, PortsOpenBeforeTheBook, HeldPortsWait, CopiesReadFirst, Following, ReadAsked
const Row kRows[] = {
    // The service: its first look alone.
    {"FirstLookUnderWay", {}, {Stop::NotAsked, true, true, false, true, false, false, 0}},
    {"FirstLookRead", {S::FirstLookDone}, {Stop::NotAsked, false, false, false, false, false, false, 0}},
    {"FirstLookReadItsResultsNotInTheBookYet",
     {S::FirstLookWaiting},
     {Stop::NotAsked, true, true, false, true, false, false, 0}},
    {"FirstLookReadItsResultsInTheBook",
     {S::FirstLookWaiting, S::BookTookIt},
     {Stop::NotAsked, false, false, false, false, false, false, 0}},
    // The window stops the service.
    {"StopAsked", {S::FirstLookDone, S::Ask}, {Stop::Asked, true, true, false, true, true, true, 0}},
    {"StopTaken_ServiceHoldsTheFolder",
     {S::FirstLookDone, S::Ask, S::Taken},
     {Stop::Taken, true, true, false, true, true, true, 0}},
    {"StopTaken_ServiceLetGo", {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead},
     {Stop::Taken, false, false, false, false, false, false, 0}},
    {"StopTaken_LetGoBeforeTheAnswer", {S::FirstLookDone, S::Ask, S::FollowedRead, S::Taken},
     {Stop::Taken, false, false, false, false, false, false, 0}},
    {"StopTaken_EndedBeforeTheLetGoWasSeen_ReadAskedNow",
     {S::FirstLookDone, S::Ask, S::Taken, S::Ended},
     {Stop::Ended, true, true, false, true, true, false, 2}},
    {"StopTaken_EndedAndRead", {S::FirstLookDone, S::Ask, S::Taken, S::Ended, S::ForcedRead},
     {Stop::Ended, false, false, false, false, false, false, 0}},
    {"StopTaken_LetGoSeenThenEnded_NoSecondRead",
     {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead, S::Ended},
     {Stop::Ended, false, false, false, false, false, false, 0}},
    {"StopTaken_EndedTwice_ASecondReadEachTime",
     {S::FirstLookDone, S::Ask, S::Taken, S::Ended, S::ForcedRead, S::Ended},
     {Stop::Ended, true, true, false, true, true, false, 3}},
    {"StopRunsOnPastTheWait", {S::FirstLookDone, S::Ask, S::Taken, S::RunsOn},
     {Stop::RunsOn, true, true, true, true, true, true, 0}},
    {"StopRunsOn_ThenLetGo", {S::FirstLookDone, S::Ask, S::Taken, S::RunsOn, S::FollowedRead},
     {Stop::RunsOn, false, false, true, false, false, false, 0}},
    {"RunsOnOnlyAfterATakenStop", {S::FirstLookDone, S::Ask, S::RunsOn},
     {Stop::Asked, true, true, false, true, true, true, 0}},
    // The call ran out: a prompt answered later may still stop the service.
    {"CallRanOut_ServiceHoldsTheFolder", {S::FirstLookDone, S::Ask, S::RanOut},
     {Stop::RanOut, true, false, false, true, true, true, 0}},
    {"CallRanOut_ThenTheServiceLetGo", {S::FirstLookDone, S::Ask, S::RanOut, S::FollowedRead},
     {Stop::RanOut, false, false, false, false, false, false, 0}},
    {"CallRanOut_TheFolderCannotBeFollowed", {S::FirstLookDone, S::Ask, S::RanOut, S::CannotFollow},
     {Stop::RanOut, true, false, true, false, true, true, 0}},
    // Refused, failed, no service: nothing is handed over.
    {"NotComing_ReadAskedNow", {S::FirstLookDone, S::Ask, S::NotComing},
     {Stop::NotComing, true, false, false, false, true, false, 2}},
    {"NotComing_Read", {S::FirstLookDone, S::Ask, S::NotComing, S::ForcedRead},
     {Stop::NotComing, false, false, false, false, false, false, 0}},
    {"NotComing_TheLetGoSeenBefore_NoRead", {S::FirstLookDone, S::Ask, S::FollowedRead, S::NotComing},
     {Stop::NotComing, false, false, false, false, false, false, 0}},
    {"NotComing_AnEndAfterItChangesNothing", {S::FirstLookDone, S::Ask, S::NotComing, S::ForcedRead, S::Ended},
     {Stop::NotComing, false, false, false, false, false, false, 0}},
    {"AnsweredOnce_ALaterAnswerChangesNothing", {S::FirstLookDone, S::Ask, S::Taken, S::NotComing},
     {Stop::Taken, true, true, false, true, true, true, 0}},
    {"AskedTwice_CountsOnce", {S::FirstLookDone, S::Ask, S::Ask, S::Taken, S::FollowedRead},
     {Stop::Taken, false, false, false, false, false, false, 0}},
    // After the read of what the service left, a program holds the folder
    // again (the service started again, or only now, while the prompt is
    // open): its ports wait, a port that opens reads the memory first, and
    // its let-go or the stop's end reads what it left.
    {"CallRanOut_LetGo_HeldAgain", {S::FirstLookDone, S::Ask, S::RanOut, S::FollowedRead, S::HeldAgain},
     {Stop::RanOut, true, false, false, true, true, false, 0}},
    {"CallRanOut_HeldAgain_LetGoAgain",
     {S::FirstLookDone, S::Ask, S::RanOut, S::FollowedRead, S::HeldAgain, S::LetGoAgain},
     {Stop::RanOut, false, false, false, false, false, false, 0}},
    {"StopTaken_HeldAgain_LoginsWaitAsForTheFirst",
     {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead, S::HeldAgain},
     {Stop::Taken, true, true, false, true, true, false, 0}},
    {"StopTaken_HeldAgain_ThenEnded_ReadAskedNow",
     {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead, S::HeldAgain, S::Ended},
     {Stop::Ended, true, true, false, true, true, false, 3}},
    {"StopTaken_HeldAgain_EndedAndRead",
     {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead, S::HeldAgain, S::Ended, S::ForcedRead},
     {Stop::Ended, false, false, false, false, false, false, 0}},
    {"StopTaken_HeldAgainAndLetGo_ThenEnded_NoSecondRead",
     {S::FirstLookDone, S::Ask, S::Taken, S::FollowedRead, S::HeldAgain, S::LetGoAgain, S::Ended},
     {Stop::Ended, false, false, false, false, false, false, 0}},
    {"StopRunsOn_HeldAgain", {S::FirstLookDone, S::Ask, S::Taken, S::RunsOn, S::FollowedRead, S::HeldAgain},
     {Stop::RunsOn, true, true, true, true, true, false, 0}},
    {"LetGoBeforeTheAnswer_HeldAgain_Refused_ReadAskedNow",
     {S::FirstLookDone, S::Ask, S::FollowedRead, S::HeldAgain, S::NotComing},
     {Stop::NotComing, true, false, false, false, true, false, 3}},
};

// What the window's close says of the service hangs on this: a service
// that holds the folder again has not stopped.
TEST(HandOverLetGo, IsUndoneWhileAProgramHoldsTheFolderAgain) {
    HandOver::Reads reads;
    HandOver handOver([&] { return reads; });
    handOver.StopAsked();
    handOver.StopAnswered(Answer::RanOut);
    EXPECT_FALSE(handOver.LetGoSeen());
    reads.LetGoSeen = true;
    EXPECT_TRUE(handOver.LetGoSeen());
    reads.HeldAgain = true;
    EXPECT_FALSE(handOver.LetGoSeen());
    reads.HeldAgain = false;
    EXPECT_TRUE(handOver.LetGoSeen());
}

INSTANTIATE_TEST_SUITE_P(Table, HandOverStates, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.Name); });

}  // namespace
