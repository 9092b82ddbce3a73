// What every end-to-end test of the built service program starts from: its
// settings, trace and working folders in a temporary folder, a temporary
// sysfs tree and device folder, the local HTTPS server answering the start-up,
// and a test socket as systemd's notification socket.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpool.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"

namespace servicetest {

class ServiceChildTest : public testing::Test {
protected:
    explicit ServiceChildTest(std::string password) : password_(std::move(password)) {}

    void SetUp() override {
        for (const char* folder : {"trace", "docs", "out"}) {
            std::filesystem::create_directories(Root() / folder);
        }
        WriteServerSettings(Root() / "docs", server_.Address(), password_, LocalHttpsServer::CaFile());
        env_ = ServiceEnvironment(Root(), tree_.DevRoot(), tree_.SysfsRoot(), notify_.Address());
        gym::ServeStartup(server_);
    }

    const std::filesystem::path& Root() const { return temp_.Path(); }
    // Where the programs keep results the server has not taken.
    std::filesystem::path KeptFolder() const {
        return SettingsFileIn(Root() / "docs").parent_path() / kKeptResultsFolderName;
    }
    // The files there whose names end so.
    std::size_t KeptCount(const std::string& ending = ".result") const { return CountEndingIn(KeptFolder(), ending); }

    // The records in the kept folder (under their temporary name too), as
    // far as they can be read: one may go while it is looked at.
    std::vector<UploadStep> KeptSteps() const {
        std::vector<UploadStep> steps;
        std::error_code error;
        for (std::filesystem::directory_iterator it(KeptFolder(), error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.find(".result") == std::string::npos || name.find(".damaged") != std::string::npos) {
                continue;
            }
            std::string why;
            if (std::optional<UploadStep> step = DecodeUploadRecord(ReadFile(it->path()), why)) {
                steps.push_back(std::move(*step));
            }
        }
        return steps;
    }

    // Every event the program made so far has reached the server: the count
    // stays the same for a while.
    void WaitForEventsToSettle() {
        std::size_t seen = gym::EventDescriptions(server_).size();
        for (int quiet = 0; quiet < 15;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::size_t now = gym::EventDescriptions(server_).size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    const std::string password_;
    TempFolder temp_;
    NotifySocket notify_{temp_.Path()};
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    std::map<std::string, std::string> env_;
};

// The same, with the one program it runs: started until it reports ready,
// stopped by SIGTERM with exit status 0.
class ServiceRunTest : public ServiceChildTest {
protected:
    using ServiceChildTest::ServiceChildTest;

    void Start() {
        child_ = std::make_unique<ChildProcess>(ServiceProgram(), std::vector<std::string>{}, env_, Root() / "out");
        ASSERT_TRUE(child_->Started());
        ASSERT_TRUE(notify_.WaitForLine("READY=1")) << child_->Err();
    }

    void Stop() {
        child_->Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child_->WaitForExit(status)) << "no exit after SIGTERM";
        EXPECT_TRUE(status.exited && status.code == 0) << child_->Err();
    }

    std::unique_ptr<ChildProcess> child_;
};

}  // namespace servicetest
