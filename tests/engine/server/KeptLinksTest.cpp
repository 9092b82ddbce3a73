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

// ------------------------------------------ ports known by their adapter ---

// Ports as their adapters give them: USB interface and place there.
constexpr const char* kSocket12 = "devices/pci0000:00/0000:00:14.0/usb1/1-1.2/1-1.2:1.0#0";
constexpr const char* kSocket12Second = "devices/pci0000:00/0000:00:14.0/usb1/1-1.2/1-1.2:1.1#0";
constexpr const char* kSocket13 = "devices/pci0000:00/0000:00:14.0/usb1/1-1.3/1-1.3:1.0#0";
// The ports of a quad adapter, all on one interface.
constexpr const char* kQuad0 = "devices/pci0000:00/0000:00:14.0/usb1/1-1.5/1-1.5:1.0#0";
constexpr const char* kQuad1 = "devices/pci0000:00/0000:00:14.0/usb1/1-1.5/1-1.5:1.0#1";
constexpr const char* kQuad2 = "devices/pci0000:00/0000:00:14.0/usb1/1-1.5/1-1.5:1.0#2";
// How a result kept before ports had places names one: the interface alone.
constexpr const char* kQuadInterface = "devices/pci0000:00/0000:00:14.0/usb1/1-1.5/1-1.5:1.0";

// A kept link of machine 0101 that served this port and lists this card.
struct KeptOn {
    PortIdentity Port;
    std::string Card;
};

struct FindCase {
    const char* Shows;
    std::vector<KeptOn> Kept;
    PortIdentity Asking;
    std::string Card;
    int Found;  // index into Kept; -1: none
};

class KeptLinksOfAnAdapter : public KeptLinksTest {
protected:
    void Keep(const KeptOn& kept) {
        auto link = std::make_unique<CommunicationCtrl>(L"0101", kept.Port.Name);
        link->SetPort(kept.Port);
        auto member = std::make_unique<webPerson>();
        member->id = 77;
        auto card = std::make_unique<WebCard>();
        card->id = 1;
        card->rfid_number = kept.Card;
        member->cards.push_back(std::move(card));
        member->logged_card_index = 0;
        link->AddPerson(std::move(member));
        CommunicationCtrl* server = link.get();
        servers_.push_back(server);
        keeper_->Take(std::move(link), server);
    }

    std::vector<CommunicationCtrl*> servers_;
};

