// The engine end to end in one process, as a front end drives it: the start-up
// chain loads the server tables, a small port owner opens real port
// controllers on the ports discovery finds, and each controller's machines
// get real server links. The local HTTPS server plays the gym server,
// pseudo-terminals play the machines, a temporary sysfs tree and device
// folder play the adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/server/EngineLinks.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/devices/DeviceNotifier.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

using namespace std::chrono_literals;
using machine::BikeExchange;
using machine::MachineLine;
using Requests = std::vector<std::pair<std::string, std::string>>;

// Generous: sanitizers and a loaded machine.
constexpr std::chrono::milliseconds kDeadline = 30s;
// The device messages the test owner gets from the notifier.
constexpr unsigned kDeviceMessage = WM_APP + 950;

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline) {
    return ProcessMessagesUntil(condition, limit);
}

// The settings of a link to the test server.
std::map<std::string, std::string> LinkSettings(const std::string& address) {
    return {{"Address", address},
            {"AuthUsername", "gym"},
            {"AuthPassword", "gym-pass"},
            {"Greeting", "Hi"},
            {"CaCertificateFile", LocalHttpsServer::CaFile()}};
}

// The port owner a front end would be: opens a controller with real server
// links for every port a scan finds, and follows device arrivals and
// removals. The links list members within `members`.
class TestPortOwner : public SerialPortOwner {
public:
    explicit TestPortOwner(ListedMemberBounds members = {}) : links_(nullptr, members) {
        window_ = AllocateHWnd([this](const WindowMessage& message) {
            if (message.Msg != kDeviceMessage) {
                return;
            }
            if (message.WParam == DEVICE_ARRIVED) {
                OpenFoundPorts();
            } else if (message.WParam == DEVICE_REMOVED) {
                FindRemovedPorts(*this, false);
            }
        });
    }
    ~TestPortOwner() override {
        notifier_.reset();
        DeallocateHWnd(window_);
        RemoveAllPorts();
    }

    void OpenFoundPorts() {
        ScanPorts(*this, false);
        const std::vector<std::wstring> found = FoundPorts;
        for (const std::wstring& name : found) {
            AdoptPort(std::make_unique<SerialCommCtrl>(WideToUtf8(name), links_));
        }
    }

    // Device changes in the watched device folder reach this owner.
    bool FollowDevices(const std::string& deviceFolder) {
        DeviceNotifierOptions options;
        options.WatchFolder = deviceFolder;
        options.SettleDelay = 100ms;
        notifier_ = std::make_unique<DeviceNotifier>(window_, kDeviceMessage, options);
        return notifier_->Start();
    }

    SerialCommCtrl* Port(const std::string& name) const {
        for (const auto& port : Ports) {
            if (port && port->PortName() == name) {
                return port.get();
            }
        }
        return nullptr;
    }

private:
    CommunicationLinkFactory links_;
    WindowHandle window_ = NullWindow;
    std::unique_ptr<DeviceNotifier> notifier_;
};

class EngineEndToEnd : public testing::Test {
protected:
    explicit EngineEndToEnd(ServerConnections connections = ServerConnections::KeepAlive)
        : server_(ServerCertificate::Trusted, connections) {}

    void SetUp() override {
        ResetGlobalsForTest();
        KeptLineVersions::Forget();
        tree_.UseAsSystemTree();
        settings_.Write(LinkSettings(server_.Address()));
        gym::ServeStartup(server_);
        LoadSettings();
        RunStartupChain();
    }

    void TearDown() override {
        owner_.reset();
        EquipmentEventCtrl::DestroyInstance();
        ResetGlobalsForTest();
        KeptLineVersions::Forget();
    }

    // As a front end starts: the start-up link loads the equipment record,
    // the available activities and the machines list, then goes.
    void RunStartupChain() {
        std::vector<WPARAM> codes;
        const WindowHandle window = AllocateHWnd([&codes](const WindowMessage& message) {
            if (message.Msg == WM_COMM_RESULT) {
                codes.push_back(message.WParam);
            }
        });
        auto startup = std::make_unique<CommunicationCtrl>(L"1", "0");
        startup->SetOwnerWindow(window);
        startup->RequestEquipment();
        ASSERT_TRUE(RunUntil([&codes] { return !codes.empty(); })) << "the start-up chain did not end";
        ASSERT_EQ(codes.front(), COMM_START_DONE);
        startup.reset();  // releases the window
        ASSERT_EQ(PrimaryEquipmentId.load(), gym::kEquipmentId);
        server_.ClearRequests();
    }

    // Plugs the adapter in and opens the ports found; the machine sees the
    // identification request.
    void OpenPort(const std::string& name, PseudoTerminal& pty, MachineLine& line) {
        tree_.Plug(FakeAdapter::Ftdi(name), pty.SlavePath());
        owner_->OpenFoundPorts();
        ASSERT_NE(owner_->Port(name), nullptr);
        ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, kDeadline)) << "no identification request";
        line.Clear();
    }

    // The machine on ttyUSB0 answers the identification request; the
    // versions kept for the port follow the digit. (The port's thread read
    // the kept versions when it started: the other version put there now only
    // shows when the reply has been handled.)
    void Identify(MachineLine& line, const BikeExchange& exchange) {
        const PortIdentity port{"ttyUSB0", ""};
        LineProtocolVersions other;
        other.Identified(exchange.IdentificationReply, exchange.Protocol == 3 ? 2 : 3);
        KeptLineVersions::Keep(port, other);
        ASSERT_TRUE(line.Send(exchange.IdentificationReply));
        ASSERT_TRUE(RunUntil([&] {
            return KeptLineVersions::Of(port).VersionOf(exchange.IdentificationReply) == exchange.Protocol;
        })) << "the identification reply did not set the protocol";
    }

    bool WaitForRequests(const Requests& wanted) {
        return RunUntil([&] { return gym::LinkRequests(server_) == wanted; });
    }

    TempSettingsFolder settings_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::unique_ptr<TestPortOwner> owner_ = std::make_unique<TestPortOwner>();
};

Requests LoginWithNewVisit(const gym::Member& member) {
    return {{"GET", gym::UserTarget(member)},
            {"GET", gym::TrainingsTarget(member)},
            {"GET", gym::LastVisitTarget(member)},
            {"POST", gym::kVisitsTarget}};
}

