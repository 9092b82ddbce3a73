// The port controller on a real pseudo-terminal with scripted server links:
// card logins reach the machine's link, the links' replies reach the line,
// results are acknowledged and handed to their machine's link.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/settings_model/Globals.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace line_test;

const std::string IDENTIFICATION_ON_WIRE = "$01VB73\r";
// Machine 03 (type 1F): a login and its result, protocol 2.
const std::string LOGIN_03 = "$03L204D3C2B1A1F0000\r";
const std::string RESULT_03 = "$03R0A4D3C2B1A1FT0101000AX00FF\r";
const std::string ACK_03 = "$03A0A4D3C2B1A0017\r";
// A login reply as the link builds it: placeholders before the CR.
const std::string REPLY = "$03P201A2B3C4D004B00M07Hi AnnaA0100\r";
const std::string REFUSAL = "$03E201a2b3c4d020000\r";

std::string Login(const std::string& address, const std::string& type) {
    return "$" + address + "L204D3C2B1A" + type + "0000\r";
}

// RESULT_03 from another machine.
std::string Result(const std::string& address, const std::string& type) {
    return "$" + address + "R0A4D3C2B1A" + type + "T0101000AX00FF\r";
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Frames the tests send in one write: a line's worth, far below what the
// port's input holds.
constexpr std::size_t kLineBatch = 32;

// The address of the index-th test machine (the index in hex), and its
// link id with machine type 1F.
std::string MachineAddress(std::size_t index) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(index / 16) % 16], digits[index % 16]};
}

std::wstring MachineId(std::size_t index) { return L"1F" + Wide(MachineAddress(index)); }

class PortControllerTest : public OneMachineTest {
protected:
    void TearDown() override {
        controller.reset();
        OneMachineTest::TearDown();
    }

    // Starts the controller and takes its identification request off the line.
    void Start() {
        controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links, MakeHooks(clock, events));
        ASSERT_NE(controller->Thread(), nullptr);
        ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
        machine.Clear();
    }

    // Runs the loop until the link with that id has seen `count` logins.
    bool WaitLogins(const std::wstring& id, std::size_t count) {
        return RunUntil([&] {
            const auto link = links.Find(id);
            return link && link->Logins.size() >= count;
        });
    }

    FakeLinkFactory fakeLinks;
    // Where the controller gets its links; the real server link's factory
    // can stand here.
    MachineLinkFactory& links_ = fakeLinks;
    FakeLinkFactory& links = fakeLinks;
    std::unique_ptr<SerialCommCtrl> controller;
};

TEST_F(PortControllerTest, StartAsksForIdentificationAndMakesTheIdleLink) {
    controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links_, MakeHooks(clock, events));
    EXPECT_FALSE(controller->PanelProbeFailed());
    EXPECT_EQ(controller->PortName(), "ttyUSB0");
    EXPECT_EQ(controller->Thread()->LastSentFrame(), IDENTIFICATION_ON_WIRE) << "queued before the constructor returns";
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    ASSERT_EQ(links.Made().size(), 1u);
    EXPECT_EQ(links.Made()[0]->Id, L"FFFF");
    EXPECT_EQ(links.Made()[0]->PortName, "ttyUSB0");
    EXPECT_NE(links.Made()[0]->Owner, NullWindow);
    EXPECT_EQ(controller->MachineLinkCount(), 0u);

    controller->RequestIdentification();
    ASSERT_TRUE(machine.WaitForLines(2));
}

TEST_F(PortControllerTest, LoginReachesItsLinkAndTheReplyGoesOutWithChecksum) {
    links.AutoReply = REPLY;
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(machine.WaitForLine(WithLineChecksum(REPLY)));

    const auto link = links.Find(L"1F03");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->PortName, "ttyUSB0");
    EXPECT_EQ(link->Owner, links.Find(L"FFFF")->Owner) << "every link reports to the controller's server window";
    ASSERT_EQ(link->Logins.size(), 1u);
    EXPECT_EQ(link->Logins[0].Card, "1a2b3c4d");
    EXPECT_EQ(link->Logins[0].MachineType, "1F");
    EXPECT_EQ(link->Logins[0].Frame.text, LOGIN_03);
    EXPECT_EQ(link->Logins[0].Frame.protocol_version, 2);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::MachinesMemo, L" Port:ttyUSB0 : Mach_Type:1F03 Name:Quintar Bike"),
              1u);
}

