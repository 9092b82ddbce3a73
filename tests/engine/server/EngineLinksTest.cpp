// Results an ended program left in the kept results folder, as the engine's
// links take them over: a bounded number of links at a time however many
// machines and ports they came through, and a result for a server that is
// not set up left on disk, untouched, without holding up the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/server/EngineLinks.h"
#include "engine/settings_model/Globals.h"
#include "platform/text/Text.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace server_test;

constexpr const char* kActivities = "mach-api/visits_activities/";

std::string ActivityTarget(int activity) { return kActivities + std::to_string(activity) + "/"; }

// A result an ended program kept for the server, through this machine and port.
UploadStep EndedProgramsStep(int activity, const std::string& machine, const std::string& port) {
    UploadStep step;
    step.What = "card 1a2b3c4d at machine " + machine + ", visit activity " + std::to_string(activity);
    step.ActivityPath = std::to_string(activity) + "/";
    step.ActivityBody = R"({"status":"F","activity":)" + std::to_string(activity) + "}";
    step.Machine = machine;
    step.Port = port;
    step.AcknowledgedAtMs = WallClockMs();
    step.Order = NextUploadOrder();
    return step;
}

// A result an ended program kept before the server named its member: the
// `n`th frame of a bike at this address, its data point's time telling it
// from the others.
UploadStep AwaitingStep(const std::string& address, const std::string& port, int n) {
    char time[5];
    std::snprintf(time, sizeof time, "%04X", n);
    const MachineFrame frame{"$" + address + "R20D4C3B2A101T0108003CX01" + std::string(time) + "78325A4E\r", 2};
    return CommunicationCtrl::AcknowledgedFrameStep(frame, "01" + address, PortIdentity{port, ""});
}

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RecoveredResults : public testing::Test {
protected:
    void SetUp() override {
        ResetGlobalsForTest();
        settings_.Write({{"Address", server_.Address()},
                         {"AuthUsername", "gym"},
                         {"AuthPassword", "gym-pass"},
                         {"CaCertificateFile", LocalHttpsServer::CaFile()}});
        fs::create_directories(Kept());
    }
    void TearDown() override {
        links_.reset();
        ResetGlobalsForTest();
    }

    fs::path Kept() const { return settings_.Root() / "Kept results"; }

    // Left by a program that has ended (its lock is free).
    void LeaveRecord(const UploadStep& step) {
        std::ofstream(Kept() / ("4242-ended-" + std::to_string(++records_) + ".result"), std::ios::binary)
            << EncodeUploadRecord(step);
    }

    // The contents of every record in the folder.
    std::vector<std::string> Records() const {
        std::vector<std::string> texts;
        for (const auto& entry : fs::directory_iterator(Kept())) {
            if (entry.path().extension() == ".result") {
                texts.push_back(ReadWhole(entry.path()));
            }
        }
        return texts;
    }

    std::size_t PutsTo(const std::string& target) const {
        std::size_t count = 0;
        for (const auto& [method, path] : RequestLines(server_)) {
            count += method == "PUT" && path == target ? 1 : 0;
        }
        return count;
    }

    void StartEngine() { links_ = std::make_unique<EngineLinks>(Kept()); }

    LocalHttpsServer server_;
    TempSettings settings_;
    CapturedOutput output_{false};
    std::unique_ptr<EngineLinks> links_;
    int records_ = 0;
};