Requests LoginWithOpenVisit(const gym::Member& member) {
    return {{"GET", gym::UserTarget(member)}, {"GET", gym::TrainingsTarget(member)}, {"GET", gym::LastVisitTarget(member)}};
}

Requests ResultUpload(const gym::Member& member) {
    return {{"PUT", gym::ActivityTarget(member)}, {"PUT", gym::VisitTarget(member)}};
}

// The result body as the server gets it: the exercise finished as planned,
// with the two recorded points.
void ExpectFinishedBikeResult(const std::string& body, const gym::Member& member) {
    const nlohmann::json result = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(result.is_object()) << body;
    EXPECT_EQ(result["visit"], member.VisitId);
    EXPECT_EQ(result["activity"], gym::kBikeActivity);
    EXPECT_EQ(result["status"], "F");
    EXPECT_EQ(result["results"]["avg_hr"], 120);
    const nlohmann::json& points = result["results"]["poms"];
    ASSERT_EQ(points.size(), 2u) << body;
    EXPECT_EQ(points[0]["time"], 30);
    EXPECT_EQ(points[0]["HR"], 120);
    EXPECT_EQ(points[0]["res"], 100.0);
    EXPECT_EQ(points[0]["rpm"], 90.0);
    EXPECT_EQ(points[1]["time"], 60);
    EXPECT_EQ(points[1]["HR"], 122);
}

// --- one machine, at each protocol ---------------------------------------------

class BikeAtProtocol : public EngineEndToEnd, public testing::WithParamInterface<BikeExchange> {};

TEST_P(BikeAtProtocol, LoginIsAnsweredAfterTheServerStepsAndTheResultIsUploadedAndTheVisitClosed) {
    const BikeExchange& anna = GetParam();
    const gym::Member member;
    gym::ServeLogin(server_, member, false);
    gym::ServeNewVisits(server_, {member});
    gym::ServeResultUpload(server_, member);
    PseudoTerminal pty;
    MachineLine line(pty, machine::RunningMainLoop());
    OpenPort("ttyUSB0", pty, line);
    Identify(line, anna);

    // The card login: member, the day's programme, the last visit (none), a
    // new visit, then the reply with the greeting and the programme.
    ASSERT_TRUE(line.Send(anna.Login));
    ASSERT_TRUE(line.WaitForLine(anna.Reply, kDeadline)) << "lines: " << ::testing::PrintToString(line.Lines());
    EXPECT_EQ(gym::LinkRequests(server_), LoginWithNewVisit(member));
    const auto visitBodies = gym::BodiesOf(server_, "POST", gym::kVisitsTarget);
    ASSERT_EQ(visitBodies.size(), 1u);
    const nlohmann::json visit = nlohmann::json::parse(visitBodies[0], nullptr, false);
    EXPECT_EQ(visit["user"], member.Id);
    EXPECT_EQ(visit["training_program"], 900);
    EXPECT_EQ(line.Lines(), std::vector<std::string>{anna.Reply}) << "one reply, nothing else";

    // The result: acknowledged to the machine, uploaded, the visit closed.
    server_.ClearRequests();
    line.Clear();
    ASSERT_TRUE(line.Send(anna.Result));
    ASSERT_TRUE(line.WaitForLine(anna.Ack, kDeadline)) << "no acknowledgement";
    ASSERT_TRUE(WaitForRequests(ResultUpload(member))) << ::testing::PrintToString(gym::LinkRequests(server_));
    const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_EQ(results.size(), 1u);
    ExpectFinishedBikeResult(results[0], member);
    const auto closes = gym::BodiesOf(server_, "PUT", gym::VisitTarget(member));
    ASSERT_EQ(closes.size(), 1u);
    const nlohmann::json closed = nlohmann::json::parse(closes[0], nullptr, false);
    EXPECT_EQ(closed["id"], member.VisitId);
    EXPECT_TRUE(closed["logout"].is_string() && !closed["logout"].get<std::string>().empty()) << closes[0];
    ASSERT_TRUE(RunUntil([&] { return gym::HasEventStartingWith(server_, "Exercise ended! "); }))
        << ::testing::PrintToString(gym::EventDescriptions(server_));
    EXPECT_EQ(line.Lines(), std::vector<std::string>{anna.Ack}) << "the acknowledgement only";
}

INSTANTIATE_TEST_SUITE_P(Protocols, BikeAtProtocol, testing::Values(machine::kAnnaProtocol2, machine::kAnnaProtocol3),
                         [](const testing::TestParamInfo<BikeExchange>& info) {
                             return "Protocol" + std::to_string(info.param.Protocol);
                         });

// --- two machines on one line ---------------------------------------------------

TEST_F(EngineEndToEnd, ASecondMachineOnTheSameLineGetsItsOwnLink) {
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    gym::ServeLogin(server_, anna, false);
    gym::ServeNewVisits(server_, {anna});
    gym::ServeLogin(server_, bo, true);  // Bo's visit is open already
    gym::ServeResultUpload(server_, anna);
    gym::ServeResultUpload(server_, bo);
    PseudoTerminal pty;
    MachineLine line(pty, machine::RunningMainLoop());
    OpenPort("ttyUSB0", pty, line);
    Identify(line, machine::kAnnaProtocol2);

    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(line.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
    server_.ClearRequests();
    ASSERT_TRUE(line.Send(machine::kBoProtocol2.Login));
    ASSERT_TRUE(line.WaitForLine(machine::kBoProtocol2.Reply, kDeadline))
        << "lines: " << ::testing::PrintToString(line.Lines());
    EXPECT_EQ(gym::LinkRequests(server_), LoginWithOpenVisit(bo)) << "Bo continues the open visit";

    SerialCommCtrl* port = owner_->Port("ttyUSB0");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->MachineLinkCount(), 2u);
    ASSERT_NE(port->FindMachineLink("0101"), nullptr);
    ASSERT_NE(port->FindMachineLink("0102"), nullptr);
    EXPECT_NE(port->FindMachineLink("0101"), port->FindMachineLink("0102"));
    EXPECT_EQ(port->FindMachineLink("0101")->LinkIdNumber(), 0x0101);
    EXPECT_EQ(port->FindMachineLink("0102")->LinkIdNumber(), 0x0102);

    // Both results, back to back: each to its own member's exercise.
    server_.ClearRequests();
    line.Clear();
    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Result + machine::kBoProtocol2.Result));
    ASSERT_TRUE(line.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(line.WaitForLine(machine::kBoProtocol2.Ack, kDeadline));
    // Each link has delivered its result (the exercise, then the visit).
    const auto delivered = [port](const char* key) {
        const auto* link = dynamic_cast<const CommunicationCtrl*>(port->FindMachineLink(key));
        return link != nullptr && link->PendingUploadCount() == 0 && !link->RequestPending();
    };
    ASSERT_TRUE(RunUntil([&] {
        return gym::LinkRequests(server_).size() >= 4 && delivered("0101") && delivered("0102");
    })) << ::testing::PrintToString(gym::LinkRequests(server_));
    const auto annaResults = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(anna));
    const auto boResults = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(bo));
    ASSERT_EQ(annaResults.size(), 1u);
    ASSERT_EQ(boResults.size(), 1u);
    ExpectFinishedBikeResult(annaResults[0], anna);
    ExpectFinishedBikeResult(boResults[0], bo);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(anna)).size(), 1u);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(bo)).size(), 1u);
}