TEST_F(KeptLinksOfAnAdapter, AMachinesKeptLinkIsFoundByItsAdaptersUsbInterface) {
    const std::vector<FindCase> cases = {
        {"the adapter back in its socket under another name", {{{"ttyUSB0", kSocket12}, "aa"}}, {"ttyUSB1", kSocket12},
         "aa", 0},
        {"... also for a card it does not list", {{{"ttyUSB0", kSocket12}, "aa"}}, {"ttyUSB1", kSocket12}, "bb", 0},
        {"another adapter under the kept link's name", {{{"ttyUSB0", kSocket12}, "aa"}}, {"ttyUSB0", kSocket13}, "bb",
         -1},
        {"the adapter moved to another socket, its member's card", {{{"ttyUSB0", kSocket12}, "aa"}},
         {"ttyUSB0", kSocket13}, "aa", 0},
        {"the other port of a dual adapter", {{{"ttyUSB0", kSocket12}, "aa"}}, {"ttyUSB1", kSocket12Second}, "aa", -1},
        {"a port not on USB: by its name", {{{"ttyS0", ""}, "aa"}}, {"ttyS0", ""}, "", 0},
        {"a link that knew no interface: by its name", {{{"ttyUSB0", ""}, "aa"}}, {"ttyUSB0", kSocket12}, "bb", 0},
        {"two adapters that swapped names: each finds its own",
         {{{"ttyUSB0", kSocket12}, "aa"}, {{"ttyUSB1", kSocket13}, "bb"}},
         {"ttyUSB1", kSocket12},
         "aa",
         0},
        {"... the other one too",
         {{{"ttyUSB0", kSocket12}, "aa"}, {{"ttyUSB1", kSocket13}, "bb"}},
         {"ttyUSB0", kSocket13},
         "bb",
         1},
        {"another port of a quad adapter", {{{"ttyUSB0", kQuad0}, "aa"}}, {"ttyUSB1", kQuad1}, "bb", -1},
        {"... also for the card it lists", {{{"ttyUSB0", kQuad0}, "aa"}}, {"ttyUSB1", kQuad1}, "aa", -1},
        {"a quad's port back under another name", {{{"ttyUSB1", kQuad1}, "aa"}}, {"ttyUSB5", kQuad1}, "bb", 0},
        {"the quad back under other names: the port's own link, not the one under its name",
         {{{"ttyUSB0", kQuad0}, "aa"}, {{"ttyUSB1", kQuad1}, "bb"}},
         {"ttyUSB1", kQuad0},
         "bb",
         0},
        {"... nor a sibling's link with its name and the card", {{{"ttyUSB1", kQuad1}, "aa"}}, {"ttyUSB1", kQuad0},
         "aa", -1},
        {"two ports of a quad, the second asks first",
         {{{"ttyUSB0", kQuad0}, "aa"}, {{"ttyUSB1", kQuad1}, "bb"}},
         {"ttyUSB1", kQuad1},
         "cc",
         1},
        {"a link from a result kept with the interface alone: its name tells the port",
         {{{"ttyUSB1", kQuadInterface}, "aa"}},
         {"ttyUSB1", kQuad1},
         "",
         0},
        {"... not another port of that interface", {{{"ttyUSB1", kQuadInterface}, "aa"}}, {"ttyUSB0", kQuad0}, "", -1},
        {"... nor another interface under its name", {{{"ttyUSB1", kQuadInterface}, "aa"}}, {"ttyUSB1", kSocket12}, "",
         -1},
    };
    for (const FindCase& row : cases) {
        SCOPED_TRACE(row.Shows);
        MakeKeeper({});
        servers_.clear();
        for (const KeptOn& kept : row.Kept) {
            Keep(kept);
        }
        ASSERT_EQ(keeper_->Count(), row.Kept.size());
        CommunicationCtrl* found = keeper_->FindKept(L"0101", row.Asking, row.Card);
        EXPECT_EQ(found, row.Found < 0 ? nullptr : servers_[static_cast<std::size_t>(row.Found)]);
        if (found != nullptr) {
            std::unique_ptr<MachineLink> taken = keeper_->TakeBack(L"0101", row.Asking, row.Card);
            EXPECT_EQ(taken.get(), found);
            EXPECT_EQ(found->PortName(), row.Asking.Name) << "the link moves to the port's name";
            EXPECT_EQ(found->PortOf().Device, row.Asking.Device);
            keeper_->Hold(std::move(taken), found);
        } else {
            EXPECT_EQ(keeper_->TakeBack(L"0101", row.Asking, row.Card), nullptr);
        }
        keeper_.reset();
    }
}

// A kept link that lists a member keeps its machine's address on its port
// from a machine of another type, on whatever name the port has now.
TEST_F(KeptLinksOfAnAdapter, AKeptLinkWithAMemberHoldsItsAddressOnItsPort) {
    MakeKeeper({});
    Keep({{"ttyUSB0", kSocket12}, "aa"});
    Keep({{"ttyUSB4", kQuad0}, "bb"});
    struct Row {
        const char* Shows;
        const wchar_t* Id;
        PortIdentity Port;
        std::wstring Holder;
    };
    const std::vector<Row> rows = {
        {"another machine type at the address", L"0201", {"ttyUSB0", kSocket12}, L"0101"},
        {"... with the port under another name", L"0201", {"ttyUSB1", kSocket12}, L"0101"},
        {"another address", L"0102", {"ttyUSB0", kSocket12}, L""},
        {"the same machine: its link comes back", L"0101", {"ttyUSB0", kSocket12}, L""},
        {"another adapter under the port's old name", L"0201", {"ttyUSB0", kSocket13}, L""},
        {"a quad's port", L"0201", {"ttyUSB4", kQuad0}, L"0101"},
        {"... back under another name", L"0201", {"ttyUSB7", kQuad0}, L"0101"},
        {"another port of the quad", L"0201", {"ttyUSB5", kQuad1}, L""},
        {"... under the kept port's old name", L"0201", {"ttyUSB4", kQuad1}, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Shows);
        EXPECT_EQ(keeper_->AddressHolder(row.Id, row.Port), row.Holder);
    }
}

