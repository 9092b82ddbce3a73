// The machine links kept past their port's close: which are kept, for how
// long a link that only lists members stays, which go when too many are
// kept, and a new controller of the port taking a machine's link back.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/KeptLinks.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace server_test;
using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "ttyUSB0";

// What a kept link holds when its port closes.
enum class Holds { Nothing, Member, Result };

struct KeptLinkRow {
    const char* Id;
    Holds What;
    std::chrono::minutes KeptAt;  // after the test's start
};

class KeptLinksTest : public testing::Test {
protected:
    void SetUp() override {
        ResetGlobalsForTest();
        // Nothing answers there: a result waits out its (long) retry pause.
        settings_.Write({{"Address", "https://127.0.0.1:1/"}, {"AuthUsername", "gym"}, {"AuthPassword", "x"}});
    }
    void TearDown() override { ResetGlobalsForTest(); }

    void MakeKeeper(KeptLinkBounds bounds) {
        keeper_ = std::make_unique<KeptLinks>(bounds, [this] { return now_; });
    }

    // A machine link of the port, closed with its port, holding what the row says.
    std::unique_ptr<CommunicationCtrl> Link(const KeptLinkRow& kept) {
        auto link = std::make_unique<CommunicationCtrl>(Utf8Id(kept.Id), kPort);
        if (kept.What == Holds::Member) {
            auto member = std::make_unique<webPerson>();
            member->id = 77;
            link->AddPerson(std::move(member));
        } else if (kept.What == Holds::Result) {
            link->SetUploadRetryPolicy({60 * 60 * 1000, 60 * 60 * 1000, 100});
            UploadStep step;
            step.What = std::string("result at machine ") + kept.Id;
            step.ActivityPath = std::string(kept.Id) + "/";
            step.ActivityBody = "{}";
            step.Machine = kept.Id;
            step.Port = kPort;
            step.Order = NextUploadOrder();
            link->AdoptKeptUpload(step);
            CommunicationCtrl* waiting = link.get();
            EXPECT_TRUE(RunUntil([waiting] { return !waiting->RequestPending(); }));
            EXPECT_EQ(link->PendingUploadCount(), 1u);
        }
        return link;
    }

    void Keep(const KeptLinkRow& kept) {
        now_ = start_ + kept.KeptAt;
        std::unique_ptr<CommunicationCtrl> link = Link(kept);
        CommunicationCtrl* server = link.get();
        keeper_->Take(std::move(link), server);
    }

    static std::wstring Utf8Id(const char* id) { return std::wstring(id, id + std::char_traits<char>::length(id)); }

    // The ids of the kept links, each taken back to look and kept again.
    std::vector<std::string> KeptIds(const std::vector<KeptLinkRow>& rows) {
        std::vector<std::string> ids;
        std::vector<std::unique_ptr<MachineLink>> taken;
        for (const KeptLinkRow& kept : rows) {
            if (auto link = keeper_->TakeBack(Utf8Id(kept.Id), PortIdentity{kPort, ""})) {
                ids.emplace_back(kept.Id);
                taken.push_back(std::move(link));
            }
        }
        for (auto& link : taken) {
            auto* server = dynamic_cast<CommunicationCtrl*>(link.get());
            keeper_->Hold(std::move(link), server);
        }
        return ids;
    }

    TempSettings settings_;
    LogCapture log_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point now_ = start_;
    std::unique_ptr<KeptLinks> keeper_;
};

using std::chrono::minutes;
constexpr minutes kLimit{240};

struct BoundCase {
    const char* Name;
    std::size_t MaxLinks;
    std::vector<KeptLinkRow> Links;
    minutes ReleasedAt;  // when ReleaseFinished runs, after the start
    std::vector<std::string> Left;
    std::vector<std::string> LogLines;
};