// --- many machines on one line (a data panel) -----------------------------------

// The address of the index-th machine of a line: two hex digits.
std::string AddressOf(std::size_t index) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(index / 16) % 16], digits[index % 16]};
}

// The member at the index-th machine: card, ids and visit of their own, the
// visit open (the login reads it) with the bike exercise still to do.
gym::Member MemberAt(std::size_t index) {
    gym::Member member;
    const int n = static_cast<int>(index);
    member.Id = 1000 + n;
    std::string address = AddressOf(index);
    for (char& c : address) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    member.Card = "c0de00" + address;
    member.VisitId = 10000 + n;
    member.VisitActivityId = 20000 + n;
    return member;
}

// The card field of a protocol-2 frame: the card's bytes, last first, upper case.
std::string CardField(const gym::Member& member) {
    std::string field;
    for (std::size_t pos = member.Card.size(); pos >= 2; pos -= 2) {
        field += member.Card.substr(pos - 2, 2);
    }
    for (char& c : field) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return field;
}

// Anna's protocol-2 login and bike result, from another machine and member.
std::string MachineLogin(const std::string& address, const gym::Member& member, const std::string& machineType) {
    return "$" + address + "L20" + CardField(member) + machineType + "00\r";
}

std::string BikeLogin(std::size_t index) { return MachineLogin(AddressOf(index), MemberAt(index), "01"); }

std::string BikeResult(std::size_t index) {
    return "$" + AddressOf(index) + "R20" + CardField(MemberAt(index)) +
           "01T02080012330078X02001E78325A003C7A345800\r";
}

// Frames the machines send in one go: far below what the line's input and
// the port's reply queue hold.
constexpr std::size_t kLineBatch = 32;

std::size_t CountOfType(const std::vector<std::string>& lines, char letter) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [letter](const std::string& line) {
        return line.size() > 3 && line[3] == letter;
    }));
}

// One line, the machines at its end, the engine's log lines caught.
class MachinesOnOneLine : public EngineEndToEnd {
protected:
    explicit MachinesOnOneLine(ServerConnections connections = ServerConnections::KeepAlive)
        : EngineEndToEnd(connections) {}

    // Opens the port; the machines answer its identification request (protocol 2).
    void OpenLine() {
        ASSERT_NO_FATAL_FAILURE(OpenPort("ttyUSB0", pty_, line_));
        ASSERT_NO_FATAL_FAILURE(Identify(line_, machine::kAnnaProtocol2));
        port_ = owner_->Port("ttyUSB0");
        ASSERT_NE(port_, nullptr);
    }

    LogCapture log_;
    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::RunningMainLoop()};
    SerialCommCtrl* port_ = nullptr;
};

class ManyMachinesOnOneLine : public MachinesOnOneLine, public testing::WithParamInterface<std::size_t> {
protected:
    // A link per machine, each with a connection of its own.
    ManyMachinesOnOneLine() : MachinesOnOneLine(ServerConnections::CloseEach) {}

    // No link of the machines has a member, a result or an exchange left.
    bool MachinesIdle(std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            const MachineLink* link = port_->FindMachineLink("01" + AddressOf(i));
            if (link == nullptr || link->HasWorkPending()) {
                return false;
            }
        }
        return true;
    }

    // A bound against a hang, not a speed check: every machine's exchanges
    // with the server run one after another on a loaded machine (sanitizers,
    // parallel tests).
    static std::chrono::milliseconds DeadlineFor(std::size_t count) {
        return kDeadline + count * std::chrono::milliseconds(250);
    }

    // The frame of each machine from the first up to the count, a batch at a
    // time: the next batch once the line holds an answer (frames of that type
    // letter) to every frame so far.
    void SendInBatches(std::size_t count, std::string (*frameOf)(std::size_t), char answer) {
        line_.Clear();
        for (std::size_t first = 0; first < count; first += kLineBatch) {
            const std::size_t end = std::min(count, first + kLineBatch);
            std::string batch;
            for (std::size_t i = first; i < end; ++i) {
                batch += frameOf(i);
            }
            ASSERT_TRUE(line_.Send(batch));
            ASSERT_TRUE(RunUntil([&] { return CountOfType(line_.Lines(), answer) >= end; }, DeadlineFor(count)))
                << CountOfType(line_.Lines(), answer) << " answers '" << answer << "' to " << end << " frames";
        }
    }
};

TEST_P(ManyMachinesOnOneLine, EveryMembersResultReachesTheServer) {
    const std::size_t count = GetParam();
    for (std::size_t i = 0; i < count; ++i) {
        gym::ServeLogin(server_, MemberAt(i), true);
        gym::ServeResultUpload(server_, MemberAt(i));
    }
    ASSERT_NO_FATAL_FAILURE(OpenLine());

    // Every member logs in; each is listed at their machine once their reply
    // is on the line.
    ASSERT_NO_FATAL_FAILURE(SendInBatches(count, BikeLogin, 'P'));
    EXPECT_EQ(port_->MachineLinkCount(), count);

    // Every machine sends its result; each is acknowledged and delivered.
    server_.ClearRequests();
    ASSERT_NO_FATAL_FAILURE(SendInBatches(count, BikeResult, 'A'));
    ASSERT_TRUE(RunUntil([&] { return MachinesIdle(count); }, DeadlineFor(count))) << "not every result was delivered";

    std::map<std::string, std::vector<std::string>> puts;
    for (const RecordedRequest& request : server_.Requests()) {
        if (request.Method == "PUT") {
            puts[request.Target].push_back(request.Body);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("machine " + AddressOf(i));
        const gym::Member member = MemberAt(i);
        const auto& results = puts[gym::ActivityTarget(member)];
        ASSERT_EQ(results.size(), 1u);
        ExpectFinishedBikeResult(results[0], member);
        EXPECT_EQ(puts[gym::VisitTarget(member)].size(), 1u);
    }
    EXPECT_EQ(port_->MachineLinkCount(), count);
    EXPECT_FALSE(log_.Saw("dropped")) << ::testing::PrintToString(log_.Lines());
}

INSTANTIATE_TEST_SUITE_P(Lines, ManyMachinesOnOneLine, testing::Values(std::size_t{33}, std::size_t{256}),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "Machines";
                         });