TEST_F(PortControllerTest, IdentificationReplySetsTheProtocolTheNextLoginIsReadUnder) {
    Start();
    ASSERT_TRUE(machine.Send("$01I00000300\r"));
    ASSERT_TRUE(RunUntil([this] { return output.DebugCount(LineDebugTarget::SerialMemo, L"Protocol:3") >= 1; }));
    ASSERT_TRUE(machine.Send("$01L20230000000A1B2C3D1F0000\r"));
    ASSERT_TRUE(WaitLogins(L"1F01", 1));
    const auto link = links.Find(L"1F01");
    EXPECT_EQ(link->Logins[0].Card, "3d2c1b0a") << "lower-cased for the server";
    EXPECT_EQ(link->Logins[0].Frame.protocol_version, 3);
}

TEST_F(PortControllerTest, ReplyTheLinkHasAtOnceIsSentAtOnce) {
    links.ImmediateReply = REPLY;
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(machine.WaitForLine(WithLineChecksum(REPLY)));
    EXPECT_TRUE(links.Find(L"1F03")->Replies.empty());
}

TEST_F(PortControllerTest, EachMachineOnTheLineGetsItsOwnLink) {
    Start();
    ASSERT_TRUE(machine.Send(Login("01", "1F") + Login("02", "16")));
    ASSERT_TRUE(WaitLogins(L"1F01", 1));
    ASSERT_TRUE(WaitLogins(L"1602", 1));
    EXPECT_EQ(controller->MachineLinkCount(), 2u);

    // A later login at the first machine reuses its link.
    clock.Advance(5s);
    ASSERT_TRUE(machine.Send(Login("01", "1F")));
    ASSERT_TRUE(WaitLogins(L"1F01", 2));
    EXPECT_EQ(links.Count(L"1F01"), 1u);
    EXPECT_EQ(controller->MachineLinkCount(), 2u);
}

TEST_F(PortControllerTest, RefusalIsSentAndAFailedLoginSendsNothing) {
    links.AutoReply = REFUSAL;
    links.AutoReplyCode = COMM_ERROR_REPLY_QUEUED;
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(machine.WaitForLine(WithLineChecksum(REFUSAL)));

    // Results that carry nothing for the machine leave the queue alone.
    const auto link = links.Find(L"1F03");
    link->Replies.push_back(REPLY);
    for (WPARAM code : {COMM_FAILED, COMM_VISIT_CLOSED, COMM_START_DONE}) {
        PostMessage(link->Owner, WM_COMM_RESULT, code, IdNumber(L"1F03"));
    }
    machine.Settle();
    EXPECT_EQ(machine.Lines().size(), 1u);
    EXPECT_EQ(link->Replies.size(), 1u);
}

TEST_F(PortControllerTest, TwoRepliesHandedOverTogetherBothGoOut) {
    const std::string second = "$03P20SECOND00\r";
    links.OnLogin = [&](const LoginCall&) {
        const auto link = links.Find(L"1F03");
        for (const std::string& reply : {REPLY, second}) {
            link->Replies.push_back(reply);
            PostMessage(link->Owner, WM_COMM_RESULT, COMM_REPLY_QUEUED, IdNumber(L"1F03"));
        }
    };
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(machine.WaitForLines(2));
    EXPECT_EQ(machine.Lines()[0], WithLineChecksum(REPLY));
    EXPECT_EQ(machine.Lines()[1], WithLineChecksum(second));
}

TEST_F(PortControllerTest, MachineTypeWithALeadingZeroGetsItsReply) {
    const std::string reply = "$01P20ZERO00\r";
    links.AutoReply = reply;
    Start();
    ASSERT_TRUE(machine.Send(Login("01", "06")));
    ASSERT_TRUE(machine.WaitForLine(WithLineChecksum(reply)));
    EXPECT_NE(links.Find(L"0601"), nullptr);
}

TEST_F(PortControllerTest, ResultIsAcknowledgedAndHandedToItsMachinesLink) {
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(WaitLogins(L"1F03", 1));
    ASSERT_TRUE(machine.Send(RESULT_03));
    ASSERT_TRUE(machine.WaitForLine(ACK_03));
    const auto link = links.Find(L"1F03");
    ASSERT_TRUE(RunUntil([&] { return link->Uploads.size() == 1; }));
    EXPECT_EQ(link->Uploads[0].text, RESULT_03);
    EXPECT_EQ(link->Uploads[0].protocol_version, 2);
}

