// A member's results that wait for the server to name her, at two bikes
// (links "0105" and "0106", one book), against local HTTPS servers: her
// visit's exercises take them in the order they were acknowledged, whichever
// lookup answers first, also when the earlier one still waits for a link of
// its own after a restart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kept_results/KeptRecord.h"
#include "engine/server/EngineLinks.h"
#include "engine/server/UploadBook.h"
#include "tests/engine/server/LinkTestSupport.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFirstRide = "mach-api/visits_activities/7001/";
constexpr const char* kSecondRide = "mach-api/visits_activities/7002/";
constexpr const char* kVisit = "mach-api/visits/5001/";
// Her results, told apart by their pulse.
constexpr int kEarlierPulse = 111;
constexpr int kLaterPulse = 122;

// Another member's card (Bo), whose lookup keeps a link busy.
constexpr const char* kBoUserTarget = "mach-api/users/?shortcardrfid=11223344";
constexpr const char* kBoSecondUserTarget = "mach-api/users/?cardrfid=11223344";

// A bike's result at this address of the card as the machine sends it (her
// D4C3B2A1), one data point with this pulse.
MachineFrame RideResult(const std::string& address, int pulse, const std::string& card = "D4C3B2A1")
{
    char hexPulse[3];
    std::snprintf(hexPulse, sizeof hexPulse, "%02X", pulse);
    return {"$" + address + "R20" + card + "01T0108003CX01001E" + hexPulse + "325A4E\r", 2};
}

// The PUT bodies of a target, in order.
std::vector<std::string> BodiesTo(const LocalHttpsServer& server, const std::string& target)
{
    std::vector<std::string> bodies;
    for (const RecordedRequest& request : server.Requests()) {
        if (request.Method == "PUT" && request.Target == target)
            bodies.push_back(request.Body);
    }
    return bodies;
}

bool CarriesPulse(const std::string& body, int pulse)
{
    return body.find(R"("poms":[{"HR":)" + std::to_string(pulse) + ",") != std::string::npos;
}

// The place of the first request of this method and target; the count when none.
std::size_t FirstAt(const RequestList& requests, const std::string& method, const std::string& target)
{
    return static_cast<std::size_t>(
        std::find(requests.begin(), requests.end(), std::make_pair(method, target)) - requests.begin());
}

class AwaitingOrder : public MachineLinkTest {
protected:
    void TearDown() override
    {
        engine_.reset();
        later_.reset();
        link_.reset();
        MachineLinkTest::TearDown();
    }

    // Her visit of two rides at bikes, 30 minutes old, on `server`; another
    // member's card (Bo) is known nowhere, answered after `boDelay`.
    void ServeHerVisit(LocalHttpsServer& server, std::chrono::milliseconds boDelay)
    {
        server.SetAnswer("GET", kLastVisitTarget,
                         {200, "[" + VisitObject(5001, ServerTimeAgo(30min),
                                                 {{7001, "N", kBikeActivity}, {7002, "N", kBikeActivity}}) + "]"});
        for (const char* target : {kFirstRide, kSecondRide, kVisit})
            server.SetAnswer("PUT", target, {200, "{}"});
        primary_.SetAnswer("GET", kBoUserTarget, CannedAnswer(200, "[]").After(boDelay));
        second_.SetAnswer("GET", kBoSecondUserTarget, {200, "[]"});
        primary_.SetDefaultAnswer({200, "{}"});
        second_.SetDefaultAnswer({200, "{}"});
    }

