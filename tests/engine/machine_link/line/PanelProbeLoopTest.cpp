// The data panel probe never holds up the main loop: on a line that never
// falls silent the loop goes on turning while the probe reads, the probe's
// read has a bound, and a controller deleted in the middle of its probe
// goes at once.
#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/settings_model/Globals.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/messages/LoopGaps.h"
#include "tests/support/serial/LineTrickle.h"

namespace {

using namespace line_test;
using Clock = std::chrono::steady_clock;

// A loop that turns at all turns far more often; a probe on the main thread
// stops it for seconds (busy line) or minutes (slow trickle).
constexpr auto LONGEST_GAP = 1s;
constexpr auto ENDS_PROMPTLY = 2s;

class PanelProbeLoopTest : public OneMachineTest, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        OneMachineTest::SetUp();
        UseZephraPanelPort = true;
        trickle = std::make_unique<LineTrickle>(pty.MasterFd(), GetParam());
        ASSERT_TRUE(RunUntil([&] { return trickle->Written() >= 4; }));
    }
    void TearDown() override {
        controller.reset();
        trickle.reset();
        OneMachineTest::TearDown();
    }

    FakeLinkFactory links;
    std::unique_ptr<LineTrickle> trickle;
    std::unique_ptr<SerialCommCtrl> controller;
};

TEST_P(PanelProbeLoopTest, TheLoopTurnsWhileTheProbeReadsAndTheProbeEndsInItsBound) {
    // A timer of the main loop notes the longest pause between its ticks.
    test_loop::LoopGaps gaps;
    // Made from the loop, as the owners make their controllers.
    QTimer::singleShot(0, [&] {
        controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links, MakeHooks(clock, events));
    });
    ASSERT_TRUE(RunUntil([&] { return controller && controller->PanelProbeFailed(); }))
        << "a line of no panel left the controller waiting";
    gaps.Stop();
    EXPECT_LT(gaps.Longest(), LONGEST_GAP);
    EXPECT_EQ(controller->Thread(), nullptr);
    EXPECT_TRUE(links.Made().empty());
}

TEST_P(PanelProbeLoopTest, AControllerDeletedDuringItsProbeGoesAtOnce) {
    controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links, MakeHooks(clock, events));
    bool known = false;
    controller->WhenOutcomeKnown([&] { known = true; });
    const auto began = Clock::now();
    controller.reset();
    EXPECT_LT(Clock::now() - began, ENDS_PROMPTLY);
    machine.Settle(200ms);
    EXPECT_FALSE(known) << "the outcome reached a deleted controller's owner";
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelProbeLoopTest, TrickleLines(), TrickleLineName);

}  // namespace