// No login on this port and no kept link: the result goes to a link made
// for it, which finds the member on the server; it stays out of the port's
// links and posts nowhere.
TEST_F(PortControllerTest, ResultWithoutALinkGoesToALinkMadeForIt) {
    Start();
    ASSERT_TRUE(machine.Send(RESULT_03));
    ASSERT_TRUE(machine.WaitForLine(ACK_03));
    ASSERT_TRUE(RunUntil([&] { return links.Find(L"1F03") && links.Find(L"1F03")->Uploads.size() == 1; }));
    EXPECT_EQ(links.Find(L"1F03")->Uploads[0].text, RESULT_03);
    EXPECT_EQ(links.Find(L"1F03")->Owner, NullWindow) << "a link made for a result leaves the port's window alone";
    EXPECT_EQ(controller->MachineLinkCount(), 0u);
    EXPECT_FALSE(output.LogContains("result dropped"));
}

// Only where no link can be had is the result dropped, with a line.
TEST_F(PortControllerTest, ResultWithoutAnyLinkToBeHadIsDroppedWithALogLine) {
    links.MakesResultLinks = false;
    Start();
    ASSERT_TRUE(machine.Send(RESULT_03));
    ASSERT_TRUE(machine.WaitForLine(ACK_03));
    ASSERT_TRUE(WaitLog("result dropped, no server link can be made for machine 1F03"));
    EXPECT_EQ(controller->MachineLinkCount(), 0u);
}

// The port came back while a member exercised: the link that machine had on
// the port before is kept, and the result goes to it. It becomes the port's
// link of the machine, unless another machine's link with work holds the
// address: then it only takes the result where it is kept, posting nowhere. Each case
// gets a fresh port and fresh links, so nothing of one case can answer
// another's waits.
class ResultWithoutALink : public PortControllerTest, public testing::WithParamInterface<bool> {};

TEST_P(ResultWithoutALink, GoesToTheMachinesKeptLink) {
    const bool addressHeld = GetParam();
    links.Kept = {L"1F03"};
    Start();
    if (addressHeld) {
        ASSERT_TRUE(machine.Send(Login("03", "16")));
        ASSERT_TRUE(WaitLogins(L"1603", 1));
        links.Find(L"1603")->WorkPending = true;
    }
    ASSERT_TRUE(machine.Send(RESULT_03));
    ASSERT_TRUE(machine.WaitForLine(ACK_03));
    // The acknowledgement leaves from the port's thread; the hand-over to the
    // link follows on the main loop.
    ASSERT_TRUE(RunUntil([&] { return links.Find(L"1F03") && links.Find(L"1F03")->Uploads.size() == 1; }));
    EXPECT_EQ(links.Find(L"1F03")->Uploads[0].text, RESULT_03);
    EXPECT_EQ(links.Count(L"1F03"), 1u) << "the kept link, taken once";
    EXPECT_FALSE(output.LogContains("result dropped"));
    if (addressHeld) {
        ASSERT_TRUE(WaitLog("result of machine 1F03 goes through its kept server link, machine 1603 holds that address here"));
        EXPECT_EQ(controller->FindMachineLink("1F03"), nullptr);
        EXPECT_FALSE(links.Find(L"1F03")->Destroyed) << "it stays kept";
        EXPECT_EQ(links.Find(L"1F03")->Owner, NullWindow) << "a kept link must leave the port's window alone";
        EXPECT_NE(controller->FindMachineLink("1603"), nullptr);
    } else {
        EXPECT_NE(controller->FindMachineLink("1F03"), nullptr);
        EXPECT_NE(links.Find(L"1F03")->Owner, NullWindow);
    }
}

INSTANTIATE_TEST_SUITE_P(PortControllerTest, ResultWithoutALink, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AddressHeldByAnotherMachine")
                                               : std::string("AddressFree");
                         });

TEST_F(PortControllerTest, ResultTheLinkCannotTakeLeavesALogLine) {
    links.UploadTaken = false;
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(WaitLogins(L"1F03", 1));
    ASSERT_TRUE(machine.Send(RESULT_03));
    ASSERT_TRUE(WaitLog("not taken by its link"));
}