TEST_F(MachinesOnOneLine, AnotherMachineTypeAtAnAddressWaitsUntilTheMembersResultIsDelivered) {
    const gym::Member anna;
    gym::ServeLogin(server_, anna, true);
    gym::ServeResultUpload(server_, anna);
    const gym::Member waiting = MemberAt(1);
    const gym::Member treadmillMember = MemberAt(2);
    gym::ServeLogin(server_, treadmillMember, true);
    ASSERT_NO_FATAL_FAILURE(OpenLine());

    // Anna is listed at the bike at address 01.
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));

    // A treadmill (machine type 06) at the same address: its login waits.
    ASSERT_TRUE(line_.Send(MachineLogin("01", waiting, "06")));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("login of machine 0601 dropped"); }));
    EXPECT_NE(port_->FindMachineLink("0101"), nullptr);
    EXPECT_EQ(port_->FindMachineLink("0601"), nullptr);

    // Anna's result still reaches the server through her machine's link.
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Result));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return !port_->FindMachineLink("0101")->HasWorkPending(); }));
    const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(anna));
    ASSERT_EQ(results.size(), 1u);
    ExpectFinishedBikeResult(results[0], anna);
    EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::VisitTarget(anna)).size(), 1u);

    // Then the treadmill takes the address over (another card: the line
    // would take the same login again as a repeat).
    ASSERT_TRUE(line_.Send(MachineLogin("01", treadmillMember, "06")));
    ASSERT_TRUE(RunUntil([&] { return port_->FindMachineLink("0601") != nullptr; }));
    EXPECT_EQ(port_->FindMachineLink("0101"), nullptr);
    EXPECT_EQ(port_->MachineLinkCount(), 1u);
    EXPECT_TRUE(log_.Saw("server link of machine 0101 closed, machine 0601 took its address"));
}

// A member who never sends a result leaves the list on a running port, with
// nothing else happening; their machine's address is then free for a
// machine of another type.
class MachinesWithShortListing : public MachinesOnOneLine {
protected:
    MachinesWithShortListing() { owner_ = std::make_unique<TestPortOwner>(ListedMemberBounds{2s, MAX_LISTED_MEMBERS}); }
};

TEST_F(MachinesWithShortListing, AnotherMachineTypeTakesAnAddressWhoseMemberHasExpired) {
    const gym::Member anna;
    gym::ServeLogin(server_, anna, true);
    const gym::Member treadmillMember = MemberAt(2);
    gym::ServeLogin(server_, treadmillMember, true);
    ASSERT_NO_FATAL_FAILURE(OpenLine());

    // Anna is listed at the bike at address 01 and walks away.
    ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("Member of card ******4d no longer listed at machine 0101 (port ttyUSB0)"); }))
        << "Anna stays listed on the running port";
    EXPECT_FALSE(port_->FindMachineLink("0101")->HasWorkPending());

    // A treadmill (machine type 06) at the same address takes it over.
    ASSERT_TRUE(line_.Send(MachineLogin("01", treadmillMember, "06")));
    ASSERT_TRUE(RunUntil([&] { return port_->FindMachineLink("0601") != nullptr; }));
    EXPECT_EQ(port_->FindMachineLink("0101"), nullptr);
    EXPECT_TRUE(log_.Saw("server link of machine 0101 closed, machine 0601 took its address"));
    EXPECT_FALSE(log_.Saw("login of machine 0601 dropped"));
}

// --- ports coming and going -----------------------------------------------------