// The link a result goes to, as the port it came through is kept with it:
// the quad's port by its place, also under another name; a result kept with
// the interface alone by its name on that interface.
TEST_F(KeptLinksOfAnAdapter, AResultFindsTheLinkOfItsPortOnAQuadAdapter) {
    MakeKeeper({});
    Keep({{"ttyUSB0", kQuad0}, "aa"});
    Keep({{"ttyUSB1", kQuad1}, "bb"});
    struct Row {
        const char* Shows;
        PortIdentity Port;
        int Found;  // index into servers_; -1: none
    };
    const std::vector<Row> rows = {
        {"its port", {"ttyUSB1", kQuad1}, 1},
        {"its port under another name", {"ttyUSB5", kQuad1}, 1},
        {"the first port under the second's name", {"ttyUSB1", kQuad0}, 0},
        {"a port with no link", {"ttyUSB2", kQuad2}, -1},
        {"kept with the interface alone, through ttyUSB1", {"ttyUSB1", kQuadInterface}, 1},
        {"kept with the interface alone, through ttyUSB0", {"ttyUSB0", kQuadInterface}, 0},
        {"kept with the interface alone, through a name no port has", {"ttyUSB7", kQuadInterface}, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Shows);
        EXPECT_EQ(keeper_->FindLink(L"0101", row.Port),
                  row.Found < 0 ? nullptr : servers_[static_cast<std::size_t>(row.Found)]);
    }
}

}  // namespace

namespace {

// A result goes to the link that lists its member: the link it came to, the
// other link of the machine that lists the member, logged in at a port that
// may have been this one (adapters that swapped sockets); never a link where
// the member logged in at another port. Where none lists the member, the
// link it came to, else the machine's link of the port, looks them up.
TEST_F(KeptLinksOfAnAdapter, AResultGoesToTheLinkThatListsItsMember) {
    MakeKeeper({});
    Keep({{"ttyUSB0", kSocket12}, "aa"});
    // Cai logged in on ttyUSB2 in socket 1-1.3; a login on another port took
    // his link since, which runs there now.
    auto live = std::make_unique<CommunicationCtrl>(L"0101", "ttyUSB2");
    live->SetPort({"ttyUSB2", kSocket13});
    {
        auto member = std::make_unique<webPerson>();
        member->id = 79;
        auto card = std::make_unique<WebCard>();
        card->id = 1;
        card->rfid_number = "cc";
        member->cards.push_back(std::move(card));
        member->logged_card_index = 0;
        live->AddPerson(std::move(member));
    }
    live->SetPort({"ttyUSB0", kSocket13});
    keeper_->AddLive(live.get());
    struct Row {
        const char* Shows;
        std::wstring Machine;
        PortIdentity Port;
        std::string Card;
        CommunicationCtrl* From;
        const CommunicationCtrl* Found;
        bool Lists;
    };
    const std::vector<Row> rows = {
        {"the member's kept link, under this port's name from another socket", L"0101", {"ttyUSB0", kSocket13}, "aa",
         nullptr, servers_[0], true},
        {"the member's kept link, this port under another name", L"0101", {"ttyUSB5", kSocket12}, "aa", nullptr,
         servers_[0], true},
        {"an open port's link whose member logged in under this port's name", L"0101", {"ttyUSB2", kSocket12}, "cc",
         nullptr, live.get(), true},
        {"the link it came to lists the member", L"0101", {"ttyUSB0", kSocket12}, "aa", servers_[0], servers_[0], true},
        {"the link it came to does not, another does", L"0101", {"ttyUSB2", kSocket12}, "cc", servers_[0], live.get(),
         true},
        {"the member logged in at another port: no link", L"0101", {"ttyUSB7", kQuad2}, "aa", nullptr, nullptr, false},
        {"the member logged in at another port: the link it came to looks them up", L"0101", {"ttyUSB7", kQuad2}, "aa",
         live.get(), live.get(), false},
        {"the other port of a dual adapter", L"0101", {"ttyUSB1", kSocket12Second}, "aa", nullptr, nullptr, false},
        {"a card no link lists: the machine's link of the port looks it up", L"0101", {"ttyUSB0", kSocket13}, "bb",
         nullptr, live.get(), false},
        {"another machine", L"0201", {"ttyUSB0", kSocket13}, "aa", nullptr, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Shows);
        const ResultRoute route = keeper_->RouteResult(row.Machine, row.Port, row.Card, row.From);
        EXPECT_EQ(route.Link, row.Found);
        EXPECT_EQ(route.ListsMember, row.Lists);
    }
    keeper_->RemoveLive(live.get());
}

}  // namespace