TEST_F(PortControllerTest, UnreadableLoginIsDroppedAndTheRestOfTheBatchHandled) {
    Start();
    ASSERT_TRUE(machine.Send("$01I00000300\r"));
    // 25 characters before the CR: one short of a protocol-3 login.
    const std::string shortLogin = "$01L20230000000A1B2C3D1F0\r";
    const std::string goodLogin = "$02L20230000000A1B2C3D1F0000\r";
    ASSERT_TRUE(machine.Send(shortLogin + goodLogin));
    ASSERT_TRUE(WaitLogins(L"1F02", 1));
    EXPECT_TRUE(output.LogContains("login frame without a readable card"));
    EXPECT_EQ(controller->MachineLinkCount(), 1u);
}

TEST_F(PortControllerTest, LoginWhoseMachineKeyIsNotHexIsDroppedWithoutALink) {
    struct Row {
        const char* name;
        std::string frame;
    };
    const std::vector<Row> garbled = {
        {"address with letters beyond F", Login("G1", "1F")},
        {"address with a blank", Login(" 1", "1F")},
        {"address with a control byte", Login(std::string("0") + '\x01', "1F")},
        {"machine type with a letter beyond F", Login("01", "1Z")},
        {"machine type with a sign", Login("01", "-1")},
    };
    Start();
    std::string batch;
    for (const Row& row : garbled) {
        batch += row.frame;
    }
    // A known machine and an unknown machine type with hex digits: both get a
    // link, and so whatever answer their link gives (a refusal for the unknown type).
    batch += Login("02", "1F") + Login("03", "07");
    ASSERT_TRUE(machine.Send(batch));
    ASSERT_TRUE(WaitLogins(L"1F02", 1));
    ASSERT_TRUE(WaitLogins(L"0703", 1));

    EXPECT_EQ(controller->MachineLinkCount(), 2u);
    EXPECT_EQ(links.Made().size(), 3u) << "the idle link and the two machines, no link for a garbled frame";
    std::size_t dropLines = 0;
    for (const std::string& line : output.LogLines()) {
        dropLines += line.find("machine type and address are not hex digits") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(dropLines, garbled.size());
    for (const Row& row : garbled) {
        // Named with its card masked.
        EXPECT_TRUE(output.LogContains(FrameBodyForLog(row.frame, 2))) << row.name;
    }
}

TEST_F(PortControllerTest, KeyDifferingOnlyInLetterCaseDoesNotTakeAnotherMachinesReplies) {
    Start();
    ASSERT_TRUE(machine.Send(Login("0A", "1F")));
    ASSERT_TRUE(WaitLogins(L"1F0A", 1));
    ASSERT_TRUE(machine.Send(Login("0a", "1f")));
    ASSERT_TRUE(WaitLog("differs only in letter case"));
    EXPECT_EQ(controller->MachineLinkCount(), 1u);
    EXPECT_EQ(links.Find(L"1f0a"), nullptr);
}

TEST_F(PortControllerTest, EveryAddressOfTheLineKeepsItsLinkAndGetsItsResults) {
    // Links with nothing pending: no link is closed to make room for another.
    Start();
    // The frame of every machine 1F00..1FFF, a batch at a time: the next once
    // the last machine's link has the frame.
    const auto sendToEveryAddress = [&](std::string (*frameOf)(const std::string&, const std::string&),
                                        const std::function<bool(const FakeLinkState&)>& arrived) {
        for (std::size_t first = 0; first < MAX_MACHINE_LINKS; first += kLineBatch) {
            std::string batch;
            for (std::size_t i = first; i < first + kLineBatch; ++i) {
                batch += frameOf(MachineAddress(i), "1F");
            }
            ASSERT_TRUE(machine.Send(batch));
            ASSERT_TRUE(RunUntil([&] {
                machine.Gather();  // the acknowledgements of results
                const auto last = links.Find(MachineId(first + kLineBatch - 1));
                return last && arrived(*last);
            })) << "batch from machine " << first;
        }
    };
    ASSERT_NO_FATAL_FAILURE(
        sendToEveryAddress(Login, [](const FakeLinkState& link) { return link.Logins.size() == 1; }));
    EXPECT_EQ(controller->MachineLinkCount(), MAX_MACHINE_LINKS);
    ASSERT_NO_FATAL_FAILURE(
        sendToEveryAddress(Result, [](const FakeLinkState& link) { return link.Uploads.size() == 1; }));

    for (std::size_t i = 0; i < MAX_MACHINE_LINKS; ++i) {
        const auto link = links.Find(MachineId(i));
        EXPECT_FALSE(link->Destroyed) << i;
        EXPECT_EQ(link->Uploads.size(), 1u) << i;
    }
    EXPECT_EQ(links.Made().size(), MAX_MACHINE_LINKS + 1) << "the idle link and one link per address";
    EXPECT_FALSE(output.LogContains("result dropped"));
}

TEST_F(PortControllerTest, AnotherMachineTypeTakesAnAddressOnlyFromALinkWithoutWork) {
    struct Row {
        const char* name;
        std::string address;
        bool workPending;  // a listed member, a result, an exchange
        bool replyQueued;  // a reply not yet handed out
        bool takenOver;
    };
    const std::vector<Row> rows = {
        {"link without work", "01", false, false, true},
        {"link with work pending", "02", true, false, false},
        {"link with a reply not yet handed out", "03", false, true, false},
    };
    // The new machine's link queues a reply: it must still reach the line
    // after the old link of its address went with the port's window.
    links.OnLogin = [&](const LoginCall& call) {
        if (call.MachineType != "16") {
            return;
        }
        const std::string key = call.MachineType + call.Frame.text.substr(1, 2);
        const auto link = links.Find(Wide(key));
        link->Replies.push_back("$" + call.Frame.text.substr(1, 2) + "P20TREADMILL00\r");
        PostMessage(link->Owner, WM_COMM_RESULT, COMM_REPLY_QUEUED, IdNumber(Wide(key)));
    };
    Start();
    std::string first;
    std::string second;
    for (const Row& row : rows) {
        first += Login(row.address, "1F");
        second += Login(row.address, "16");
    }
    ASSERT_TRUE(machine.Send(first));
    ASSERT_TRUE(WaitLogins(L"1F" + Wide(rows.back().address), 1));
    for (const Row& row : rows) {
        const auto link = links.Find(L"1F" + Wide(row.address));
        link->WorkPending = row.workPending;
        if (row.replyQueued) {
            link->Replies.push_back(REPLY);
        }
    }

    ASSERT_TRUE(machine.Send(second));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string oldKey = "1F" + row.address;
        const std::string newKey = "16" + row.address;
        if (row.takenOver) {
            ASSERT_TRUE(machine.WaitForLine(WithLineChecksum("$" + row.address + "P20TREADMILL00\r")));
            EXPECT_TRUE(links.Find(Wide(oldKey))->Destroyed);
            EXPECT_EQ(controller->FindMachineLink(oldKey), nullptr);
            ASSERT_NE(controller->FindMachineLink(newKey), nullptr);
            EXPECT_TRUE(output.LogContains("server link of machine " + oldKey + " closed, machine " + newKey +
                                           " took its address"));
        } else {
            ASSERT_TRUE(WaitLog("login of machine " + newKey + " dropped, the server link of machine " + oldKey +
                                " at that address still has work"));
            EXPECT_FALSE(links.Find(Wide(oldKey))->Destroyed);
            EXPECT_NE(controller->FindMachineLink(oldKey), nullptr);
            EXPECT_EQ(links.Find(Wide(newKey)), nullptr);
        }
    }
    EXPECT_EQ(controller->MachineLinkCount(), rows.size()) << "one link per address";

    // Each result goes to the link of its machine key.
    ASSERT_TRUE(machine.Send(Result("01", "16") + Result("02", "1F")));
    ASSERT_TRUE(RunUntil([&] {
        return links.Find(L"1601")->Uploads.size() == 1 && links.Find(L"1F02")->Uploads.size() == 1;
    }));

    // Once their work is done, the busy links give their address up too.
    for (const Row& row : rows) {
        const auto link = links.Find(L"1F" + Wide(row.address));
        link->WorkPending = false;
        link->Replies.clear();
    }
    clock.Advance(5s);  // past the line's repeat window
    ASSERT_TRUE(machine.Send(second));
    for (const Row& row : rows) {
        EXPECT_TRUE(WaitLogins(L"16" + Wide(row.address), row.takenOver ? 2 : 1)) << row.name;
        EXPECT_TRUE(links.Find(L"1F" + Wide(row.address))->Destroyed) << row.name;
    }
    EXPECT_EQ(controller->MachineLinkCount(), rows.size());
}

