// The built service program end to end, as the machines on its lines meet
// it: machines of both protocol versions side by side, a result frame whose
// sender pauses inside it, two machines' frames cut and run together on one
// line, two members logging in at one machine, and results of up to 255
// points with the machines' bytes paced at the line's real speed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>
#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/ServiceTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PacedLine.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;

// Bo's bike speaks protocol 3: second field 00, card field 0000008B7A6F5E,
// machine type 01; total time in seconds.
std::string BoLogin3(const std::string& address) { return "$" + address + "L20000000008B7A6F5E010000\r"; }
std::string BoResult3(const std::string& address) {
    return "$" + address + "R20000000008B7A6F5E0100T020800B4330078X02001E78325A003C7A345800\r";
}

// "$", address, 'A', the copied characters, "00", then the XOR of all that.
std::string AckWithChecksum(const std::string& head) {
    unsigned x = 0;
    for (const char c : head + "00") {
        x ^= static_cast<unsigned char>(c);
    }
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", x);
    return head + "00" + checksum + "\r";
}

class MachineLineEndToEnd : public ::testing::Test {
protected:
    MachineLineEndToEnd() : notify_(temp_.Path()) {
        for (const char* folder : {"trace", "docs", "out"}) {
            fs::create_directories(temp_.Path() / folder);
        }
        WriteServerSettings(temp_.Path() / "docs", server_.Address(), "e2e-pw", LocalHttpsServer::CaFile());
        gym::ServeStartup(server_);
    }

    ~MachineLineEndToEnd() override {
        if (child_) {
            child_->Signal(SIGTERM);
            ExitStatus status;
            EXPECT_TRUE(child_->WaitForExit(status)) << child_->Err();
        }
    }

    // Plugs a port in for each line, starts the service and waits until every
    // line has been asked to identify itself.
    void Start(const std::vector<std::pair<std::string, PseudoTerminal*>>& ports) {
        for (const auto& [name, pty] : ports) {
            tree_.Plug(FakeAdapter::Ftdi(name), pty->SlavePath());
        }
        child_ = std::make_unique<ChildProcess>(
            ServiceProgram(), std::vector<std::string>{},
            ServiceEnvironment(temp_.Path(), tree_.DevRoot(), tree_.SysfsRoot(), notify_.Address()),
            temp_.Path() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    std::string Err() const { return child_ ? child_->Err() : std::string(); }
    std::string Requests() const { return ::testing::PrintToString(gym::LinkRequests(server_)); }

    // The number of PUTs of the member's exercise result and of their visit.
    std::size_t ActivityPuts(const gym::Member& member) const {
        return gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member)).size();
    }
    std::size_t VisitPuts(const gym::Member& member) const {
        return gym::BodiesOf(server_, "PUT", gym::VisitTarget(member)).size();
    }

    // Each member logs in and uploads a result.
    void ServeExercises(const std::vector<gym::Member>& members) {
        for (const gym::Member& member : members) {
            gym::ServeLogin(server_, member, true);
            gym::ServeResultUpload(server_, member);
        }
    }