TEST_F(EngineEndToEnd, APortPluggedInWhileRunningIsOpenedAndClosedWhenPulledOut) {
    PseudoTerminal first;
    MachineLine firstLine(first, machine::RunningMainLoop());
    OpenPort("ttyUSB0", first, firstLine);
    ASSERT_TRUE(owner_->FollowDevices(tree_.DevRoot()));

    PseudoTerminal second;
    MachineLine secondLine(second, machine::RunningMainLoop());
    tree_.Plug(FakeAdapter::Pl2303("ttyUSB1"), second.SlavePath());
    ASSERT_TRUE(secondLine.WaitForLine(machine::kIdentificationRequest, kDeadline)) << "the new port was not opened";
    EXPECT_EQ(owner_->OpenPorts, (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));
    ASSERT_NE(owner_->Port("ttyUSB1"), nullptr);

    // The new line works end to end.
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    ASSERT_TRUE(secondLine.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(secondLine.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));

    tree_.Unplug("ttyUSB1");
    ASSERT_TRUE(RunUntil([&] { return owner_->Port("ttyUSB1") == nullptr; })) << "the pulled port stayed open";
    EXPECT_EQ(owner_->OpenPorts, std::vector<std::wstring>{L"ttyUSB0"});
    EXPECT_NE(owner_->Port("ttyUSB0"), nullptr) << "the other port stays";

    // Closed for real: plugged in again, it is opened afresh (an open that the
    // old controller still held would be refused).
    secondLine.Clear();
    tree_.Plug(FakeAdapter::Pl2303("ttyUSB1"), second.SlavePath());
    ASSERT_TRUE(secondLine.WaitForLine(machine::kIdentificationRequest, kDeadline)) << "not opened again";
    EXPECT_EQ(owner_->Ports.size(), 2u);

    // The first line still answers its machine.
    firstLine.Clear();
    ASSERT_TRUE(firstLine.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(firstLine.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
}

}  // namespace

// --- where a result goes, wherever its member is known --------------------------

namespace {

// Where the member of a result is known when it comes.
enum class MemberKnown {
    ThisPortsLink,    // the port's link of the machine, from the login
    KeptLink,         // the link kept while the adapter was out, taken back
    OnlyOnTheServer,  // the engine started anew since the login (a restart, the window)
    AfterSocketMove,  // the adapter came back in another socket under another name
    Nowhere,          // not even the server knows the card
};

struct RoutingCase {
    const char* Name;
    MemberKnown Known;
    Requests After;  // what the server gets once the result is acknowledged
    const char* LogText;
};

void PrintTo(const RoutingCase& routing, std::ostream* out) { *out << routing.Name; }

// The port owner of a front end with the engine's own links: machine links
// kept past their port's close, the book of uploads, the kept results.
class EngineLinksOwner : public SerialPortOwner {
public:
    explicit EngineLinksOwner(const std::filesystem::path& keptResults)
        : engine_(std::make_unique<EngineLinks>(KeptResultsPlace(keptResults))) {}
    ~EngineLinksOwner() override {
        RemoveAllPorts();
        engine_.reset();
    }

    void OpenFoundPorts() {
        ScanPorts(*this, false);
        const std::vector<std::wstring> found = FoundPorts;
        for (const std::wstring& name : found) {
            if (Port(WideToUtf8(name)) == nullptr) {
                AdoptPort(std::make_unique<SerialCommCtrl>(WideToUtf8(name), engine_->PortLinks()));
            }
        }
    }
    void FindRemoved() { FindRemovedPorts(*this, false); }
    SerialCommCtrl* Port(const std::string& name) const {
        for (const auto& port : Ports) {
            if (port && port->PortName() == name) {
                return port.get();
            }
        }
        return nullptr;
    }
    const EngineLinks& Engine() const { return *engine_; }

private:
    std::unique_ptr<EngineLinks> engine_;
};

class ResultRouting : public EngineEndToEnd, public testing::WithParamInterface<RoutingCase> {
protected:
    void SetUp() override {
        EngineEndToEnd::SetUp();
        owner_.reset();
        engine_ = std::make_unique<EngineLinksOwner>(settings_.Root() / "Kept results");
    }
    void TearDown() override {
        engine_.reset();
        EngineEndToEnd::TearDown();
    }

    // The adapter in `socket` under `name`, its ports opened.
    void PlugIn(const std::string& name, const std::string& socket) {
        FakeAdapter adapter = FakeAdapter::Ftdi(name);
        adapter.UsbSocket = socket;
        tree_.Plug(adapter, pty_.SlavePath());
        engine_->OpenFoundPorts();
        ASSERT_NE(engine_->Port(name), nullptr);
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline)) << "no identification request";
        line_.Clear();
    }
    void PullOut(const std::string& name) {
        tree_.Unplug(name);
        engine_->FindRemoved();
        ASSERT_EQ(engine_->Port(name), nullptr);
    }

    // Anna's result at the bike on ttyUSB0 while no link lists her and the
    // server does not answer her lookup (503): acknowledged, and on disk in
    // `kept` as a record that waits for its member.
    void AResultWaitingForItsMember(const std::filesystem::path& kept, int pulse = 120);

    LogCapture log_;
    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::RunningMainLoop()};
    std::unique_ptr<EngineLinksOwner> engine_;
};

TEST_P(ResultRouting, AnAcknowledgedResultReachesItsMembersExerciseWhereverTheMemberIsKnown) {
    const RoutingCase& c = GetParam();
    const BikeExchange& anna = machine::kAnnaProtocol2;
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB0", "1-1.2"));
    if (c.Known != MemberKnown::Nowhere) {
        ASSERT_TRUE(line_.Send(anna.Login));
        ASSERT_TRUE(line_.WaitForLine(anna.Reply, kDeadline)) << ::testing::PrintToString(line_.Lines());
    } else {
        server_.SetAnswer("GET", gym::UserTarget(member), {200, "[]"});
    }
    switch (c.Known) {
    case MemberKnown::KeptLink:
        ASSERT_NO_FATAL_FAILURE(PullOut("ttyUSB0"));
        ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB0", "1-1.2"));
        break;
    case MemberKnown::OnlyOnTheServer:
        // Everything the engine had in memory goes with it.
        engine_.reset();
        engine_ = std::make_unique<EngineLinksOwner>(settings_.Root() / "Kept results");
        engine_->OpenFoundPorts();
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        line_.Clear();
        break;
    case MemberKnown::AfterSocketMove:
        ASSERT_NO_FATAL_FAILURE(PullOut("ttyUSB0"));
        ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB3", "1-1.4"));
        break;
    default:
        break;
    }
    server_.ClearRequests();
    line_.Clear();

    ASSERT_TRUE(line_.Send(anna.Result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline)) << "no acknowledgement";
    ASSERT_TRUE(WaitForRequests(c.After)) << ::testing::PrintToString(gym::LinkRequests(server_))
                                          << ::testing::PrintToString(log_.Lines());
    if (*c.LogText != '\0') {
        ASSERT_TRUE(RunUntil([&] { return log_.Saw(c.LogText); })) << ::testing::PrintToString(log_.Lines());
    }
    if (c.Known != MemberKnown::Nowhere) {
        const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
        ASSERT_EQ(results.size(), 1u);
        ExpectFinishedBikeResult(results[0], member);
    }
    EXPECT_FALSE(log_.Saw("no login on this port"));
    // Nothing is left held: the result was taken, or the server said it cannot be.
    ASSERT_TRUE(RunUntil([&] { return engine_->Engine().Book().Count() == 0; }));
}

const Requests kUploaded = {{"PUT", gym::ActivityTarget(gym::Member())}, {"PUT", gym::VisitTarget(gym::Member())}};
const Requests kLookedUpAndUploaded = {{"GET", gym::UserTarget(gym::Member())},
                                       {"GET", gym::LastVisitTarget(gym::Member())},
                                       {"PUT", gym::ActivityTarget(gym::Member())},
                                       {"PUT", gym::VisitTarget(gym::Member())}};

// The kept results in the folder (`awaiting`: those that wait for their
// member, else those of an upload), read as the next start reads them.
std::size_t KeptRecords(const std::filesystem::path& folder, bool awaiting) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".result") {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        const auto step = DecodeUploadRecord(text, why);
        count += step && step->AwaitsMember() == awaiting ? 1 : 0;
    }
    return count;
}

std::size_t RecordsAwaitingMember(const std::filesystem::path& folder) { return KeptRecords(folder, true); }

