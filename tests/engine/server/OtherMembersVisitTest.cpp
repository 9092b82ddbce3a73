// A visit answer that names another member than the one asked for (a server
// or a cache that ignored the member filter): at a login, at the lookup of a
// result's member and as a new visit, through the local HTTPS server. Each
// row is one way the server writes the visit's "user".
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings_model/Globals.h"
#include "tests/engine/server/LinkTestSupport.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;

// Anna (member 77) at the bike: her result frame, exercise 7001 of her visit
// 5001 as the last-visit answer shows it, and the visit a login opens.
const MachineFrame kResultFrame{"$05R20D4C3B2A101T0108003CX01001E78325A4E\r", 2};
constexpr const char* kActivityTarget = "mach-api/visits_activities/7001/";
constexpr const char* kVisitTarget = "mach-api/visits/5001/";
constexpr const char* kNewActivityTarget = "mach-api/visits_activities/7009/";
constexpr const char* kNewVisitTarget = "mach-api/visits/5009/";
const std::string kRefusal = "$05E20D4C3B2A1020000\r";

// What becomes of the visit: used as the member's, not used as another
// member's, or unreadable (a visit object without "user" is no visit the
// reader takes, whoever it is of).
enum class Visit { Used, Others, Unreadable };

struct UserField {
    const char* name;
    const char* field;  // as it stands in the visit object, "" for none
    Visit visit;
};

const UserField kUserFields[] = {
    {"TheMember", R"("user":77,)", Visit::Used},
    {"AnotherMember", R"("user":78,)", Visit::Others},
    {"NoUserField", "", Visit::Unreadable},
    {"UserNull", R"("user":null,)", Visit::Used},
    {"TheMemberAsText", R"("user":"77",)", Visit::Used},
    {"AnotherMemberAsText", R"("user":"78",)", Visit::Others},
    {"UserZero", R"("user":0,)", Visit::Used},
    // A server that nests the member it names.
    {"TheMemberAsObject", R"("user":{"id":77,"username":"anna"},)", Visit::Used},
    {"AnotherMemberAsObject", R"("user":{"id":78,"username":"bert"},)", Visit::Others},
    {"AnotherMemberAsNestedText", R"("user":{"id":"78"},)", Visit::Others},
};

// A visit of member 77 with its "user" written as the row has it.
std::string VisitWithUser(int id, const std::vector<VisitActivity>& activities, const UserField& user)
{
    std::string visit = VisitObject(id, ServerTimeAgo(30min), activities);
    const std::string own = R"("user":77,)";
    visit.replace(visit.find(own), own.size(), user.field);
    return visit;
}

class OtherMembersVisit : public MachineLinkTest, public testing::WithParamInterface<UserField> {
protected:
    std::size_t Lines(const std::string& text) const { return output_.LogLinesContaining(text); }
    static Visit Kind() { return GetParam().visit; }

    // The journal shows the card by its last two characters only; the one
    // line about another member's visit names both members.
    void ExpectTheLines(const std::string& named) const
    {
        EXPECT_EQ(Lines("a1b2c3d4"), 0u);
        EXPECT_EQ(Lines("of member 78"), Kind() == Visit::Others ? 1u : 0u);
        if (Kind() == Visit::Others) {
            EXPECT_EQ(Lines(named), 1u) << testing::PrintToString(output_.LogLines());
        }
    }
};

TEST_P(OtherMembersVisit, AtALoginTheMemberGetsAVisitOfHerOwn)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(),
               "[" + VisitWithUser(5001, {{7001, "N", kBikeActivity}}, GetParam()) + "]");
    primary_.SetAnswer("POST", kVisitsTarget, {201, VisitObject(5009, ServerTimeAgo(0s), {{7009, "N", kBikeActivity}})});
    primary_.SetDefaultAnswer({200, "{}"});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
    EXPECT_EQ(link_->PopMachineReply().rfind("$05P20D4C3B2A1", 0), 0u);

    // Her result goes on the visit she was greeted on.
    ASSERT_TRUE(link_->UploadResult(kResultFrame));
    const std::size_t requests = Kind() == Visit::Used ? 5u : 6u;
    ASSERT_TRUE(RunUntil([&] {
        return LinkRequests(primary_).size() >= requests && !link_->RequestPending() &&
               link_->PendingUploadCount() == 0;
    })) << testing::PrintToString(LinkRequests(primary_));

    RequestList expected = {{"GET", kUserTarget}, {"GET", kTrainingsTarget}, {"GET", kLastVisitTarget}};
    if (Kind() == Visit::Used) {
        expected.insert(expected.end(), {{"PUT", kActivityTarget}, {"PUT", kVisitTarget}});
    } else {
        // As for a member with no visit: a new one, hers.
        expected.insert(expected.end(),
                        {{"POST", kVisitsTarget}, {"PUT", kNewActivityTarget}, {"PUT", kNewVisitTarget}});
    }
    EXPECT_EQ(LinkRequests(primary_), expected);
    if (Kind() != Visit::Used) {
        const std::string opened = LinkRecords(primary_).at(3).Body;
        EXPECT_NE(opened.find(R"("user":77)"), std::string::npos) << opened;
    }
    ExpectTheLines("the last visit the server gives for member 77 is visit 5001 of member 78 (card ******d4)");
}