    // Waits until a line beginning with `head` has come.
    static bool WaitForLineStarting(MachineLine& line, const std::string& head) {
        return WaitUntil([&] {
            for (const std::string& got : line.Lines()) {
                if (got.rfind(head, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }

    TempFolder temp_;
    NotifySocket notify_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::unique_ptr<ChildProcess> child_;
};

// ------------------------------------------ one protocol version per machine

struct SideBySide {
    const char* name;
    bool oneLine;  // Bo's bike on Anna's line at address 02, else on ttyUSB1 at 01
};

class MachinesOfBothVersions : public MachineLineEndToEnd, public ::testing::WithParamInterface<SideBySide> {};

// Anna's bike speaks protocol 2; Bo's, which answers after Anna logged in,
// speaks protocol 3. Each bike's frames keep the rules of its own answer.
TEST_P(MachinesOfBothVersions, EachMachinesFramesFollowItsOwnIdentification) {
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    ServeExercises({anna, bo});

    PseudoTerminal pty0;
    PseudoTerminal pty1;
    MachineLine annaLine(pty0, machine::Polling());
    MachineLine otherLine(pty1, machine::Polling());
    if (GetParam().oneLine) {
        Start({{"ttyUSB0", &pty0}});
    } else {
        Start({{"ttyUSB0", &pty0}, {"ttyUSB1", &pty1}});
        ASSERT_TRUE(otherLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    }
    ASSERT_TRUE(annaLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    MachineLine& boLine = GetParam().oneLine ? annaLine : otherLine;
    const std::string boAddress = GetParam().oneLine ? "02" : "01";

    const machine::BikeExchange& anna2 = machine::kAnnaProtocol2;
    ASSERT_TRUE(annaLine.Send(anna2.IdentificationReply));
    ASSERT_TRUE(annaLine.Send(anna2.Login));
    ASSERT_TRUE(annaLine.WaitForLine(anna2.Reply, Deadline)) << Requests() << Err();

    ASSERT_TRUE(boLine.Send("$" + boAddress + "I000003\r"));
    ASSERT_TRUE(boLine.Send(BoLogin3(boAddress)));
    ASSERT_TRUE(WaitForLineStarting(boLine, "$" + boAddress + "P20230000008B7A6F5E")) << Requests() << Err();

    // Anna's result is acknowledged by protocol 2 and reaches the server.
    ASSERT_TRUE(annaLine.Send(anna2.Result));
    ASSERT_TRUE(annaLine.WaitForLine(anna2.Ack, Deadline)) << ::testing::PrintToString(annaLine.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(anna) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(anna), 1u);

    // Bo's by protocol 3.
    ASSERT_TRUE(boLine.Send(BoResult3(boAddress)));
    const std::string boAck = AckWithChecksum("$" + boAddress + "A20000000008B7A6F5E");
    ASSERT_TRUE(boLine.WaitForLine(boAck, Deadline)) << ::testing::PrintToString(boLine.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(bo) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(bo), 1u);
    EXPECT_EQ(annaLine.Count(anna2.Ack), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, MachinesOfBothVersions,
                         ::testing::Values(SideBySide{"TwoPorts", false}, SideBySide{"OneLineTwoAddresses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A protocol-3 bike whose adapter drops out and comes back in its socket,
// under the same name or another, sends its result again before it answers
// the port's new identification request: it is still read, acknowledged and
// uploaded by protocol 3, never acknowledged by protocol 2 and lost.
class ABikeWhoseAdapterComesBack : public MachineLineEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(ABikeWhoseAdapterComesBack, IsReadByTheVersionItAnnouncedBefore) {
    const gym::Member anna;
    gym::ServeLogin(server_, anna, true);
    gym::ServeResultUpload(server_, anna);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    FakeAdapter adapter = FakeAdapter::Ftdi("ttyUSB0");
    adapter.UsbSocket = "1-4";
    tree_.Plug(adapter, pty.SlavePath());
    Start({});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    const machine::BikeExchange& anna3 = machine::kAnnaProtocol3;
    ASSERT_TRUE(line.Send(anna3.IdentificationReply));
    ASSERT_TRUE(line.Send(anna3.Login));
    ASSERT_TRUE(line.WaitForLine(anna3.Reply, Deadline)) << Err();

    line.Clear();
    tree_.Unplug("ttyUSB0");
    ASSERT_TRUE(WaitUntil([&] { return Err().find("Port ttyUSB0 closed") != std::string::npos; })) << Err();
    adapter.Name = GetParam();
    tree_.Plug(adapter, pty.SlavePath());
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();

    ASSERT_TRUE(line.Send(anna3.Result));
    ASSERT_TRUE(WaitForLineStarting(line, "$01A")) << Err();
    EXPECT_TRUE(line.WaitForLine(anna3.Ack, Deadline)) << ::testing::PrintToString(line.Lines()) << Err();
    EXPECT_EQ(line.Lines().size(), 2u) << ::testing::PrintToString(line.Lines());
    EXPECT_TRUE(WaitUntil([&] { return ActivityPuts(anna) == 1; })) << Requests() << Err();
}

INSTANTIATE_TEST_SUITE_P(Names, ABikeWhoseAdapterComesBack, ::testing::Values("ttyUSB0", "ttyUSB1"),
                         [](const auto& info) { return std::string(info.param) == "ttyUSB0" ? "SameName" : "OtherName"; });

// An adapter of two ports back in its socket with their names swapped: each
// port's bike is still read by the version it announced. A dual adapter
// gives each port an interface of its own; a MosChip one puts both on one
// interface, each with its port number.
struct TwoPortsOfOneAdapter {
    const char* name;
    FakeAdapter first;   // ttyUSB0
    FakeAdapter second;  // ttyUSB1
};

void PrintTo(const TwoPortsOfOneAdapter& row, std::ostream* out) { *out << row.name; }

FakeAdapter DualAdapterPort(const std::string& name, int usbInterface) {
    FakeAdapter port = FakeAdapter::Ftdi(name);
    port.UsbSocket = "1-4";
    port.Interface = usbInterface;
    return port;
}

class AnAdapterBackWithSwappedNames : public MachineLineEndToEnd,
                                      public ::testing::WithParamInterface<TwoPortsOfOneAdapter> {};

TEST_P(AnAdapterBackWithSwappedNames, KeepsEachBikesVersion) {
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    ServeExercises({anna, bo});
    PseudoTerminal annaPty;  // the first port: protocol 3
    PseudoTerminal boPty;    // the second: protocol 2
    MachineLine annaLine(annaPty, machine::Polling());
    MachineLine boLine(boPty, machine::Polling());
    FakeAdapter first = GetParam().first;
    FakeAdapter second = GetParam().second;
    tree_.Plug(first, annaPty.SlavePath());
    tree_.Plug(second, boPty.SlavePath());
    Start({});
    ASSERT_TRUE(annaLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(boLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    const machine::BikeExchange& anna3 = machine::kAnnaProtocol3;
    const std::string boLogin2 = "$01L208B7A6F5E0100\r";
    const std::string boResult2 = "$01R208B7A6F5E01T02080012330078X02001E78325A003C7A345800\r";
    ASSERT_TRUE(annaLine.Send(anna3.IdentificationReply));
    ASSERT_TRUE(annaLine.Send(anna3.Login));
    ASSERT_TRUE(annaLine.WaitForLine(anna3.Reply, Deadline)) << Err();
    ASSERT_TRUE(boLine.Send(machine::kIdentificationReply2));
    ASSERT_TRUE(boLine.Send(boLogin2));
    ASSERT_TRUE(WaitForLineStarting(boLine, "$01P208B7A6F5E")) << Err();

    annaLine.Clear();
    boLine.Clear();
    tree_.Unplug("ttyUSB0");
    tree_.Unplug("ttyUSB1");
    ASSERT_TRUE(WaitUntil([&] {
        return Err().find("Port ttyUSB0 closed") != std::string::npos &&
               Err().find("Port ttyUSB1 closed") != std::string::npos;
    })) << Err();
    first.Name = "ttyUSB1";
    second.Name = "ttyUSB0";
    tree_.Plug(second, boPty.SlavePath());
    tree_.Plug(first, annaPty.SlavePath());
    ASSERT_TRUE(annaLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(boLine.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();

    ASSERT_TRUE(annaLine.Send(anna3.Result));
    ASSERT_TRUE(boLine.Send(boResult2));
    EXPECT_TRUE(annaLine.WaitForLine(anna3.Ack, Deadline)) << ::testing::PrintToString(annaLine.Lines()) << Err();
    EXPECT_TRUE(boLine.WaitForLine(AckWithChecksum("$01A208B7A6F5E"), Deadline))
        << ::testing::PrintToString(boLine.Lines()) << Err();
    EXPECT_TRUE(WaitUntil([&] { return ActivityPuts(anna) == 1 && ActivityPuts(bo) == 1; })) << Requests() << Err();
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, AnAdapterBackWithSwappedNames,
    ::testing::Values(TwoPortsOfOneAdapter{"DualAdapter", DualAdapterPort("ttyUSB0", 0), DualAdapterPort("ttyUSB1", 1)},
                      TwoPortsOfOneAdapter{"QuadAdapter", FakeAdapter::MosChipQuad("ttyUSB0", "1-4", 0),
                                           FakeAdapter::MosChipQuad("ttyUSB1", "1-4", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------ a result acknowledged only when whole

// Anna's protocol-2 login and result with this first field (each exercise
// its own, so that no login is a repeat of the one before).
std::string AnnaLogin(const std::string& field) { return "$01L" + field + "4D3C2B1A0100\r"; }
std::string AnnaResult(const std::string& field) {
    return "$01R" + field + "4D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
}
std::string AnnaAck(const std::string& field) { return AckWithChecksum("$01A" + field + "4D3C2B1A"); }

struct Pieces {
    std::size_t cut;  // the frame's first piece ends before this byte
    std::chrono::milliseconds pause;
};

TEST_F(MachineLineEndToEnd, AResultWhoseSenderPausesInsideIsUploadedOnceAndAcknowledgedWhenWhole) {
    const gym::Member anna;
    gym::ServeLogin(server_, anna, true);
    gym::ServeResultUpload(server_, anna);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    Start({{"ttyUSB0", &pty}});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(machine::kIdentificationReply2));

    const std::size_t size = AnnaResult("20").size();
    using std::chrono::milliseconds;
    const std::vector<Pieces> rows = {
        {1, milliseconds(150)},  {3, milliseconds(150)},  {4, milliseconds(150)},   {20, milliseconds(150)},
        {40, milliseconds(150)}, {size - 1, milliseconds(150)}, {20, milliseconds(400)}, {50, milliseconds(700)},
        {20, milliseconds(50)},
    };
    std::size_t uploads = 0;
    // Each exercise of her own: the server took the one before, and an
    // exercise whose result the server took is not handed out again.
    int exercise = anna.VisitActivityId;
    const auto nextExercise = [&] {
        gym::Member round = anna;
        round.VisitActivityId = exercise++;
        gym::ServeLogin(server_, round, true);
        gym::ServeResultUpload(server_, round);
    };
    const auto exercisePuts = [&] {
        std::size_t puts = 0;
        for (const auto& request : gym::LinkRequests(server_)) {
            puts += request.first == "PUT" && request.second.rfind("mach-api/visits_activities/", 0) == 0 ? 1 : 0;
        }
        return puts;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char field[3];
        std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(0x20 + i));
        const Pieces& row = rows[i];
        const std::string shows = "cut at " + std::to_string(row.cut) + ", pause " +
                                  std::to_string(row.pause.count()) + " ms";
        nextExercise();
        ASSERT_TRUE(line.Send(AnnaLogin(field)));
        ASSERT_TRUE(WaitForLineStarting(line, std::string("$01P") + field + "4D3C2B1A")) << shows << Err();
        const std::string result = AnnaResult(field);
        ASSERT_TRUE(line.Send(result.substr(0, row.cut)));
        std::this_thread::sleep_for(row.pause);  // the machine's pause
        ASSERT_TRUE(line.Send(result.substr(row.cut)));
        ++uploads;
        ASSERT_TRUE(WaitUntil([&] { return exercisePuts() == uploads && VisitPuts(anna) == uploads; }))
            << shows << Requests() << Err();
        EXPECT_TRUE(line.WaitForLine(AnnaAck(field), Deadline)) << shows << ::testing::PrintToString(line.Lines());
    }

    // A piece whose rest comes too late is not acknowledged: the machine
    // sends the result again, and it is uploaded once.
    const std::string field = "30";
    nextExercise();
    ASSERT_TRUE(line.Send(AnnaLogin(field)));
    ASSERT_TRUE(WaitForLineStarting(line, "$01P" + field + "4D3C2B1A")) << Err();
    const std::string result = AnnaResult(field);
    ASSERT_TRUE(line.Send(result.substr(0, 20)));
    ASSERT_TRUE(WaitUntil([&] { return Err().find("result frame without its end dropped") != std::string::npos; }))
        << Err();
    ASSERT_TRUE(line.Send(result.substr(20)));
    ASSERT_TRUE(line.Send(result));
    ++uploads;
    ASSERT_TRUE(WaitUntil([&] { return exercisePuts() == uploads && VisitPuts(anna) == uploads; }))
        << Requests() << Err();
    ASSERT_TRUE(line.WaitForLine(AnnaAck(field), Deadline));

    // Every result acknowledged once, and only whole ones.
    std::size_t acks = 0;
    for (const std::string& got : line.Lines()) {
        acks += got.rfind("$01A", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(acks, rows.size() + 1) << ::testing::PrintToString(line.Lines());
    EXPECT_EQ(exercisePuts(), uploads) << Requests();

    // An acknowledgement lost on the line: the machine sends the same result
    // again, which is acknowledged again and taken nowhere.
    const std::string last = "31";
    nextExercise();
    ASSERT_TRUE(line.Send(AnnaLogin(last)));
    ASSERT_TRUE(WaitForLineStarting(line, "$01P" + last + "4D3C2B1A")) << Err();
    ASSERT_TRUE(line.Send(AnnaResult(last)));
    ASSERT_TRUE(line.Send(AnnaResult(last)));
    ++uploads;
    ASSERT_TRUE(WaitUntil([&] { return line.Count(AnnaAck(last)) == 2; })) << ::testing::PrintToString(line.Lines());
    ASSERT_TRUE(WaitUntil([&] {
        return Err().find("Result of card ******4d at machine 0101 (port ttyUSB0): the machine sent it again") != std::string::npos;
    })) << Err();
    ASSERT_TRUE(WaitUntil([&] { return exercisePuts() == uploads && VisitPuts(anna) == uploads; }))
        << Requests() << Err();
}

// The port goes away while a piece of a result waits for its rest: the piece
// is logged as dropped, and the result the machine sends again on the port
// back is acknowledged and uploaded once.
TEST_F(MachineLineEndToEnd, AResultPieceWaitingWhenItsPortGoesIsLoggedAsDropped) {
    const gym::Member anna;
    ServeExercises({anna});
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    Start({{"ttyUSB0", &pty}});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(machine::kIdentificationReply2));
    const std::string field = "20";
    ASSERT_TRUE(line.Send(AnnaLogin(field)));
    ASSERT_TRUE(WaitForLineStarting(line, "$01P" + field + "4D3C2B1A")) << Err();

    const std::string result = AnnaResult(field);
    ASSERT_TRUE(line.Send(result.substr(0, 30)));
    // The line's read ends inside the frame (100 ms of silence); the rest
    // would be awaited for 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    tree_.Unplug("ttyUSB0");
    ASSERT_TRUE(WaitUntil([&] { return Err().find("Port ttyUSB0 closed") != std::string::npos; })) << Err();
    EXPECT_TRUE(WaitUntil([&] {
        return Err().find("result frame without its end dropped, not acknowledged (the machine sends it again): $01R" +
                          field + "********01T0208001233007") != std::string::npos;
    })) << Err();

    line.Clear();
    tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(result));
    ASSERT_TRUE(line.WaitForLine(AnnaAck(field), Deadline)) << ::testing::PrintToString(line.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(anna) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(anna), 1u);
    EXPECT_EQ(line.Count(AnnaAck(field)), 1u);
}


// ------------------------------- two machines' frames are never one result

// Anna's bike at 01 and Bo's at 02 on one data-box line, both of one protocol.
// Bo's result carries values of his own (average pulse 122, a point at 199)
// so that an upload shows whose data it holds.
struct TwoBikes {
    int protocol;
    std::string identify01, identify02;
    std::string annaLogin, annaReplyHead, annaResult, annaAck;
    std::string boLogin, boReplyHead, boResult, boAck;
    std::size_t headLength;  // "$" to the machine type (and the field after it)
};

TwoBikes BikesOfProtocol(int protocol) {
    if (protocol == 3) {
        const machine::BikeExchange& anna = machine::kAnnaProtocol3;
        return {3,
                anna.IdentificationReply,
                "$02I000003\r",
                anna.Login,
                "$01P20230000004D3C2B1A",
                anna.Result,
                anna.Ack,
                BoLogin3("02"),
                "$02P20230000008B7A6F5E",
                "$02R20000000008B7A6F5E0100T020800B433007AX02001EC7325A003C7A345800\r",
                AckWithChecksum("$02A20000000008B7A6F5E"),
                26};
    }
    const machine::BikeExchange& anna = machine::kAnnaProtocol2;
    const machine::BikeExchange& bo = machine::kBoProtocol2;
    return {2,
            anna.IdentificationReply,
            "$02I000002\r",
            anna.Login,
            "$01P204D3C2B1A",
            anna.Result,
            anna.Ack,
            bo.Login,
            "$02P208B7A6F5E",
            "$02R208B7A6F5E01T0208001233007AX02001EC7325A003C7A345800\r",
            bo.Ack,
            16};
}

const std::string kAnnasPulse = R"("avg_hr":120)";
const std::string kBosPulse = R"("avg_hr":122)";
const std::string kBosPoint = R"("HR":199)";

struct Interleaving {
    const char* name;
    int protocol;
    bool boLoggedIn;  // Bo logged in before the frames run together
    // What the machines send; `line` is theirs.
    std::function<void(MachineLine& line, const TwoBikes& bikes)> send;
    // Bo's frame was whole and is answered (his result acknowledged, or his
    // login replied to); else neither machine gets an answer.
    bool boAnswered;
};

void PrintTo(const Interleaving& row, std::ostream* out) { *out << row.name; }

class FramesRunTogether : public MachineLineEndToEnd, public ::testing::WithParamInterface<Interleaving> {
protected:
    std::string BodyOf(const gym::Member& member) const {
        const auto bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
        return bodies.empty() ? std::string() : bodies.front();
    }
};

// Whatever runs together on the line, Anna's result is never acknowledged
// unless whole and her own, and nobody's data reaches another's visit; the
// results the machines send again are acknowledged and uploaded once each.
TEST_P(FramesRunTogether, NoMachineIsAnsweredForAFrameThatIsNotItsOwnWhole) {
    const Interleaving& row = GetParam();
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    ServeExercises({anna, bo});
    const TwoBikes bikes = BikesOfProtocol(row.protocol);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    Start({{"ttyUSB0", &pty}});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(bikes.identify01));
    ASSERT_TRUE(line.Send(bikes.identify02));
    ASSERT_TRUE(line.Send(bikes.annaLogin));
    ASSERT_TRUE(WaitForLineStarting(line, bikes.annaReplyHead)) << Requests() << Err();
    if (row.boLoggedIn) {
        ASSERT_TRUE(line.Send(bikes.boLogin));
        ASSERT_TRUE(WaitForLineStarting(line, bikes.boReplyHead)) << Requests() << Err();
    }
    line.Clear();

    row.send(line, bikes);
    if (row.boAnswered && row.boLoggedIn) {
        ASSERT_TRUE(line.WaitForLine(bikes.boAck, Deadline)) << ::testing::PrintToString(line.Lines()) << Err();
        ASSERT_TRUE(WaitUntil([&] { return VisitPuts(bo) == 1; })) << Requests() << Err();
        EXPECT_NE(BodyOf(bo).find(kBosPulse), std::string::npos) << BodyOf(bo);
        EXPECT_NE(BodyOf(bo).find(kBosPoint), std::string::npos) << BodyOf(bo);
    } else if (row.boAnswered) {
        ASSERT_TRUE(WaitForLineStarting(line, bikes.boReplyHead)) << Requests() << Err();
    }
    EXPECT_TRUE(WaitUntil([&] { return Err().find("not acknowledged") != std::string::npos; })) << Err();
    // Anna's piece got nothing: her machine keeps her result and sends it again.
    EXPECT_EQ(line.Count(bikes.annaAck), 0u) << ::testing::PrintToString(line.Lines());
    if (!row.boAnswered) {
        EXPECT_EQ(line.Count(bikes.boAck), 0u) << ::testing::PrintToString(line.Lines());
    }
    EXPECT_EQ(ActivityPuts(anna), 0u) << Requests();
    line.Clear();
    // The machine waits 2 s for its acknowledgement before it sends again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(line.Send(bikes.annaResult));
    ASSERT_TRUE(line.WaitForLine(bikes.annaAck, Deadline)) << ::testing::PrintToString(line.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(anna) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(anna), 1u) << Requests();
    EXPECT_NE(BodyOf(anna).find(kAnnasPulse), std::string::npos) << BodyOf(anna);
    EXPECT_EQ(BodyOf(anna).find(kBosPoint), std::string::npos) << BodyOf(anna);
    EXPECT_EQ(line.Count(bikes.annaAck), 1u) << "acknowledged once: " << ::testing::PrintToString(line.Lines());

    // Bo's result, when it got nothing, comes again too.
    if (!(row.boAnswered && row.boLoggedIn)) {
        if (!row.boLoggedIn && !row.boAnswered) {
            ASSERT_TRUE(line.Send(bikes.boLogin));
            ASSERT_TRUE(WaitForLineStarting(line, bikes.boReplyHead)) << Requests() << Err();
        }
        ASSERT_TRUE(line.Send(bikes.boResult));
        ASSERT_TRUE(line.WaitForLine(bikes.boAck, Deadline)) << ::testing::PrintToString(line.Lines()) << Err();
        ASSERT_TRUE(WaitUntil([&] { return VisitPuts(bo) == 1; })) << Requests() << Err();
        EXPECT_NE(BodyOf(bo).find(kBosPoint), std::string::npos) << BodyOf(bo);
    }
    EXPECT_EQ(ActivityPuts(bo), 1u) << Requests();
    EXPECT_EQ(ActivityPuts(anna), 1u) << Requests();
}

using std::chrono::milliseconds;

void Pause(milliseconds pause) { std::this_thread::sleep_for(pause); }  // the machines' own pauses

// Anna's head, and Bo's whole result a moment later: within one read of the
// line (no pause of 100 ms between them), or in a read of its own. Bo's line
// cannot be told from Bo's head with Anna's rest behind it: neither is
// answered, and each machine's result sent again is.
Interleaving BosResultAfterAnnasHead(const char* name, int protocol, milliseconds gap) {
    return {name, protocol, true,
            [gap](MachineLine& line, const TwoBikes& bikes) {
                if (gap.count() == 0) {
                    ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, bikes.headLength) + bikes.boResult));
                    return;
                }
                ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, bikes.headLength)));
                Pause(gap);
                ASSERT_TRUE(line.Send(bikes.boResult));
            },
            false};
}

// Anna's head, and 500 ms later Bo's whole result that lost its first byte
// (the "$") as the line turned round: neither is answered.
Interleaving BosResultWithoutItsDollarAfterAnnasHead(const char* name, int protocol) {
    return {name, protocol, true,
            [](MachineLine& line, const TwoBikes& bikes) {
                ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, bikes.headLength)));
                Pause(milliseconds(500));
                ASSERT_TRUE(line.Send(bikes.boResult.substr(1)));
            },
            false};
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FramesRunTogether,
    ::testing::Values(
        BosResultAfterAnnasHead("BosResultInTheReadOfAnnasHead", 2, milliseconds(0)),
        BosResultAfterAnnasHead("BosResultInTheReadOfAnnasHeadProtocol3", 3, milliseconds(0)),
        BosResultAfterAnnasHead("BosResult90msAfterAnnasHead", 2, milliseconds(90)),
        BosResultAfterAnnasHead("BosResult150msAfterAnnasHeadProtocol3", 3, milliseconds(150)),
        Interleaving{"BosLoginInTheReadOfAnnasResultBlock", 2, false,
                     [](MachineLine& line, const TwoBikes& bikes) {
                         const std::string upToPoints = bikes.annaResult.substr(0, bikes.annaResult.find('X'));
                         ASSERT_TRUE(line.Send(upToPoints + bikes.boLogin));
                     },
                     true},
        BosResultWithoutItsDollarAfterAnnasHead("BosResultWithoutItsDollar500msAfterAnnasHead", 2),
        BosResultWithoutItsDollarAfterAnnasHead("BosResultWithoutItsDollar500msAfterAnnasHeadProtocol3", 3),
        Interleaving{"AStrayDigitBetweenThePiecesOfAnnasPoints", 2, true,
                     [](MachineLine& line, const TwoBikes& bikes) {
                         const std::size_t cut = bikes.annaResult.find('X') + 7;
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, cut)));
                         Pause(milliseconds(300));
                         ASSERT_TRUE(line.Send("7"));
                         Pause(milliseconds(300));
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(cut)));
                     },
                     false},
        // Bo's login pauses; Anna's result stops short of its last point; the
        // rest of Bo's login would complete it with points she never sent.
        Interleaving{"BosLoginRestBetweenThePiecesOfAnnasResult", 2, false,
                     [](MachineLine& line, const TwoBikes& bikes) {
                         const std::size_t loginCut = 10;
                         const std::size_t resultCut = bikes.annaResult.size() - (bikes.boLogin.size() - loginCut);
                         ASSERT_TRUE(line.Send(bikes.boLogin.substr(0, loginCut)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, resultCut)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.boLogin.substr(loginCut)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(resultCut)));
                     },
                     false},
        Interleaving{"BosHeadBetweenThePiecesOfAnnasResult", 2, true,
                     [](MachineLine& line, const TwoBikes& bikes) {
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(0, bikes.headLength)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.boResult.substr(0, bikes.headLength)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.annaResult.substr(bikes.headLength)));
                         Pause(milliseconds(150));
                         ASSERT_TRUE(line.Send(bikes.boResult.substr(bikes.headLength)));
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------- two logins at one machine

TEST_F(MachineLineEndToEnd, ALoginDroppedForANewerOneAtTheSameMachineIsNamedInTheLog) {
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    // The server holds Anna's member request for 2.5 s.
    gym::ServeLogin(server_, anna, true, std::chrono::milliseconds(2500));
    gym::ServeLogin(server_, bo, true);
    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    Start({{"ttyUSB0", &pty}});
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
    ASSERT_TRUE(line.Send(machine::kIdentificationReply2));

    ASSERT_TRUE(line.Send(machine::kAnnaProtocol2.Login));
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server_, "GET", gym::UserTarget(anna)).empty(); }))
        << Requests() << Err();
    // Bo at the same bike while the server still holds Anna's request.
    ASSERT_TRUE(line.Send("$01L208B7A6F5E0100\r"));
    ASSERT_TRUE(WaitForLineStarting(line, "$01P208B7A6F5E")) << Requests() << Err();
    ASSERT_TRUE(WaitUntil([&] {
        return Err().find("Login of card ******4d at machine 0101 (port ttyUSB0) dropped while the server "
                          "answers: card ******8b logged in there since") != std::string::npos;
    })) << Err();
    // Anna's answer comes and is dropped: she gets neither a reply nor a refusal.
    ASSERT_TRUE(WaitUntil([&] { return Err().find("answer to an earlier request dropped") != std::string::npos; }))
        << Err();
    for (const std::string& got : line.Lines()) {
        EXPECT_NE(got.rfind("$01P204D3C2B1A", 0), 0u) << got;
        EXPECT_NE(got.rfind("$01E", 0), 0u) << got;
    }
}

