// What the end-to-end tests of the window beside the real service start
// from: the service under the stand-in manager on a private bus (running
// from the start, stopped and started again as systemd would), the window
// as a child on the offscreen platform or on a display of the test's own, a
// machine on a pseudo-terminal behind a USB adapter, and the local HTTPS
// server answering the start-up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/kept_results/ResultSpool.h"
#include "tests/desktop/endtoend/VirtualDisplay.h"
#include "tests/desktop/endtoend/WindowEnvironment.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/dbus/FakeSystemBusServicesProcess.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace desktoptest {

// The lines that start with `start`.
inline std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

// `Base`: testing::Test, or testing::TestWithParam<...> for a table.
template <class Base>
class WindowBesideService : public Base {
protected:
    explicit WindowBesideService(machine::Waiter linePolling = machine::Polling()) : line_{pty_, linePolling} {}

    void SetUp() override {
        namespace fs = std::filesystem;
        for (const char* folder : {"docs", "out", "runtime"}) fs::create_directories(Root() / folder);
        fs::permissions(Root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        servicetest::WriteServerSettings(Root() / "docs", server_.Address(), "desk-pw",
                                         LocalHttpsServer::CaFile());
        env_ = WindowEnvironment(Root(), tree_.DevRoot(), tree_.SysfsRoot(), bus_.Address());
        gym::ServeStartup(server_);
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty_.SlavePath());
    }

    const std::filesystem::path& Root() const { return temp_.Path(); }
    std::filesystem::path SettingsFolder() const { return servicetest::SettingsFileIn(Root() / "docs").parent_path(); }
    std::filesystem::path WindowLock() const { return SettingsFolder() / "Kelvo_Quintar_Interface.lock"; }
    // The files in the kept results folder whose names end so.
    std::size_t KeptCount(const std::string& ending) const {
        return servicetest::CountEndingIn(SettingsFolder() / kKeptResultsFolderName, ending);
    }

    std::string ServiceLog() const { return servicetest::ReadFile(Root() / "service.log"); }
    // What a failure shows.
    virtual std::string Said() const {
        return (window_ ? window_->Err() : std::string()) + "\n--- manager's programs:\n" + ServiceLog();
    }

    // The stand-in manager running the real service, which runs from the
    // start and has asked its machine who it is; `more`: more of the
    // manager's options.
    void StartManager(const std::vector<std::string>& more = {}) {
        std::vector<std::string> options = {"--service-program=" + servicetest::ServiceProgram().string(),
                                            "--service-log=" + (Root() / "service.log").string(),
                                            "--window-lock=" + WindowLock().string(), "--port=" + pty_.SlavePath(),
                                            "--run-transient-units", "--service-running"};
        options.insert(options.end(), more.begin(), more.end());
        // The manager's environment, which the programs it runs get.
        for (const auto& [name, value] : env_) {
            if (name != "QT_QPA_PLATFORM" && name != "DISPLAY") options.push_back("--setenv=" + name + "=" + value);
        }
        services_ = std::make_unique<FakeSystemBusServicesProcess>(options);
        ASSERT_TRUE(services_->Ready());
        ASSERT_TRUE(servicetest::WaitUntil(
            [&] { return CountStarting(services_->ServiceEvents(), "service-started") == 1; }));
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, servicetest::Deadline)) << Said();
    }

    // A window on `display` (none: the offscreen platform), run in the
    // folder `output` of the test's own.
    std::unique_ptr<servicetest::ChildProcess> Window(const VirtualDisplay* display, const std::string& output) {
        std::map<std::string, std::string> env = env_;
        if (display != nullptr) {
            env.erase("QT_QPA_PLATFORM");
            env["DISPLAY"] = display->Name();
        }
        std::filesystem::create_directories(Root() / output);
        return std::make_unique<servicetest::ChildProcess>(servicetest::DesktopProgram(), std::vector<std::string>{},
                                                           env, Root() / output);
    }

    servicetest::TempFolder temp_;
    PrivateSystemBus bus_;
    FakeDeviceTree tree_;
    LocalHttpsServer server_;
    PseudoTerminal pty_;
    machine::MachineLine line_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<FakeSystemBusServicesProcess> services_;
    std::unique_ptr<servicetest::ChildProcess> window_;
};

}  // namespace desktoptest