TEST_P(OtherMembersVisit, AtAResultsLookupTheResultGoesOnNoOtherMembersExercise)
{
    // No login at this link: the server is asked for the card's member and
    // their last visit.
    MakeLink();
    link_->SetUploadRetryPolicy(UploadRetryPolicy{200, 200, 10});
    primary_.SetAnswer("GET", kUserTarget, {200, MemberAnswer()});
    primary_.SetAnswer("GET", kLastVisitTarget,
                       {200, "[" + VisitWithUser(5001, {{7001, "N", kBikeActivity}}, GetParam()) + "]"});
    primary_.SetDefaultAnswer({200, "{}"});
    ASSERT_TRUE(link_->UploadResult(kResultFrame));
    // Ends dropped as for a member with no visit, or taken.
    ASSERT_TRUE(RunUntil([&] {
        return !link_->RequestPending() && link_->PendingUploadCount() == 0 &&
               (Lines("dropped after its acknowledgement") == 1 || LinkRequests(primary_).size() == 4);
    }, 10s)) << testing::PrintToString(LinkRequests(primary_));

    RequestList expected = {{"GET", kUserTarget}, {"GET", kLastVisitTarget}};
    if (Kind() == Visit::Used)
        expected.insert(expected.end(), {{"PUT", kActivityTarget}, {"PUT", kVisitTarget}});
    EXPECT_EQ(LinkRequests(primary_), expected);
    ExpectTheLines("dropped after its acknowledgement: the last visit the server gives for member 77 is visit 5001 "
                   "of member 78, not used: member 77 has no visit of their own");
    EXPECT_EQ(Lines("dropped after its acknowledgement: the last visit of member 77 cannot be read"),
              Kind() == Visit::Unreadable ? 1u : 0u);
}

TEST_P(OtherMembersVisit, ANewVisitOfAnotherMemberRefusesTheLogin)
{
    MakeLink();
    ServeLogin(primary_, MemberAnswer(), ProgrammeAnswer(), "[]");
    primary_.SetAnswer("POST", kVisitsTarget, {201, VisitWithUser(5009, {{7009, "N", kBikeActivity}}, GetParam())});
    Login();
    ASSERT_TRUE(WaitForCodes(1));
    switch (Kind()) {
    case Visit::Used:
        EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_REPLY_QUEUED}));
        EXPECT_EQ(link_->PopMachineReply().rfind("$05P20D4C3B2A1", 0), 0u);
        EXPECT_EQ(link_->PersonCount(), 1u);
        break;
    case Visit::Others:
        EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_ERROR_REPLY_QUEUED}));
        EXPECT_EQ(link_->PopMachineReply(), kRefusal);
        EXPECT_EQ(link_->PersonCount(), 0u);
        break;
    case Visit::Unreadable:
        EXPECT_EQ(owner_->Codes(), (std::vector<WPARAM>{COMM_FAILED}));
        EXPECT_EQ(link_->PopMachineReply(), "");
        EXPECT_EQ(link_->PersonCount(), 0u);
        break;
    }
    ExpectTheLines("the new visit the server gives for member 77 is visit 5009 of member 78 (card ******d4)");
}

INSTANTIATE_TEST_SUITE_P(UserFields, OtherMembersVisit, testing::ValuesIn(kUserFields),
                         [](const testing::TestParamInfo<UserField>& info) { return std::string(info.param.name); });

}  // namespace