    // Her rides took her results in their order, each once, and her visit
    // was closed after both.
    void ExpectInTheirOrder(const LocalHttpsServer& server)
    {
        const std::vector<std::string> first = BodiesTo(server, kFirstRide);
        const std::vector<std::string> second = BodiesTo(server, kSecondRide);
        ASSERT_EQ(first.size(), 1u) << testing::PrintToString(LinkRequests(server));
        ASSERT_EQ(second.size(), 1u) << testing::PrintToString(LinkRequests(server));
        EXPECT_TRUE(CarriesPulse(first[0], kEarlierPulse)) << "her later result took her first ride: " << first[0];
        EXPECT_TRUE(CarriesPulse(second[0], kLaterPulse)) << "her earlier result took her second ride: " << second[0];
        const RequestList requests = LinkRequests(server);
        const std::size_t close = FirstAt(requests, "PUT", kVisit);
        ASSERT_LT(close, requests.size()) << "her visit was not closed";
        EXPECT_GT(close, FirstAt(requests, "PUT", kFirstRide));
        EXPECT_GT(close, FirstAt(requests, "PUT", kSecondRide));
    }

    std::unique_ptr<CommunicationCtrl> later_;
    std::unique_ptr<UploadBook> book_;
    std::unique_ptr<EngineLinks> engine_;
};

// Which lookup is slower: the one of the earlier result's link.
enum class Slower {
    // That link looks another member's card up first, slowly; her later
    // result's link asks for her at once.
    AnotherCardFirst,
    // Its lookup of her is under way, slowly; her later result's link asks
    // for her once it has looked another member's card up.
    HerOwnLookup,
};

struct OrderCase {
    const char* what;
    Slower slower;
    bool secondServerOnly;  // the primary knows no member of her card
    // Her earlier result was acknowledged this long ago (over an hour
    // before her open visit began: it is not that visit's).
    std::chrono::hours earlierAge;
};

TEST_F(AwaitingOrder, HerResultsAtTwoBikesTakeHerRidesInTheOrderAcknowledgedWhicheverLookupAnswersFirst)
{
    // No link lists her (the program was started while she rode): her
    // first ride's result at bike 05, then her second's at bike 06, both
    // wait for the server to name her. The later one's lookup answers
    // first.
    const OrderCase cases[] = {
        {"the earlier result's link looks another card up first", Slower::AnotherCardFirst, false, 0h},
        {"the earlier result's own lookup is under way, slower; it is let go", Slower::HerOwnLookup, false, 0h},
        {"the second server alone knows her", Slower::AnotherCardFirst, true, 0h},
        {"the earlier result is older than her open visit: dropped alone", Slower::AnotherCardFirst, false, 3h},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        later_.reset();
        MakeLink(true);
        // A book of this case's own: the rides the one before took are done.
        book_ = std::make_unique<UploadBook>();
        link_->SetUploadBook(book_.get());
        later_ = std::make_unique<CommunicationCtrl>(L"0106", "ttyUSB1");
        later_->SetOwnerWindow(owner_->Handle());
        later_->SetUploadBook(book_.get());
        primary_.ClearRequests();
        second_.ClearRequests();
        LocalHttpsServer& hers = c.secondServerOnly ? second_ : primary_;
        ServeHerVisit(hers, c.slower == Slower::AnotherCardFirst ? 1500ms : 300ms);
        const std::string member = MemberAnswer();
        if (c.secondServerOnly) {
            primary_.SetAnswer("GET", kUserTarget, {200, "[]"});
            second_.SetAnswer("GET", kSecondUserTarget, {200, member});
        } else if (c.slower == Slower::HerOwnLookup) {
            // The first to ask for her waits: the earlier result's link.
            primary_.SetAnswers("GET", kUserTarget, {CannedAnswer(200, member).After(1500ms), {200, member}});
        } else {
            primary_.SetAnswer("GET", kUserTarget, {200, member});
        }

        MachineFrame earlier = RideResult("05", kEarlierPulse);
        earlier.order = NextUploadOrder();
        earlier.acknowledged_at_ms = WallClockMs() - std::chrono::milliseconds(c.earlierAge).count();
        const MachineFrame bo = RideResult("06", 100, "44332211");
        if (c.slower == Slower::AnotherCardFirst) {
            ASSERT_TRUE(link_->UploadResult(RideResult("05", 100, "44332211")));
            ASSERT_TRUE(link_->UploadResult(earlier));
        } else {
            ASSERT_TRUE(link_->UploadResult(earlier));
            ASSERT_TRUE(later_->UploadResult(bo));
        }
        ASSERT_TRUE(later_->UploadResult(RideResult("06", kLaterPulse)));

        const auto idle = [&] {
            return link_->PendingUploadCount() == 0 && later_->PendingUploadCount() == 0 && !link_->RequestPending() &&
                   !later_->RequestPending();
        };
        ASSERT_TRUE(RunUntil(idle, 10s)) << testing::PrintToString(LinkRequests(hers));
        ProcessMessagesFor(100ms);
        const RequestList requests = LinkRequests(hers);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::make_pair(std::string("GET"),
                                                                             std::string(kLastVisitTarget))),
                  1)
            << "one lookup names her for both: " << testing::PrintToString(requests);
        if (c.earlierAge > 1h) {
            EXPECT_TRUE(output_.AnyLineContains("started after the result was acknowledged"));
            const std::vector<std::string> first = BodiesTo(hers, kFirstRide);
            ASSERT_EQ(first.size(), 1u) << testing::PrintToString(requests);
            EXPECT_TRUE(CarriesPulse(first[0], kLaterPulse)) << first[0];
            EXPECT_TRUE(BodiesTo(hers, kSecondRide).empty()) << "her second ride stays open";
            EXPECT_TRUE(BodiesTo(hers, kVisit).empty()) << "her visit stays open";
            continue;
        }
        ExpectInTheirOrder(hers);
    }
}