TEST_F(PortControllerTest, DeletingTheControllerEndsEveryLinkAndSendsNoLateReply) {
    Start();
    ASSERT_TRUE(machine.Send(LOGIN_03));
    ASSERT_TRUE(WaitLogins(L"1F03", 1));
    const auto link = links.Find(L"1F03");
    const auto idle = links.Find(L"FFFF");
    const WindowHandle serverWindow = link->Owner;
    controller.reset();
    EXPECT_TRUE(link->Destroyed);
    EXPECT_TRUE(idle->Destroyed);
    EXPECT_FALSE(IsWindow(serverWindow));
    // A reply announced after the end goes nowhere.
    EXPECT_FALSE(PostMessage(serverWindow, WM_COMM_RESULT, COMM_REPLY_QUEUED, IdNumber(L"1F03")));
}

// ------------------------------------------------------------ panel probe

class PanelProbeTest : public PortControllerTest {
protected:
    void SetUp() override {
        PortControllerTest::SetUp();
        UseZephraPanelPort = true;
    }
    // The panel's answer waits on the line before the probe reads it.
    void PanelAnswers(const std::string& answer) {
        ASSERT_TRUE(machine.Send(answer));
        ASSERT_TRUE(pty.WaitInputQueued(answer.size(), kDeadline));
    }
    // Makes the controller and runs the main loop until its probe's outcome
    // has come.
    void MakeProbed(const std::string& port = "ttyUSB0") {
        controller = std::make_unique<SerialCommCtrl>(port, links_, MakeHooks(clock, events));
        ASSERT_TRUE(RunUntil([&] { return !controller->Probing(); })) << "no outcome of the probe";
    }
};