// The folder as a kill would leave it while the program still writes: a
// record's name is always there (records are renamed into place), while a
// temporary file may be renamed away between the listing and its copy, and
// then was not there at that moment.
// A listing made while files are renamed into the folder may miss others
// (the file system's own reading of a changing folder): the folder is
// listed until two listings agree.
void CopyAsLeftAtAKill(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    const auto listing = [&] {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    };
    std::set<std::string> names = listing();
    for (int look = 0; look < 50; ++look) {
        std::set<std::string> again = listing();
        if (again == names) {
            break;
        }
        names = std::move(again);
    }
    fs::create_directory(to);
    for (const std::string& name : names) {
        std::error_code error;
        fs::copy_file(from / name, to / name, error);
        ASSERT_TRUE(!error || error == std::errc::no_such_file_or_directory) << from / name << ": " << error.message();
    }
}

void ResultRouting::AResultWaitingForItsMember(const std::filesystem::path& kept, int pulse) {
    const BikeExchange& anna = machine::kAnnaProtocol2;
    const std::string result = machine::WithAveragePulse(anna.Result, pulse);
    const gym::Member member;
    gym::ServeLogin(server_, member, true);
    gym::ServeResultUpload(server_, member);
    server_.SetAnswer("GET", gym::UserTarget(member), {503, R"({"detail":"down"})"});
    ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB0", "1-1.2"));
    ASSERT_TRUE(line_.Send(result));
    ASSERT_TRUE(line_.WaitForLine(anna.Ack, kDeadline));
    ASSERT_TRUE(RunUntil([&] { return RecordsAwaitingMember(kept) == 1; })) << ::testing::PrintToString(log_.Lines());
}

// No link knows the member and the server does not answer yet: the result
// is on disk from its acknowledgement, and after a restart the next start
// asks the server again and puts it on the member's exercise.
TEST_F(ResultRouting, AResultWaitingForItsMemberIsOnDiskAndLookedUpAfterARestart) {
    const gym::Member member;
    const std::filesystem::path kept = settings_.Root() / "Kept results";
    ASSERT_NO_FATAL_FAILURE(AResultWaitingForItsMember(kept));
    ASSERT_TRUE(RunUntil([&] { return log_.Saw("its member could not be looked up"); }));

    // The program ends (a kill would leave the same record) and starts again
    // with the server back.
    engine_.reset();
    EXPECT_EQ(RecordsAwaitingMember(kept), 1u);
    gym::ServeLogin(server_, member, true);
    server_.ClearRequests();
    engine_ = std::make_unique<EngineLinksOwner>(kept);
    ASSERT_TRUE(WaitForRequests(kLookedUpAndUploaded)) << ::testing::PrintToString(gym::LinkRequests(server_))
                                                       << ::testing::PrintToString(log_.Lines());
    const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
    ASSERT_EQ(results.size(), 1u);
    ExpectFinishedBikeResult(results[0], member);
    EXPECT_TRUE(RunUntil([&] { return RecordsAwaitingMember(kept) == 0; }));
}

// The next start takes over a result that waits for its member before its
// start-up chain has read the server's tables (machines, activities): the
// lookup waits for them rather than find no exercise at that machine and
// drop the result.
TEST_F(ResultRouting, AResultKeptOverARestartIsLookedUpOnceTheServersTablesAreRead) {
    const gym::Member member;
    const std::filesystem::path kept = settings_.Root() / "Kept results";
    ASSERT_NO_FATAL_FAILURE(AResultWaitingForItsMember(kept));
    engine_.reset();
    tree_.Unplug("ttyUSB0");

    // A new process: no tables read yet, the server back.
    ClearServerTables();
    gym::ServeLogin(server_, member, true);
    server_.ClearRequests();
    engine_ = std::make_unique<EngineLinksOwner>(kept);
    ProcessMessagesFor(std::chrono::milliseconds(500));
    EXPECT_FALSE(log_.Saw("dropped after its acknowledgement")) << ::testing::PrintToString(log_.Lines());
    ASSERT_EQ(RecordsAwaitingMember(kept), 1u) << ::testing::PrintToString(log_.Lines());

    // The start-up chain reads the tables: the result goes to her exercise.
    ASSERT_NO_FATAL_FAILURE(RunStartupChain());
    ASSERT_TRUE(RunUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 1; }))
        << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log_.Lines());
    EXPECT_TRUE(RunUntil([&] { return RecordsAwaitingMember(kept) == 0; }));
    EXPECT_FALSE(log_.Saw("dropped after its acknowledgement")) << ::testing::PrintToString(log_.Lines());
}

// A result kept waiting for its member over days (the computer off, the
// server down) meets a member who has come back since: the open visit the
// server shows started after the result was acknowledged, so it is not the
// result's visit. The result is not put on today's exercise, which stays free
// for today's ride; a log line says why it is dropped.
TEST_F(ResultRouting, AResultOlderThanTheMembersOpenVisitIsNotPutOnIt) {
    struct Case {
        const char* what;
        std::chrono::minutes age;  // how long before the start it was acknowledged
        bool dropped;
    };
    const Case cases[] = {
        {"acknowledged two hours before the visit", std::chrono::hours(2), true},
        {"acknowledged three days before the visit", std::chrono::hours(72), true},
        {"acknowledged forty days before the visit", std::chrono::hours(24 * 40), true},
        // Within what two clocks may differ by: the visit may be the result's.
        {"acknowledged half an hour before the visit by this clock", std::chrono::minutes(30), false},
    };
    const gym::Member member;
    const std::filesystem::path kept = settings_.Root() / "Kept results";
    int pulse = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case a result of its own (the same bytes would be a copy).
        ASSERT_NO_FATAL_FAILURE(AResultWaitingForItsMember(kept, pulse++));
        engine_.reset();
        tree_.Unplug("ttyUSB0");

        // The record as the computer finds it after `age` switched off.
        std::filesystem::path record;
        for (const auto& entry : std::filesystem::directory_iterator(kept)) {
            if (entry.path().extension() == ".result") {
                record = entry.path();
            }
        }
        ASSERT_FALSE(record.empty());
        std::string text;
        {
            std::ifstream in(record, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string why;
        auto step = DecodeUploadRecord(text, why);
        ASSERT_TRUE(step) << why;
        const auto ms = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count());
        step->AcknowledgedAtMs -= ms;
        step->Order -= static_cast<std::uint64_t>(ms) * 1000u;
        {
            std::ofstream out(record, std::ios::binary | std::ios::trunc);
            out << EncodeUploadRecord(*step);
        }

        // The member came back today: their last visit is open since a minute.
        gym::ServeLogin(server_, member, true);
        server_.ClearRequests();
        log_.Clear();
        engine_ = std::make_unique<EngineLinksOwner>(kept);
        const Requests lookedUp = {{"GET", gym::UserTarget(member)}, {"GET", gym::LastVisitTarget(member)}};
        if (c.dropped) {
            ASSERT_TRUE(RunUntil([&] { return log_.Saw("dropped after its acknowledgement"); }))
                << ::testing::PrintToString(log_.Lines());
            EXPECT_TRUE(log_.Saw("started after the result")) << ::testing::PrintToString(log_.Lines());
            EXPECT_EQ(gym::LinkRequests(server_), lookedUp);
        } else {
            ASSERT_TRUE(WaitForRequests(kLookedUpAndUploaded)) << ::testing::PrintToString(gym::LinkRequests(server_))
                                                               << ::testing::PrintToString(log_.Lines());
            EXPECT_FALSE(log_.Saw("dropped after its acknowledgement"));
        }
        EXPECT_TRUE(RunUntil([&] { return RecordsAwaitingMember(kept) == 0; }))
            << ::testing::PrintToString(log_.Lines());
        EXPECT_EQ(gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size(), c.dropped ? 0u : 1u);
        EXPECT_TRUE(RunUntil([&] { return engine_->Engine().Book().Count() == 0; }));
        engine_.reset();
        engine_ = std::make_unique<EngineLinksOwner>(kept);
    }
}