// ------------------------------------------- results at the line's real speed

// A protocol-2 bike result with `points` data points, each of this pulse,
// behind the head (address to machine type) given.
std::string ResultOfPoints(const std::string& head, std::size_t points, unsigned pulse) {
    std::string frame = head + "T02080012330078X";
    char text[16];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(points));
    frame += text;
    for (std::size_t i = 0; i < points; ++i) {
        std::snprintf(text, sizeof text, "%04X%02X325A", static_cast<unsigned>((i + 1) * 10), pulse);
        frame += text;
    }
    return frame + "00\r";
}

const std::string kAnnasHead = "$01R204D3C2B1A01";
const std::string kBosHead = "$02R208B7A6F5E01";
constexpr unsigned kAnnasPointPulse = 0x78;  // "HR":120
constexpr unsigned kBosPointPulse = 0xC7;    // "HR":199

// The frame's pieces as its machine sends them: all of it up to its data
// points, its pause, then the points.
std::vector<PacedLine::Piece> PausedBeforePoints(const std::string& result, milliseconds pause) {
    const std::size_t points = result.find('X');
    return {{result.substr(0, points), pause}, {result.substr(points), milliseconds(0)}};
}

class PacedMachineLine : public MachineLineEndToEnd {
protected:
    // Starts the service on a line of this speed (in the settings it reads)
    // and lets Anna's bike at 01 answer its identification request and log
    // her in, paced.
    void StartWithAnnaLoggedIn(int baud) {
        std::FILE* settings = std::fopen(SettingsFileIn(temp_.Path() / "docs").c_str(), "a");
        ASSERT_NE(settings, nullptr);
        std::fprintf(settings, "baud=%d\n", baud);
        std::fclose(settings);
        paced_ = std::make_unique<PacedLine>(pty_, baud);
        Start({{"ttyUSB0", &pty_}});
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << Err();
        LogIn(machine::kIdentificationReply2, machine::kAnnaProtocol2.Login, "$01P204D3C2B1A");
    }
    // Identification and login of one machine, paced; waits for the login reply.
    void LogIn(const std::string& identification, const std::string& login, const std::string& replyHead) {
        ASSERT_TRUE(paced_->Send(identification));
        ASSERT_TRUE(paced_->Send(login));
        ASSERT_TRUE(WaitForLineStarting(line_, replyHead)) << Requests() << Err();
    }
    std::string BodyOf(const gym::Member& member) const {
        const auto bodies = gym::BodiesOf(server_, "PUT", gym::ActivityTarget(member));
        return bodies.empty() ? std::string() : bodies.front();
    }
    // The uploaded data points (the programme's steps carry pulses too).
    std::string PointsOf(const gym::Member& member) const {
        const std::string body = BodyOf(member);
        const std::size_t points = body.find(R"("poms")");
        return points == std::string::npos ? std::string() : body.substr(points);
    }

    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::Polling()};
    std::unique_ptr<PacedLine> paced_;
};