TEST_F(KeptLinksTest, TheBoundsOfLinksKeptForTheirMembers) {
    const std::vector<BoundCase> cases = {
        {"a link with neither member nor result goes with its port", 8, {{"0101", Holds::Nothing, minutes(0)}},
         minutes(0), {}, {}},
        {"a member's link stays within the limit", 8, {{"0101", Holds::Member, minutes(0)}}, kLimit, {"0101"}, {}},
        {"a member's link goes past the limit, with a line",
         8,
         {{"0101", Holds::Member, minutes(0)}, {"0102", Holds::Member, minutes(60)}},
         kLimit + minutes(1),
         {"0102"},
         {"Kept server link of machine 0101 (port ttyUSB0) released after 241 min without their results: its 1 "
          "listed member(s) go"}},
        {"a link with a result stays past the limit", 8, {{"0103", Holds::Result, minutes(0)}}, kLimit * 2,
         {"0103"}, {}},
        {"when full, the member's link kept longest goes",
         2,
         {{"0101", Holds::Member, minutes(0)},
          {"0102", Holds::Member, minutes(1)},
          {"0104", Holds::Member, minutes(2)}},
         minutes(3),
         {"0102", "0104"},
         {"Kept server links full (2): the server link of machine 0101 (port ttyUSB0), kept longest, is released; "
          "its 1 listed member(s) go"}},
        {"when full, a member's link goes before older links with results",
         2,
         {{"0103", Holds::Result, minutes(0)},
          {"0101", Holds::Member, minutes(1)},
          {"0105", Holds::Result, minutes(2)}},
         minutes(3),
         {"0103", "0105"},
         {"server link of machine 0101 (port ttyUSB0), kept longest, is released"}},
        {"links with results are never dropped for room",
         1,
         {{"0103", Holds::Result, minutes(0)}, {"0105", Holds::Result, minutes(1)}},
         minutes(2),
         {"0103", "0105"},
         {}},
    };
    for (const BoundCase& row : cases) {
        SCOPED_TRACE(row.Name);
        MakeKeeper({kLimit, row.MaxLinks});
        for (const KeptLinkRow& kept : row.Links) {
            Keep(kept);
        }
        now_ = start_ + row.ReleasedAt;
        keeper_->ReleaseFinished();
        EXPECT_EQ(KeptIds(row.Links), row.Left);
        EXPECT_EQ(keeper_->Count(), row.Left.size());
        for (const std::string& line : row.LogLines) {
            EXPECT_TRUE(log_.Saw(line)) << line << "\n" << ::testing::PrintToString(log_.Lines());
        }
        keeper_.reset();
    }
}

// A new controller of the port asks for a machine's link: the one its
// machine had on that port before comes back, with its member listed.
TEST_F(KeptLinksTest, ANewControllerOfThePortTakesTheMachinesKeptLinkBack) {
    MakeKeeper({});
    Keep({"0101", Holds::Member, minutes(0)});
    ASSERT_EQ(keeper_->Count(), 1u);

    CommunicationLinkFactory serverLinks;
    KeepingLinkFactory links(serverLinks, *keeper_);
    RecordingWindow owner;
    EXPECT_EQ(links.TakeKeptLink(L"0101", {"ttyUSB1", ""}, "", owner.Handle()), nullptr) << "another port";
    EXPECT_EQ(links.TakeKeptLink(L"0201", {kPort, ""}, "", owner.Handle()), nullptr) << "another machine";

    std::unique_ptr<MachineLink> link = links.MakeMachineLink(L"0101", {kPort, ""}, "", owner.Handle());
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->HasWorkPending()) << "a new link, not the one that lists the member";
    EXPECT_EQ(keeper_->Count(), 0u);
    EXPECT_TRUE(log_.Saw("Port ttyUSB0: the kept server link of machine 0101 is used again (0 result(s), 1 listed "
                         "member(s))"));

    // Let go by its new controller: kept again, posting nowhere.
    link.reset();
    EXPECT_EQ(keeper_->Count(), 1u);
    keeper_.reset();
    EXPECT_TRUE(IsWindow(owner.Handle())) << "a kept link released its last controller's window";
}

}  // namespace
