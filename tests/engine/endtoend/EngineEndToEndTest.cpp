// The engine end to end in one process, as a front end drives it: the start-up
// chain loads the server tables, a small port owner opens real port
// controllers on the ports discovery finds, and each controller's machines
// get real server links. The local HTTPS server plays the gym server,
// pseudo-terminals play the machines, a temporary sysfs tree and device
// folder play the adapters.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/devices/DeviceNotifier.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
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
// removals.
class TestPortOwner : public SerialPortOwner {
public:
    TestPortOwner() {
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
    void SetUp() override {
        ResetGlobalsForTest();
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

    // The machine answers the identification request; the process-wide
    // protocol follows the digit.
    void Identify(MachineLine& line, const BikeExchange& exchange) {
        ProtocolVersion = exchange.Protocol == 3 ? 2 : 3;
        ASSERT_TRUE(line.Send(exchange.IdentificationReply));
        ASSERT_TRUE(RunUntil([&] { return ProtocolVersion.load() == exchange.Protocol; }))
            << "the identification reply did not set the protocol";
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
    gym::Member bo;
    bo.Id = 78;
    bo.FirstName = "Bo";
    bo.Card = "5e6f7a8b";
    bo.WeightGrams = 80000;
    bo.VisitId = 5002;
    bo.VisitActivityId = 6002;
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