struct PacedResult {
    int baud;
    std::size_t points;
    milliseconds pause;  // before the data points
};

void PrintTo(const PacedResult& row, std::ostream* out) {
    *out << row.points << " points at " << row.baud << " baud, pause " << row.pause.count() << " ms";
}

std::string PacedResultName(const ::testing::TestParamInfo<PacedResult>& info) {
    return std::to_string(info.param.points) + "PointsAt" + std::to_string(info.param.baud) + "Pause" +
           std::to_string(info.param.pause.count()) + "ms";
}

class OneMachineAtTheLinesSpeed : public PacedMachineLine, public ::testing::WithParamInterface<PacedResult> {};

// One bike alone: its result, however long it takes on the line and wherever
// it paused within the join window, is acknowledged on the first try.
TEST_P(OneMachineAtTheLinesSpeed, IsAcknowledgedOnTheFirstTry) {
    const PacedResult& row = GetParam();
    const gym::Member anna;
    ServeExercises({anna});
    StartWithAnnaLoggedIn(row.baud);

    ASSERT_TRUE(
        paced_->Send(PausedBeforePoints(ResultOfPoints(kAnnasHead, row.points, kAnnasPointPulse), row.pause)));
    // The machine waits 2 s for its acknowledgement.
    EXPECT_TRUE(line_.WaitForLine(machine::kAnnaProtocol2.Ack, std::chrono::seconds(2)))
        << ::testing::PrintToString(line_.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(anna) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(anna), 1u) << Requests();
    EXPECT_NE(PointsOf(anna).find(R"("HR":120)"), std::string::npos) << BodyOf(anna);
    EXPECT_EQ(Err().find("not acknowledged"), std::string::npos) << Err();
}