TEST_F(PanelProbeTest, PanelThatAnswersWithAnFGetsARunningController) {
    PanelAnswers("$01IF0000300\r");
    MakeProbed();
    EXPECT_FALSE(controller->PanelProbeFailed());
    ASSERT_NE(controller->Thread(), nullptr);
    // The identification request follows the probe (which a pseudo-terminal
    // may flush away when the probe's connection closes before it is read).
    ASSERT_TRUE(machine.WaitForLine(IDENTIFICATION_ON_WIRE));
    EXPECT_EQ(controller->Thread()->PortName(), "ttyUSB0");
    EXPECT_EQ(links.Made().size(), 1u);
}

// Another program holding the port says nothing about a panel: the
// controller is held (its owner may try again), not failed.
TEST_F(PanelProbeTest, APortAnotherProgramHoldsIsHeldNotFound) {
    ForeignPortLock other(pty.SlavePath());
    ASSERT_TRUE(other.Held());
    MakeProbed();
    EXPECT_TRUE(controller->PortHeld());
    EXPECT_FALSE(controller->PanelProbeFailed());
    EXPECT_EQ(controller->Thread(), nullptr);
    EXPECT_TRUE(links.Made().empty());
}

TEST_F(PanelProbeTest, PortThatIsNoPanelLeavesTheControllerInert) {
    struct Row {
        const char* name;
        std::string answer;  // "" : nothing comes
        std::string port;
    };
    for (const Row& row : {Row{"answer without F", "$01I0000300\r", "ttyUSB0"}, Row{"silent", "", "ttyUSB0"},
                           Row{"missing port", "", "ttyUSB7"}}) {
        if (!row.answer.empty()) {
            PanelAnswers(row.answer);
        }
        MakeProbed(row.port);
        EXPECT_TRUE(controller->PanelProbeFailed()) << row.name;
        // The journal says why the port is not used.
        EXPECT_TRUE(output.LogContains("Serial port " + row.port +
                            " left aside: no data panel answered on it, and UseZephraPanelPort=1 opens the panel alone"))
            << row.name;
        EXPECT_EQ(controller->Thread(), nullptr) << row.name;
        EXPECT_TRUE(links.Made().empty()) << row.name;
        controller->RequestIdentification();
        controller.reset();
    }
    // Nothing but probes went out (on a pseudo-terminal a probe not yet read
    // when the probe's connection closes is flushed away, so they are not counted).
    machine.Settle(100ms);
    for (const std::string& line : machine.Lines()) {
        EXPECT_EQ(line, "$01VB73\r");
    }
    EXPECT_TRUE(output.LogContains("Panel probe: Port ttyUSB7 cannot be opened: error 2"));
}

}  // namespace