// The program is killed (a power cut, SIGKILL) at each step after a result's
// acknowledgement: the frame kept by the port's thread while the main thread
// has not got to it yet, the upload written over it by the main thread
// while the server refuses it, the record gone once the server took it. The
// folder as it is at that moment holds at most one record of the result,
// and the next start sends the result exactly once, or not at all once it
// was taken.
TEST_F(ResultRouting, AKillAtEachStepAfterTheAcknowledgementLeavesTheResultToTheNextStartOnce) {
    enum class Step { FrameKept, UploadHeld, Taken };
    struct KillCase {
        const char* What;
        Step At;
        std::size_t Frames;   // records of the frame awaiting its member
        std::size_t Uploads;  // records of the upload
        Requests NextStart;
    };
    const KillCase cases[] = {
        {"frame kept, the main thread busy", Step::FrameKept, 1, 0, kLookedUpAndUploaded},
        {"upload written over the frame's record", Step::UploadHeld, 0, 1, kUploaded},
        {"taken by the server", Step::Taken, 0, 0, {}},
    };
    const BikeExchange& anna = machine::kAnnaProtocol2;
    const gym::Member member;
    ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB0", "1-1.2"));
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.What);
        namespace fs = std::filesystem;
        const fs::path kept = settings_.Root() / (std::string("Kept results ") + std::to_string(int(c.At)));
        engine_.reset();
        engine_ = std::make_unique<EngineLinksOwner>(kept);
        engine_->OpenFoundPorts();
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, kDeadline));
        gym::ServeLogin(server_, member, true);
        gym::ServeResultUpload(server_, member);
        if (c.At != Step::Taken) {
            server_.SetAnswer("PUT", gym::ActivityTarget(member), {503, R"({"detail":"down"})"});
        }
        line_.Clear();
        ASSERT_TRUE(line_.Send(anna.Login));
        ASSERT_TRUE(line_.WaitForLine(anna.Reply, kDeadline)) << ::testing::PrintToString(line_.Lines());

        // The main thread does not turn its loop while the result comes:
        // what is on disk then, the port's thread put there.
        MachineLine quiet{pty_, machine::Polling()};
        ASSERT_TRUE(quiet.Send(anna.Result));
        ASSERT_TRUE(quiet.WaitForLine(anna.Ack, kDeadline)) << "no acknowledgement";
        ASSERT_TRUE(machine::Polling()([&] { return KeptRecords(kept, true) == 1; }, kDeadline))
            << "the acknowledged frame is not on disk while the main thread is busy";
        if (c.At == Step::UploadHeld) {
            ASSERT_TRUE(RunUntil([&] {
                return KeptRecords(kept, false) == 1 && log_.Saw("the activity result was not taken");
            })) << ::testing::PrintToString(log_.Lines());
        } else if (c.At == Step::Taken) {
            ASSERT_TRUE(RunUntil([&] {
                return engine_->Engine().Book().Count() == 0 && KeptRecords(kept, false) == 0 &&
                       KeptRecords(kept, true) == 0;
            })) << ::testing::PrintToString(log_.Lines());
        }
        // Killed now: the folder as it is goes to the next start.
        const fs::path left = kept.string() + " as left";
        CopyAsLeftAtAKill(kept, left);
        EXPECT_EQ(KeptRecords(left, true), c.Frames);
        EXPECT_EQ(KeptRecords(left, false), c.Uploads);

        engine_.reset();
        gym::ServeLogin(server_, member, true);
        gym::ServeResultUpload(server_, member);
        server_.ClearRequests();
        engine_ = std::make_unique<EngineLinksOwner>(left);
        if (c.NextStart.empty()) {
            ProcessMessagesFor(500ms);
            EXPECT_TRUE(gym::LinkRequests(server_).empty()) << ::testing::PrintToString(gym::LinkRequests(server_));
            continue;
        }
        ASSERT_TRUE(WaitForRequests(c.NextStart)) << ::testing::PrintToString(gym::LinkRequests(server_))
                                                  << ::testing::PrintToString(log_.Lines());
        ASSERT_TRUE(RunUntil([&] { return engine_->Engine().Book().Count() == 0; }));
        ProcessMessagesFor(300ms);
        const auto results = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
        ASSERT_EQ(results.size(), 1u) << "sent once";
        ExpectFinishedBikeResult(results[0], member);
        EXPECT_EQ(KeptRecords(left, true) + KeptRecords(left, false), 0u);
    }
}