// The results an ended program left, each waiting for its member: another
// member's at each of MAX_RECOVERING_LINKS bikes (all but the first still
// looked up: the server is down for those), then her earlier ride's at one
// more bike, which waits for a link of its own, and her later ride's at the
// first bike, behind the other member's there. Her later result's lookup
// names her while her earlier one has no link yet: her rides take them in
// their order all the same.
TEST_F(AwaitingOrder, HerEarlierResultStillWaitingForALinkOfItsOwnTakesHerFirstRide)
{
    MakeLink();
    link_.reset();
    ServeHerVisit(primary_, 0ms);
    primary_.SetAnswer("GET", kUserTarget, {200, MemberAnswer()});
    const fs::path kept = settings_.Root() / "Kept results";
    fs::create_directories(kept);
    int records = 0;
    const auto leave = [&](const MachineFrame& frame, const std::string& port) {
        const std::string machine = "01" + frame.text.substr(1, 2);
        const UploadStep step = CommunicationCtrl::AcknowledgedFrameStep(frame, machine, PortIdentity{port, ""});
        std::ofstream(kept / ("4242-ended-" + std::to_string(++records) + ".result"), std::ios::binary)
            << EncodeUploadRecord(step);
    };
    for (std::size_t bike = 1; bike <= MAX_RECOVERING_LINKS; ++bike) {
        // A card of its own, the same read either way round: 0k0k0k0k.
        const std::string pair = "0" + std::to_string(bike);
        const std::string cardOf = pair + pair + pair + pair;
        primary_.SetAnswer("GET", "mach-api/users/?shortcardrfid=" + cardOf,
                           bike == 1 ? CannedAnswer(200, "[]") : CannedAnswer(503, "{}"));
        leave(RideResult("0" + std::to_string(bike), 100, cardOf), "ttyUSB" + std::to_string(bike));
    }
    leave(RideResult("09", kEarlierPulse), "ttyUSB9");
    leave(RideResult("01", kLaterPulse), "ttyUSB1");

    engine_ = std::make_unique<EngineLinks>(kept);
    ASSERT_TRUE(RunUntil([&] { return BodiesTo(primary_, kVisit).size() == 1; }, 10s))
        << testing::PrintToString(LinkRequests(primary_)) << testing::PrintToString(output_.LogLines());
    ProcessMessagesFor(200ms);
    ExpectInTheirOrder(primary_);
    EXPECT_TRUE(output_.AnyLineContains("awaiting its member: the lookup of another result of its card"));
    EXPECT_FALSE(output_.AnyLineContains("machine 0109 (port ttyUSB9), its member to be named by the server kept"))
        << "her earlier result got a link before her later one's lookup answered";
}

}  // namespace
