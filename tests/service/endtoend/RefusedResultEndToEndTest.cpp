// The built service program end to end, as a child process: a result the
// server keeps refusing holds back no other result of the same machine.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/kept_results/ResultSpool.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;
using machine::MachineLine;

// Bo's result of an earlier visit at the bike at address 01 on ttyUSB0, as a
// program that has ended kept it: the server answers it with 500, always.
TEST(RefusedResultEndToEnd, AResultTheServerKeepsRefusingHoldsBackNoLaterOneOfTheMachine) {
    TempFolder temp;
    NotifySocket notify(temp.Path());
    FakeDeviceTree tree;
    LocalHttpsServer server;
    for (const char* folder : {"trace", "docs", "out"}) {
        fs::create_directories(temp.Path() / folder);
    }
    WriteServerSettings(temp.Path() / "docs", server.Address(), "e2e-pw", LocalHttpsServer::CaFile());
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"KELVO_TRACE_FOLDER", (temp.Path() / "trace").string()},
        {"KELVO_COMMON_DOCUMENTS", (temp.Path() / "docs").string()},
        {"KELVO_DEV_ROOT", tree.DevRoot()},
        {"KELVO_SYSFS_ROOT", tree.SysfsRoot()},
        {"NOTIFY_SOCKET", notify.Address()},
    };
    PassTestEnvironment(env);

    const gym::Member anna;
    gym::Member bo;
    bo.Id = 78;
    bo.VisitId = 4001;
    bo.VisitActivityId = 4101;
    gym::ServeStartup(server);
    gym::ServeLogin(server, anna, true);
    gym::ServeResultUpload(server, anna);
    server.SetAnswer("PUT", gym::ActivityTarget(bo), CannedAnswer(500, R"({"detail":"server error"})"));

    UploadStep kept;
    kept.What = "card 5e6f7a8b at machine 0101, visit activity 4101 of visit 4001";
    kept.ActivityPath = std::to_string(bo.VisitActivityId) + "/";
    kept.ActivityBody = R"({"status":"F","kept":true})";
    kept.Machine = "0101";
    kept.Port = "ttyUSB0";
    kept.AcknowledgedAtMs = WallClockMs();
    kept.Order = NextUploadOrder();
    const fs::path keptFolder = SettingsFileIn(temp.Path() / "docs").parent_path() / "Kept results";
    fs::create_directories(keptFolder);
    WriteFile(keptFolder / "4242-ended-1.result", EncodeUploadRecord(kept));

    PseudoTerminal pty;
    MachineLine line(pty, machine::Polling());
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty.SlavePath());
    ChildProcess child(ServiceProgram(), {}, env, temp.Path() / "out");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(notify.WaitForLine("READY=1")) << child.Err();
    ASSERT_TRUE(line.WaitForLine(machine::kIdentificationRequest, Deadline)) << child.Err();
    ASSERT_TRUE(WaitUntil([&] { return !gym::BodiesOf(server, "PUT", gym::ActivityTarget(bo)).empty(); }))
        << ::testing::PrintToString(gym::LinkRequests(server)) << child.Err();

    // Anna's exercise at the same bike: her result and her visit's close
    // reach the server within seconds, while Bo's waits out its pause.
    const machine::BikeExchange& exchange = machine::kAnnaProtocol2;
    ASSERT_TRUE(line.Send(exchange.Login));
    ASSERT_TRUE(line.WaitForLine(exchange.Reply, Deadline)) << child.Err();
    ASSERT_TRUE(line.Send(exchange.Result));
    ASSERT_TRUE(line.WaitForLine(exchange.Ack, Deadline)) << child.Err();
    EXPECT_TRUE(WaitUntil([&] { return gym::BodiesOf(server, "PUT", gym::VisitTarget(anna)).size() == 1; }, 8s))
        << ::testing::PrintToString(gym::LinkRequests(server)) << child.Err();
    EXPECT_EQ(gym::BodiesOf(server, "PUT", gym::ActivityTarget(anna)).size(), 1u);

    // Bo's result is not lost: the stop leaves it on disk for the next start.
    child.Signal(SIGTERM);
    ExitStatus status;
    ASSERT_TRUE(child.WaitForExit(status));
    EXPECT_TRUE(status.exited && status.code == 0) << child.Err();
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(keptFolder)) {
        records += entry.path().extension() == ".result" ? 1 : 0;
    }
    EXPECT_EQ(records, 1u) << child.Err();
}

}  // namespace