std::vector<PacedResult> PacedResults() {
    std::vector<PacedResult> rows;
    for (const int baud : {9600, 38400}) {
        for (const std::size_t points : {std::size_t{1}, std::size_t{90}, std::size_t{255}}) {
            for (const milliseconds pause : {milliseconds(0), milliseconds(150), milliseconds(400)}) {
                rows.push_back({baud, points, pause});
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Results, OneMachineAtTheLinesSpeed, ::testing::ValuesIn(PacedResults()), PacedResultName);

// Two bikes of one firmware on one data-box line, both pausing before their
// points, their pieces interleaved. Each machine waits 2 s for its
// acknowledgement and sends its result again, alone, up to three tries.
struct TwoPacedMachines {
    const char* name;
    int baud;
    // The line: Anna's and Bo's pieces in the data box's order.
    std::function<std::vector<PacedLine::Piece>(const std::vector<PacedLine::Piece>& anna,
                                                const std::vector<PacedLine::Piece>& bo)>
        interleave;
};

void PrintTo(const TwoPacedMachines& row, std::ostream* out) { *out << row.name; }

class TwoMachinesAtTheLinesSpeed : public PacedMachineLine, public ::testing::WithParamInterface<TwoPacedMachines> {};

// Whatever the interleaving, no result is acknowledged or uploaded with the
// other machine's points; each is taken once, on a resend at the latest.
TEST_P(TwoMachinesAtTheLinesSpeed, NeverTakeEachOthersPoints) {
    const TwoPacedMachines& row = GetParam();
    const gym::Member anna;
    const gym::Member bo = gym::Bo();
    ServeExercises({anna, bo});
    StartWithAnnaLoggedIn(row.baud);
    LogIn("$02I000002\r", machine::kBoProtocol2.Login, "$02P208B7A6F5E");
    MachineLine& line = line_;
    PacedLine& paced = *paced_;
    line.Clear();

    constexpr std::size_t points = 90;
    const milliseconds pause(150);
    const std::string annasResult = ResultOfPoints(kAnnasHead, points, kAnnasPointPulse);
    const std::string bosResult = ResultOfPoints(kBosHead, points, kBosPointPulse);
    ASSERT_TRUE(paced.Send(row.interleave(PausedBeforePoints(annasResult, pause), PausedBeforePoints(bosResult, pause))));

    struct Machine {
        const gym::Member& member;
        const std::string& result;
        std::string ack;
        int tries = 1;
    };
    std::vector<Machine> machines = {{anna, annasResult, machine::kAnnaProtocol2.Ack},
                                     {bo, bosResult, machine::kBoProtocol2.Ack}};
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the machines wait for their acknowledgements
        for (Machine& bike : machines) {
            if (line.Count(bike.ack) == 0 && bike.tries < 3) {
                ++bike.tries;
                ASSERT_TRUE(paced.Send(PausedBeforePoints(bike.result, pause)));
            }
        }
    }
    for (const Machine& bike : machines) {
        EXPECT_EQ(line.Count(bike.ack), 1u) << bike.member.FirstName << ::testing::PrintToString(line.Lines())
                                            << Err();
        ASSERT_TRUE(WaitUntil([&] { return VisitPuts(bike.member) == 1; })) << Requests() << Err();
        EXPECT_EQ(ActivityPuts(bike.member), 1u) << Requests();
    }
    EXPECT_NE(PointsOf(anna).find(R"("HR":120)"), std::string::npos) << BodyOf(anna);
    EXPECT_EQ(PointsOf(anna).find(R"("HR":199)"), std::string::npos) << BodyOf(anna);
    EXPECT_NE(PointsOf(bo).find(R"("HR":199)"), std::string::npos) << BodyOf(bo);
    EXPECT_EQ(PointsOf(bo).find(R"("HR":120)"), std::string::npos) << BodyOf(bo);
}

// Bo's first piece, then Anna's, with Bo's rest right behind it (no pause:
// one read), then Anna's rest.
std::vector<PacedLine::Piece> BosRestRightBehindAnnasFirstPiece(const std::vector<PacedLine::Piece>& anna,
                                                               const std::vector<PacedLine::Piece>& bo) {
    return {bo[0], {anna[0].bytes, milliseconds(0)}, bo[1], {std::string(), anna[0].pauseAfter}, anna[1]};
}

// Anna's first piece, Bo's first piece, Anna's rest, Bo's rest, each after a pause.
std::vector<PacedLine::Piece> PiecesTakeTurns(const std::vector<PacedLine::Piece>& anna,
                                             const std::vector<PacedLine::Piece>& bo) {
    return {anna[0], bo[0], {anna[1].bytes, anna[0].pauseAfter}, bo[1]};
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TwoMachinesAtTheLinesSpeed,
    ::testing::Values(TwoPacedMachines{"BosRestRightBehindAnnasFirstPieceAt9600", 9600, BosRestRightBehindAnnasFirstPiece},
                      TwoPacedMachines{"BosRestRightBehindAnnasFirstPieceAt38400", 38400,
                                       BosRestRightBehindAnnasFirstPiece},
                      TwoPacedMachines{"PiecesTakeTurnsAt9600", 9600, PiecesTakeTurns},
                      TwoPacedMachines{"PiecesTakeTurnsAt38400", 38400, PiecesTakeTurns}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------- a machine whose identification was lost

// Bo's protocol-3 bike at 02 never gets its identification reply through;
// the line's last reply was Anna's protocol-2 one and no ping asks again
// (PingIntervall 0). His login and his result are read by the layout they
// fit alone, each joined across its pause: he is answered and his result
// acknowledged and uploaded.
TEST_F(PacedMachineLine, AMachineWhoseIdentificationWasLostIsReadByItsFramesLayout) {
    const gym::Member bo = gym::Bo();
    ServeExercises({gym::Member{}, bo});
    StartWithAnnaLoggedIn(38400);
    // His login pauses in its card field: its pieces are joined.
    const std::string login = BoLogin3("02");
    ASSERT_TRUE(paced_->Send({{login.substr(0, 12), milliseconds(150)}, {login.substr(12), milliseconds(0)}}));
    ASSERT_TRUE(WaitForLineStarting(line_, "$02P20230000008B7A6F5E")) << Requests() << Err();
    ASSERT_TRUE(paced_->Send(PausedBeforePoints(BoResult3("02"), milliseconds(150))));
    ASSERT_TRUE(line_.WaitForLine(AckWithChecksum("$02A20000000008B7A6F5E"), Deadline))
        << ::testing::PrintToString(line_.Lines()) << Err();
    ASSERT_TRUE(WaitUntil([&] { return VisitPuts(bo) == 1; })) << Requests() << Err();
    EXPECT_EQ(ActivityPuts(bo), 1u) << Requests();
}

// ------------------------------------------------ the machines' long attack

int EnvOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// A bike of the one model the data-box runs below play (protocol 2, machine
// type 01): its member, its address, and a pulse that every point of its
// results carries, so that an upload shows whose points it holds.
struct DataBoxBike {
    gym::Member member;
    std::string address;    // "01" ...
    std::string cardField;  // the card's bytes as the machine sends them
    unsigned pulse = 0;
    std::atomic<int> acks{0};
    std::atomic<int> replies{0};

    std::string Login() const { return "$" + address + "L20" + cardField + "0100\r"; }
    std::string Head() const { return "$" + address + "R20" + cardField + "01"; }
};

std::vector<std::unique_ptr<DataBoxBike>> DataBoxBikes(int count) {
    std::vector<std::unique_ptr<DataBoxBike>> bikes;
    for (int i = 0; i < count; ++i) {
        auto bike = std::make_unique<DataBoxBike>();
        char text[16];
        std::snprintf(text, sizeof text, "%02X", 0x10 + i);
        const std::string last = text;
        bike->member.Id = 100 + i;
        bike->member.FirstName = "Bike" + std::to_string(i + 1);
        bike->member.Card = "1a2b3c" + std::string{static_cast<char>(std::tolower(last[0])),
                                                   static_cast<char>(std::tolower(last[1]))};
        bike->member.VisitId = 6000 + i;
        bike->member.VisitActivityId = 7000 + i;
        std::snprintf(text, sizeof text, "%02d", i + 1);
        bike->address = text;
        bike->cardField = last + "3C2B1A";
        bike->pulse = 0x50 + static_cast<unsigned>(i);
        bikes.push_back(std::move(bike));
    }
    return bikes;
}

// The data box in front of the bikes: it forwards one machine's piece at a
// time, paced; a reader counts each bike's acknowledgements and login replies.
class DataBox {
public:
    DataBox(PseudoTerminal& pty, PacedLine& paced, const std::vector<std::unique_ptr<DataBoxBike>>& bikes)
        : paced_(paced), reader_([this, &pty, &bikes] {
              while (!stop_.load()) {
                  const std::string got = pty.ReceiveLine(std::chrono::milliseconds(100));
                  if (got.size() < 4 || got[0] != '$') {
                      continue;
                  }
                  for (const auto& bike : bikes) {
                      if (got.compare(1, 2, bike->address) != 0) {
                          continue;
                      }
                      if (got.compare(3, 3, "A20") == 0 && got.compare(6, 8, bike->cardField) == 0) {
                          ++bike->acks;
                      } else if (got[3] == 'P' || got[3] == 'E') {
                          ++bike->replies;
                      }
                  }
              }
          }) {}
    ~DataBox() {
        stop_ = true;
        reader_.join();
    }

    void Send(const std::vector<PacedLine::Piece>& pieces) {
        for (const PacedLine::Piece& piece : pieces) {
            {
                std::scoped_lock hold(lineLock_);
                (void)paced_.Send(piece.bytes);
            }
            std::this_thread::sleep_for(piece.pauseAfter);
        }
    }

    // True once the counter is above `above`, within `limit`.
    static bool WaitAbove(const std::atomic<int>& counter, int above, milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (counter.load() > above) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return counter.load() > above;
    }

private:
    PacedLine& paced_;
    std::mutex lineLock_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Every bike's uploads, and those holding another bike's points (each a failure).
std::pair<int, int> UploadsAndForeignOnes(const LocalHttpsServer& server,
                                          const std::vector<std::unique_ptr<DataBoxBike>>& bikes) {
    int uploads = 0;
    int foreign = 0;
    for (const auto& bike : bikes) {
        for (const std::string& body : gym::BodiesOf(server, "PUT", gym::ActivityTarget(bike->member))) {
            ++uploads;
            const std::size_t points = body.find(R"("poms")");
            for (const auto& other : bikes) {
                const std::string pulse = R"("HR":)" + std::to_string(other->pulse) + ",";
                if (other != bike && points != std::string::npos && body.find(pulse, points) != std::string::npos) {
                    ++foreign;
                    ADD_FAILURE() << bike->member.FirstName << " uploaded with " << other->member.FirstName
                                  << "'s points: " << body.substr(0, 400);
                    break;
                }
            }
        }
    }
    return {uploads, foreign};
}

// How often the service's log gave each reason for not acknowledging; the
// log is kept in the file KELVO_ATTACK_LOG names, when set.
void PrintRefusals(const char* run, const std::string& err) {
    if (const char* keep = std::getenv("KELVO_ATTACK_LOG"); keep != nullptr && *keep != '\0') {
        std::ofstream(keep) << err;
    }
    for (const char* why : {"its data could be the rest", "may be the rest of another frame", "a new frame began",
                            "without its end dropped, not acknowledged (the machine sends it again):",
                            "not whole"}) {
        std::size_t count = 0;
        for (std::size_t at = err.find(why); at != std::string::npos; at = err.find(why, at + 1)) {
            ++count;
        }
        std::printf("%s: log lines with \"%s\": %zu\n", run, why, count);
    }
}

// Several bikes on one data-box line for a long spell (KELVO_ATTACK_SECONDS,
// default 600; KELVO_ATTACK_MACHINES, default 4; KELVO_ATTACK_BAUD, default
// 9600), bytes paced at the line's speed: each logs its member in, exercises
// a little and sends a result of 1 to 255 points, whole or in two or three
// pieces with pauses of 5 to 200 ms or 150 to 400 ms before its points; one
// frame in a hundred loses a byte. A machine waits 2 s for its
// acknowledgement, sends again 4 s after the last try and gives up after
// three. Prints the share of results acknowledged on the first try, after a
// resend and never, and the uploads that hold another machine's points
// (which must be none). Not part of the suite: run it with
// --gtest_also_run_disabled_tests.
TEST_F(PacedMachineLine, DISABLED_SeveralMachinesForALongSpell) {
    const int seconds = EnvOr("KELVO_ATTACK_SECONDS", 600);
    const int machineCount = std::min(EnvOr("KELVO_ATTACK_MACHINES", 4), 8);
    const int baud = EnvOr("KELVO_ATTACK_BAUD", 9600);

    struct Tally {
        int firstTry = 0, afterResend = 0, never = 0, loginsUnanswered = 0, bytesLost = 0;
    };
    const std::vector<std::unique_ptr<DataBoxBike>> bikes = DataBoxBikes(machineCount);
    std::vector<Tally> tallies(bikes.size());
    for (const auto& bike : bikes) {
        ServeExercises({bike->member});
    }
    ServeExercises({gym::Member{}});  // Anna, who identifies the line
    StartWithAnnaLoggedIn(baud);  // Anna's bike at 01 identifies the line; she exercises no more
    line_.Clear();

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    {
        DataBox box(pty_, *paced_, bikes);
        std::vector<std::thread> machines;
        for (std::size_t index = 0; index < bikes.size(); ++index) {
            machines.emplace_back([&, index] {
                DataBoxBike& bike = *bikes[index];
                Tally& tally = tallies[index];
                std::mt19937 random(static_cast<unsigned>(1234 + index));
                const auto between = [&random](int low, int high) {
                    return std::uniform_int_distribution<int>(low, high)(random);
                };
                std::this_thread::sleep_for(milliseconds(between(0, 3000)));
                while (std::chrono::steady_clock::now() < until) {
                    const int replies = bike.replies.load();
                    box.Send({{bike.Login(), milliseconds(0)}});
                    if (!DataBox::WaitAbove(bike.replies, replies, std::chrono::seconds(5))) {
                        ++tally.loginsUnanswered;
                        std::this_thread::sleep_for(std::chrono::seconds(5));
                        continue;
                    }
                    std::this_thread::sleep_for(milliseconds(between(500, 3000)));  // the exercise
                    std::string result =
                        ResultOfPoints(bike.Head(), static_cast<std::size_t>(between(1, 255)), bike.pulse);
                    int tries = 0;
                    bool acknowledged = false;
                    while (tries < 3 && !acknowledged) {
                        ++tries;
                        std::string sent = result;
                        if (between(1, 100) == 1) {
                            sent.erase(static_cast<std::size_t>(between(1, static_cast<int>(sent.size()) - 2)), 1);
                            ++tally.bytesLost;
                        }
                        std::vector<PacedLine::Piece> pieces;
                        const int kind = between(0, 9);
                        if (kind < 4) {
                            pieces = {{sent, milliseconds(0)}};
                        } else if (kind < 7) {
                            pieces = PausedBeforePoints(sent, milliseconds(between(150, 400)));
                        } else {
                            std::size_t at = 0;
                            const int count = between(2, 3);
                            for (int piece = 1; piece < count; ++piece) {
                                const std::size_t cut = static_cast<std::size_t>(
                                    between(static_cast<int>(at) + 1, static_cast<int>(sent.size()) - 1));
                                pieces.push_back({sent.substr(at, cut - at), milliseconds(between(5, 200))});
                                at = cut;
                            }
                            pieces.push_back({sent.substr(at), milliseconds(0)});
                        }
                        const int acks = bike.acks.load();
                        box.Send(pieces);
                        acknowledged =
                            DataBox::WaitAbove(bike.acks, acks, std::chrono::seconds(2)) && sent == result;
                        if (!acknowledged && tries < 3) {
                            std::this_thread::sleep_for(std::chrono::seconds(2));
                        }
                    }
                    if (!acknowledged) {
                        ++tally.never;
                    } else if (tries == 1) {
                        ++tally.firstTry;
                    } else {
                        ++tally.afterResend;
                    }
                }
            });
        }
        for (std::thread& machine : machines) {
            machine.join();
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the last uploads
    }

    Tally all;
    for (const Tally& tally : tallies) {
        all.firstTry += tally.firstTry;
        all.afterResend += tally.afterResend;
        all.never += tally.never;
        all.loginsUnanswered += tally.loginsUnanswered;
        all.bytesLost += tally.bytesLost;
    }
    const auto [uploads, foreign] = UploadsAndForeignOnes(server_, bikes);
    const int results = all.firstTry + all.afterResend + all.never;
    const auto share = [results](int count) { return results > 0 ? 100.0 * count / results : 0.0; };
    std::printf("attack: %d machines at %d baud for %d s: %d results: first try %d (%.1f%%), after a resend %d "
                "(%.1f%%), never %d (%.1f%%); frames that lost a byte %d; logins unanswered %d; uploads %d, "
                "with another machine's points %d\n",
                machineCount, baud, seconds, results, all.firstTry, share(all.firstTry), all.afterResend,
                share(all.afterResend), all.never, share(all.never), all.bytesLost, all.loginsUnanswered, uploads,
                foreign);
    PrintRefusals("attack", Err());
    EXPECT_EQ(foreign, 0);
}

// Bikes of one model on one data box that finish together, round after
// round (KELVO_COLLIDE_ROUNDS, default 30; KELVO_COLLIDE_MACHINES, default
// 4; KELVO_COLLIDE_BAUD, default 9600): each round every bike logs its
// member in, then all finish within KELVO_COLLIDE_SPREAD_MS (default 200)
// of one moment, each sending a result of 1 to 255 points with a pause of
// 0 to 200 ms before its points. A bike that has no acknowledgement 2 s
// after its frame's last byte sends the same frame again at once, three
// sendings in all. Prints the results taken at each sending and those
// lost, and the uploads that hold another bike's points (which must be
// none). Not part of the suite: run it with --gtest_also_run_disabled_tests.
TEST_F(PacedMachineLine, DISABLED_MachinesOfOneModelFinishingTogether) {
    const int rounds = EnvOr("KELVO_COLLIDE_ROUNDS", 30);
    const int machineCount = std::min(EnvOr("KELVO_COLLIDE_MACHINES", 4), 8);
    const int baud = EnvOr("KELVO_COLLIDE_BAUD", 9600);
    const int spreadMs = EnvOr("KELVO_COLLIDE_SPREAD_MS", 200);
    constexpr int sendings = 3;

    const std::vector<std::unique_ptr<DataBoxBike>> bikes = DataBoxBikes(machineCount);
    for (const auto& bike : bikes) {
        ServeExercises({bike->member});
    }
    ServeExercises({gym::Member{}});
    StartWithAnnaLoggedIn(baud);
    line_.Clear();

    // Per bike: results taken at each sending, and lost.
    std::vector<std::array<int, sendings + 1>> taken(bikes.size(), std::array<int, sendings + 1>{});
    std::vector<int> loginsUnanswered(bikes.size(), 0);
    {
        DataBox box(pty_, *paced_, bikes);
        std::barrier together(machineCount);
        std::vector<std::thread> machines;
        for (std::size_t index = 0; index < bikes.size(); ++index) {
            machines.emplace_back([&, index] {
                DataBoxBike& bike = *bikes[index];
                std::mt19937 random(static_cast<unsigned>(4321 + index));
                const auto between = [&random](int low, int high) {
                    return std::uniform_int_distribution<int>(low, high)(random);
                };
                for (int round = 0; round < rounds; ++round) {
                    std::this_thread::sleep_for(milliseconds(between(0, 1000)));
                    const int replies = bike.replies.load();
                    box.Send({{bike.Login(), milliseconds(0)}});
                    if (!DataBox::WaitAbove(bike.replies, replies, std::chrono::seconds(5))) {
                        ++loginsUnanswered[index];
                    }
                    together.arrive_and_wait();
                    std::this_thread::sleep_for(milliseconds(between(0, spreadMs)));
                    const std::string result =
                        ResultOfPoints(bike.Head(), static_cast<std::size_t>(between(1, 255)), bike.pulse);
                    const int acks = bike.acks.load();
                    int sending = 1;
                    for (; sending <= sendings; ++sending) {
                        const milliseconds pause(between(0, 200));
                        box.Send(pause.count() == 0 ? std::vector<PacedLine::Piece>{{result, milliseconds(0)}}
                                                    : PausedBeforePoints(result, pause));
                        if (DataBox::WaitAbove(bike.acks, acks, std::chrono::seconds(2))) {
                            break;
                        }
                    }
                    ++taken[index][sending - 1];
                    together.arrive_and_wait();
                }
            });
        }
        for (std::thread& machine : machines) {
            machine.join();
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the last uploads
    }

    std::array<int, sendings + 1> all{};
    int unanswered = 0;
    for (std::size_t index = 0; index < bikes.size(); ++index) {
        for (std::size_t at = 0; at < all.size(); ++at) {
            all[at] += taken[index][at];
        }
        unanswered += loginsUnanswered[index];
    }
    const auto [uploads, foreign] = UploadsAndForeignOnes(server_, bikes);
    std::printf("collide: %d machines at %d baud, %d rounds finishing within %d ms: %d results: taken at the "
                "first sending %d, the second %d, the third %d; lost %d; logins unanswered %d; uploads %d, with "
                "another machine's points %d\n",
                machineCount, baud, rounds, spreadMs, rounds * machineCount, all[0], all[1], all[2], all[3],
                unanswered, uploads, foreign);
    PrintRefusals("collide", Err());
    EXPECT_EQ(foreign, 0);
}

}  // namespace