// Many machines and ports: the results all reach the server, never through
// more links at a time than the bound (each would hold a thread and
// descriptors; a thousand of them ran the program out of descriptors).
TEST_F(RecoveredResults, ManyMachinesAndPortsGoThroughABoundedNumberOfLinks) {
    constexpr int kResults = 3 * MAX_RECOVERING_LINKS + 2;
    constexpr int kFirstActivity = 7000;
    for (int i = 0; i < kResults; ++i) {
        server_.SetAnswer("PUT", ActivityTarget(kFirstActivity + i), CannedAnswer(200, "{}").After(100ms));
        LeaveRecord(EndedProgramsStep(kFirstActivity + i, "0101", "ttyUSB" + std::to_string(i)));
    }

    StartEngine();
    std::size_t mostLinks = 0;
    const auto allTaken = [&] {
        mostLinks = std::max(mostLinks, links_->KeptLinkCount());
        return Records().empty();
    };
    ASSERT_TRUE(RunUntil(allTaken, 60s)) << Records().size() << " record(s) left";
    for (int i = 0; i < kResults; ++i) {
        EXPECT_EQ(PutsTo(ActivityTarget(kFirstActivity + i)), 1u) << "result " << i;
    }
    EXPECT_GT(mostLinks, 0u);
    EXPECT_LE(mostLinks, MAX_RECOVERING_LINKS);
    EXPECT_TRUE(RunUntil([&] { return links_->KeptLinkCount() == 0 && links_->RecoveredWaiting() == 0; }))
        << "the delivered links were not released";
}

// A result for the second server, which this start has not set up, ahead of
// a result of the same machine and port: the later one goes at once; the
// other stays on disk as it was, said once, and goes at a start with the
// second server set.
TEST_F(RecoveredResults, AResultForAServerNotSetUpStaysOnDiskAndHoldsUpNoOther) {
    UploadStep forSecond = EndedProgramsStep(7100, "0101", "ttyUSB0");
    forSecond.Server = LinkServer::Secondary;
    LeaveRecord(forSecond);
    LeaveRecord(EndedProgramsStep(7101, "0101", "ttyUSB0"));
    server_.SetAnswer("PUT", ActivityTarget(7100), CannedAnswer(200, "{}"));
    server_.SetAnswer("PUT", ActivityTarget(7101), CannedAnswer(200, "{}"));

    StartEngine();
    ASSERT_TRUE(RunUntil([&] { return PutsTo(ActivityTarget(7101)) == 1; }))
        << ::testing::PrintToString(output_.LogLines());
    ASSERT_TRUE(RunUntil([&] { return Records().size() == 1; }));
    EXPECT_EQ(Records(), std::vector<std::string>{EncodeUploadRecord(forSecond)}) << "the record was changed";
    ProcessMessagesFor(1500ms);
    EXPECT_EQ(output_.LogLinesContaining("which is not set up: left on disk"), 1u)
        << ::testing::PrintToString(output_.LogLines());
    EXPECT_FALSE(output_.AnyLineContains("no connection to its server"))
        << ::testing::PrintToString(output_.LogLines());
    EXPECT_EQ(PutsTo(ActivityTarget(7100)), 0u);

    // The next start, with the second server set (the same test server).
    links_.reset();
    {
        std::scoped_lock lock(ServerTextsMutex());
        SecondaryAddress = Utf8ToWide(server_.Address());
        SecondaryUsername = L"gym2";
        SecondaryPassword = L"gym2-pass";
    }
    StartEngine();
    ASSERT_TRUE(RunUntil([&] { return PutsTo(ActivityTarget(7100)) == 1; }))
        << ::testing::PrintToString(output_.LogLines());
    EXPECT_TRUE(RunUntil([&] { return Records().empty(); }));
}

// Hundreds of results waiting for their members at two machines, far more
// than a link looks up at a time: those beyond each link's bound wait on
// disk for their turn, said in one line for them all, not one line each.
TEST_F(RecoveredResults, ResultsBeyondALinksBoundWaitOnDiskWithOneLineForThemAll) {
    constexpr int kAtFirst = 300;
    constexpr int kAtSecond = 100;
    for (int n = 0; n < kAtFirst; ++n) {
        LeaveRecord(AwaitingStep("05", "ttyUSB0", n));
    }
    for (int n = 0; n < kAtSecond; ++n) {
        LeaveRecord(AwaitingStep("06", "ttyUSB1", n));
    }

    StartEngine();
    ASSERT_TRUE(RunUntil([&] { return links_->KeptLinkCount() == 2 && links_->RecoveredWaiting() == 0; }))
        << ::testing::PrintToString(output_.LogLines());
    ProcessMessagesFor(1500ms);
    const std::size_t beyond = kAtFirst + kAtSecond - 2 * MAX_UNLISTED_RESULTS;
    EXPECT_EQ(output_.LogLinesContaining("waits on disk for its turn"), 0u);
    EXPECT_EQ(output_.LogLinesContaining("wait on disk for their turn"), 1u);
    EXPECT_EQ(output_.LogLinesContaining(std::to_string(beyond) + " result(s) kept from an earlier run wait on disk"),
              1u)
        << ::testing::PrintToString(output_.LogLines());
    EXPECT_EQ(Records().size(), static_cast<std::size_t>(kAtFirst + kAtSecond)) << "every one is still on disk";
}

