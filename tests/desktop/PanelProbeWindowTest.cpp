// The window with the data panel required, on a machine line that never
// falls silent: the panel probe runs off the window's thread, so the window
// goes on turning its loop (repaints, clicks) while the probe reads, the port
// that is no panel is dropped at start-up, and the close does not wait for
// the probe.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/desktop/DesktopTestSupport.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/messages/LoopGaps.h"
#include "tests/support/serial/LineTrickle.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace desktoptest {
namespace {

using Clock = std::chrono::steady_clock;

// A loop that turns at all turns far more often; a probe on the window's
// thread stops it for seconds (busy line) or minutes (slow trickle).
constexpr auto kLongestGap = std::chrono::seconds(1);

class PanelProbeWindow : public FormFixture, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        FormFixture::SetUp();
        gym::ServeStartup(server_);
        WriteSettings({{"Address", server_.Address()},
                       {"Greeting", "Hi"},
                       {"UseZephraPanelPort", "1"},
                       {"CaCertificateFile", LocalHttpsServer::CaFile()}});
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty_.SlavePath());
    }

    LocalHttpsServer server_;
    PseudoTerminal pty_;
};

TEST_P(PanelProbeWindow, TheWindowTurnsItsLoopWhileTheProbeReadsABusyLine) {
    LineTrickle trickle(pty_.MasterFd(), GetParam());
    TForm2& form = MakeForm();
    test_loop::LoopGaps gaps;
    ASSERT_TRUE(RunUntil([&] { return form.Startup() == nullptr; }));
    // The probe reads for its bound, then the port that is no panel goes.
    ASSERT_TRUE(RunUntil([&] { return form.Ports.empty() && form.OpenPorts.empty(); }));
    gaps.Stop();
    EXPECT_LT(gaps.Longest(), kLongestGap);
}

TEST_P(PanelProbeWindow, TheCloseDoesNotWaitForAProbeUnderWay) {
    LineTrickle trickle(pty_.MasterFd(), GetParam());
    TForm2& form = MakeForm();
    ASSERT_TRUE(RunUntil([&] { return !form.Ports.empty() && form.Ports.front()->Probing(); }));
    const auto closing = Clock::now();
    CloseForm();
    EXPECT_LT(Clock::now() - closing, kLongestGap * 3);
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelProbeWindow, TrickleLines(), TrickleLineName);

}  // namespace
}  // namespace desktoptest