// A power cut at the very moment the server gets a result's first request,
// however the result found its exercise (her login at this machine, her
// lookup on the server, or her login at another machine while the result
// waited for that lookup). Her visit holds two rides at bikes; the server
// takes the first, and shows it done from then on. The folder as the cut
// leaves it holds that same request, written over the frame's record: the
// next start sends it again (the same PUT, harmless), never looks the
// result up anew (which would find the first ride done, put the result on
// the second and close her visit).
TEST_F(ResultRouting, APowerCutAsTheServerGetsAResultsRequestLeavesThatRequestOnDisk) {
    enum class Found { ByHerLoginHere, ByItsLookup, ByHerLoginAtAnotherMachine };
    struct Case {
        const char* What;
        Found How;
        int Pulse;  // each case a result of its own
    };
    const Case cases[] = {
        {"her login at this machine lists her", Found::ByHerLoginHere, 120},
        {"no link lists her: the server names her", Found::ByItsLookup, 121},
        {"her login at another machine settles it while its lookup waits", Found::ByHerLoginAtAnotherMachine, 122},
    };
    namespace fs = std::filesystem;
    const gym::Member member;
    const std::string secondRide = "mach-api/visits_activities/6003/";
    const auto herVisit = [&](bool firstRideDone) {
        std::string visit = gym::VisitWithBikeExercises(member, {member.VisitActivityId, 6003});
        if (firstRideDone) {
            visit.replace(visit.find(R"("status":"N")"), 12, R"("status":"F")");
        }
        return CannedAnswer(200, "[" + visit + "]");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const fs::path kept = settings_.Root() / ("Kept results cut " + std::to_string(c.Pulse));
        const fs::path left = kept.string() + " as left";
        engine_.reset();
        server_.OnRequest({});
        gym::ServeLogin(server_, member, true);
        gym::ServeResultUpload(server_, member);
        server_.SetAnswer("PUT", secondRide, {200, R"({"id":6003})"});
        server_.SetAnswer("GET", gym::LastVisitTarget(member), herVisit(false));
        engine_ = std::make_unique<EngineLinksOwner>(kept);
        tree_.Unplug("ttyUSB0");
        ASSERT_NO_FATAL_FAILURE(PlugIn("ttyUSB0", "1-1.2"));
        if (c.How == Found::ByHerLoginHere) {
            ASSERT_TRUE(line_.Send(machine::kAnnaProtocol2.Login));
            ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Reply, kDeadline));
        }
        if (c.How == Found::ByHerLoginAtAnotherMachine) {
            // Refused by the server itself: the lookup keeps its pause, so
            // that no other 2xx answer prompts it before her login.
            server_.SetAnswer("GET", gym::UserTarget(member), {500, R"({"detail":"busy"})"});
        }
        // The cut comes as the server gets the first ride's result; the
        // server takes it and shows that ride done from then on.
        std::atomic<bool> armed{true};
        std::atomic<bool> cut{false};
        server_.OnRequest([&](const RecordedRequest& request) {
            if (request.Method == "PUT" && request.Target == gym::ActivityTarget(member) && armed.exchange(false)) {
                CopyAsLeftAtAKill(kept, left);
                server_.SetAnswer("GET", gym::LastVisitTarget(member), herVisit(true));
                cut = true;
            }
        });
        line_.Clear();
        ASSERT_TRUE(line_.Send(machine::WithAveragePulse(machine::kAnnaProtocol2.Result, c.Pulse)));
        ASSERT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, kDeadline));
        if (c.How == Found::ByHerLoginAtAnotherMachine) {
            ASSERT_TRUE(RunUntil([&] { return log_.Saw("its member could not be looked up"); }))
                << ::testing::PrintToString(log_.Lines());
            gym::ServeLogin(server_, member, true);
            server_.SetAnswer("GET", gym::LastVisitTarget(member), herVisit(false));
            // Should the lookup's pause end first, its answer is slow, so
            // that her login settles the result.
            server_.SetAnswers("GET", gym::UserTarget(member),
                               {{200, "[" + gym::MemberObject(member) + "]"},
                                CannedAnswer(200, "[" + gym::MemberObject(member) + "]").After(3s)});
            ASSERT_TRUE(line_.Send(MachineLogin("02", member, "01")));
            ASSERT_TRUE(RunUntil([&] { return log_.Saw("awaiting its member: the login of its card"); }))
                << ::testing::PrintToString(log_.Lines());
        }
        ASSERT_TRUE(RunUntil([&] { return cut.load(); })) << ::testing::PrintToString(gym::LinkRequests(server_))
                                                          << ::testing::PrintToString(log_.Lines());
        server_.OnRequest({});
        EXPECT_EQ(KeptRecords(left, true), 0u) << "the frame's record is gone once its upload is on disk";
        ASSERT_EQ(KeptRecords(left, false), 1u) << "the request the server got is on disk";

        // The next start, from the folder as the cut left it.
        engine_.reset();
        server_.ClearRequests();
        engine_ = std::make_unique<EngineLinksOwner>(left);
        ASSERT_TRUE(RunUntil([&] { return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size() == 1; }))
            << ::testing::PrintToString(gym::LinkRequests(server_)) << ::testing::PrintToString(log_.Lines());
        ASSERT_TRUE(RunUntil([&] { return engine_->Engine().Book().Count() == 0; }));
        ProcessMessagesFor(300ms);
        EXPECT_EQ(gym::LinkRequests(server_), (Requests{{"PUT", gym::ActivityTarget(member)}}))
            << "the same request once; her second ride and her visit stay open";
        EXPECT_EQ(KeptRecords(left, true) + KeptRecords(left, false), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheMemberIsKnown, ResultRouting,
    testing::Values(
        RoutingCase{"ThisPortsLink", MemberKnown::ThisPortsLink, kUploaded, ""},
        RoutingCase{"KeptLink", MemberKnown::KeptLink, kUploaded, "the kept server link of machine 0101 is used again"},
        RoutingCase{"OnlyOnTheServerAfterARestart", MemberKnown::OnlyOnTheServer, kLookedUpAndUploaded,
                    "the server names member 77"},
        RoutingCase{"AfterASocketMoveUnderANewName", MemberKnown::AfterSocketMove, kLookedUpAndUploaded,
                    "the server names member 77"},
        RoutingCase{"Nowhere", MemberKnown::Nowhere, {{"GET", gym::UserTarget(gym::Member())}},
                    "dropped after its acknowledgement: the server knows no member of that card"}),
    [](const testing::TestParamInfo<RoutingCase>& info) { return std::string(info.param.Name); });

}  // namespace