// How the service's stop, which the window asked for, comes to an end.
struct StopEndRow {
    const char* Name;
    HandOver::Answer Answer;
    // The manager says the stop's job ended once the service has let go; a
    // bus that drops the signal, or a call that ran out, says nothing.
    bool EndHeard;
};

void PrintTo(const StopEndRow& row, std::ostream* out) { *out << row.Name; }

class HandedOver : public RecoveredResults, public testing::WithParamInterface<StopEndRow> {};

// The window asked the service to stop: what waits for the book (the
// window's ports) goes only once the service has let the folder go and
// what it left is read into the book, its results in the book by then,
// however the stop's end is heard of; after the engine's end nothing goes.
TEST_P(HandedOver, WhatWaitsForTheBookGoesOnceWhatTheProgramBeforeLeftIsInIt) {
    server_.SetAnswer("PUT", ActivityTarget(7200), CannedAnswer(200, "{}").After(10s));
    // The service holds the folder, and a result of its own.
    auto service = std::make_unique<ResultSpool>(KeptResultsPlace(Kept()), [](std::vector<UploadStep>) {});
    UploadStep its = EndedProgramsStep(7200, "0101", "ttyUSB0");
    service->Keep(its);
    StartEngine();
    bool first = false;
    links_->WhenBookWhole([&] { first = true; });
    ASSERT_TRUE(RunUntil([&] { return first; })) << "the first look at the folder";

    links_->StopAsked();
    links_->StopAnswered(GetParam().Answer);
    bool second = false;
    std::size_t inTheBook = 0;
    links_->WhenBookWhole([&] {
        second = true;
        inTheBook = links_->Book().Count();
    });
    ProcessMessagesFor(1500ms);
    EXPECT_FALSE(second) << "while the service holds the folder";
    EXPECT_EQ(links_->HandOverState().LoginWaits(), GetParam().Answer == HandOver::Answer::Taken);
    // The service's stop: it lets the folder go, leaving its result.
    service.reset();
    if (GetParam().EndHeard) links_->StopEnded();
    ASSERT_TRUE(RunUntil([&] { return second; })) << "the window never read what the service left";
    EXPECT_EQ(inTheBook, 1u) << "the service's result was not in the book yet";
    EXPECT_FALSE(links_->HandOverState().LoginWaits());

    bool third = false;
    links_->WhenBookWhole([&] { third = true; });
    links_->Shutdown(std::chrono::steady_clock::now() + 2s);
    ProcessMessagesFor(300ms);
    EXPECT_TRUE(third) << "the book was whole";
    bool fourth = false;
    links_->WhenBookWhole([&] { fourth = true; });
    ProcessMessagesFor(300ms);
    EXPECT_FALSE(fourth) << "after the engine's end";
}

INSTANTIATE_TEST_SUITE_P(
    StopEnds, HandedOver,
    testing::Values(StopEndRow{"TheManagerSaysItEnded", HandOver::Answer::Taken, true},
                    StopEndRow{"ItsEndIsNeverHeard", HandOver::Answer::Taken, false},
                    StopEndRow{"TheCallRanOutAndThePromptWasAnsweredLater", HandOver::Answer::RanOut, false}),
    [](const testing::TestParamInfo<StopEndRow>& info) { return std::string(info.param.Name); });

}  // namespace
