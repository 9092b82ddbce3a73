// Device change notifications through inotify on a temporary device folder.
#include "platform/devices/DeviceNotifier.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/Devices.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The notifier waits this long after a change before reporting it. The tests check that no report
// comes earlier.
constexpr auto SETTLE = 100ms;
// An upper bound on every wait, so a notifier that never reports fails the test instead of hanging
// it.
constexpr auto GENEROUS = 20s;

struct Seen {
    DeviceChange Change;
    std::string PortName;
    std::vector<std::string> PortsAtThatTime;  // what a rescan found when told
    // Taken in the callback, then compared with the time of the change to check the settle delay.
    Clock::time_point When;
};

// Collects what the notifier hands on, from the notifier's thread.
class Recorder {
public:
    // The lambda captures this, so the Recorder must outlive any notifier using it. The notifiers
    // are locals of the test bodies and go before the fixture members. The rescan runs on the
    // notifier's thread before the lock is taken, so it shows what enumeration finds at the moment
    // of the report.
    DeviceNotifier::Callback Callback() {
        return [this](DeviceChange change, const std::string& name) {
            std::vector<std::string> ports;
            for (const auto& port : EnumerateSerialPorts()) {
                ports.push_back(port.PortName);
            }
            // Push and notify happen under the same mutex that WaitFor waits on, so no wakeup can
            // be missed.
            std::scoped_lock lock(mutex_);
            seen_.push_back(Seen{change, name, std::move(ports), Clock::now()});
            changed_.notify_all();
        };
    }

    // Returns false if fewer than count reports arrive within GENEROUS. The predicate also covers
    // reports that came before the call.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, GENEROUS, [&] { return seen_.size() >= count; });
    }

    // Returns a copy under the lock, so tests can read it while the notifier thread may still
    // append.
    std::vector<Seen> All() {
        std::scoped_lock lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

class DeviceNotifierTest : public ::testing::Test {
protected:
    // Points enumeration and the environment-derived options at the fake tree before any test
    // runs. The environment test below depends on this.
    void SetUp() override { tree.UseAsSystemTree(); }

    // Watches the fake device folder rather than using udev, with an adjustable settle delay.
    DeviceNotifierOptions Options(std::chrono::milliseconds settle = SETTLE) {
        DeviceNotifierOptions options;
        options.WatchFolder = tree.DevRoot();
        options.SettleDelay = settle;
        return options;
    }

    // Members are built in this order and destroyed in reverse. The pseudo terminal supplies a
    // live target for every fake device file.
    FakeDeviceTree tree;
    PseudoTerminal line;
    Recorder recorder;
};

// Waiting for the arrival report before unplugging keeps the two changes apart, so each report can
// be timed against its own change.
TEST_F(DeviceNotifierTest, ArrivalAndRemovalAfterTheSettleDelay) {
    DeviceNotifier notifier(recorder.Callback(), Options());
    ASSERT_TRUE(notifier.Start());

    const auto plugged = Clock::now();
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), line.SlavePath());
    ASSERT_TRUE(recorder.WaitFor(1));
    const auto unplugged = Clock::now();
    tree.Unplug("ttyUSB0");
    ASSERT_TRUE(recorder.WaitFor(2));

    const auto seen = recorder.All();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Change, DEVICE_ARRIVED);
    EXPECT_EQ(seen[0].PortName, "ttyUSB0");
    EXPECT_EQ(seen[0].PortsAtThatTime, std::vector<std::string>{"ttyUSB0"}) << "a rescan on arrival finds the port";
    EXPECT_GE(seen[0].When - plugged, SETTLE);
    EXPECT_EQ(seen[1].Change, DEVICE_REMOVED);
    EXPECT_EQ(seen[1].PortName, "ttyUSB0");
    EXPECT_TRUE(seen[1].PortsAtThatTime.empty()) << "a rescan on removal no longer finds it";
    EXPECT_GE(seen[1].When - unplugged, SETTLE);
}

// With a 10 ms delay, three changes made back to back must still be reported one each, in the
// order they were made.
TEST_F(DeviceNotifierTest, SeveralPortsInOrder) {
    DeviceNotifier notifier(recorder.Callback(), Options(10ms));
    ASSERT_TRUE(notifier.Start());
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), line.SlavePath());
    tree.Plug(FakeAdapter::Pl2303("ttyUSB1"), line.SlavePath());
    tree.Unplug("ttyUSB0");
    ASSERT_TRUE(recorder.WaitFor(3));
    const auto seen = recorder.All();
    EXPECT_EQ(seen[0].Change, DEVICE_ARRIVED);
    EXPECT_EQ(seen[0].PortName, "ttyUSB0");
    EXPECT_EQ(seen[1].Change, DEVICE_ARRIVED);
    EXPECT_EQ(seen[1].PortName, "ttyUSB1");
    EXPECT_EQ(seen[2].Change, DEVICE_REMOVED);
    EXPECT_EQ(seen[2].PortName, "ttyUSB0");
}

// The dot-prefixed file is created first. The first report must still be ttyUSB0, so hidden
// entries produce no report.
TEST_F(DeviceNotifierTest, HiddenEntriesAreNotDevices) {
    DeviceNotifier notifier(recorder.Callback(), Options(10ms));
    ASSERT_TRUE(notifier.Start());
    tree.AddDeviceFile(".ttyUSB0.tmp", line.SlavePath());
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), line.SlavePath());
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.All().front().PortName, "ttyUSB0");
}

// A ten-minute delay guarantees the arrival is still settling when Stop runs. Stop must drop it
// rather than report it. A second Stop must be harmless.
TEST_F(DeviceNotifierTest, StopDropsWhatIsStillSettling) {
    DeviceNotifier notifier(recorder.Callback(), Options(std::chrono::minutes(10)));
    ASSERT_TRUE(notifier.Start());
    EXPECT_TRUE(notifier.Running());
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), line.SlavePath());
    notifier.Stop();
    EXPECT_FALSE(notifier.Running());
    notifier.Stop();
    EXPECT_TRUE(recorder.All().empty());
}

// Start fails on a folder that does not exist and leaves the notifier not running.
TEST_F(DeviceNotifierTest, MissingFolderCannotBeWatched) {
    DeviceNotifierOptions options = Options();
    options.WatchFolder = tree.DevRoot() + "/absent";
    DeviceNotifier notifier(recorder.Callback(), options);
    EXPECT_FALSE(notifier.Start());
    EXPECT_FALSE(notifier.Running());
}

TEST_F(DeviceNotifierTest, OptionsFollowTheEnvironment) {
    // SetUp made the fake tree the system tree, so the options pick up its device folder from the
    // environment.
    EXPECT_EQ(DeviceNotifierOptionsFromEnvironment().WatchFolder, tree.DevRoot());
    ::unsetenv("KELVO_DEV_ROOT");
    EXPECT_EQ(DeviceNotifierOptionsFromEnvironment().WatchFolder, "") << "the udev monitor";
}

// A QCoreApplication gives this thread an event loop. The window handle's handler runs wherever
// messages are processed. The notifier posts WM_SERVICE_DEVICE with the change as WParam.
// ProcessMessagesUntil pumps messages on this thread until the predicate holds or GENEROUS runs
// out.
TEST_F(DeviceNotifierTest, PostsToAWindowOnTheMainThread) {
    int argc = 1;
    char name[] = "platform_devices_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<WPARAM> received;
    std::vector<bool> onMainThread;
    // The vectors are filled without a lock. The onMainThread check confirms that the handler only
    // ever runs on the main thread.
    const WindowHandle window = AllocateHWnd([&](const WindowMessage& message) {
        if (message.Msg == WM_SERVICE_DEVICE) {
            received.push_back(message.WParam);
            onMainThread.push_back(QThread::currentThread() == app.thread());
        }
    });
    DeviceNotifier notifier(window, WM_SERVICE_DEVICE, Options(10ms));
    ASSERT_TRUE(notifier.Start());

    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), line.SlavePath());
    ASSERT_TRUE(ProcessMessagesUntil([&] { return received.size() >= 1; }, GENEROUS));
    tree.Unplug("ttyUSB0");
    ASSERT_TRUE(ProcessMessagesUntil([&] { return received.size() >= 2; }, GENEROUS));
    // Stop comes before DeallocateHWnd so nothing can be posted to a window that is already gone.
    notifier.Stop();
    DeallocateHWnd(window);

    EXPECT_EQ(received, (std::vector<WPARAM>{DEVICE_ARRIVED, DEVICE_REMOVED}));
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true}));
}

// Empty options mean the udev monitor. Whatever Start returns, Running must agree with it, and
// Stop must leave it false.
TEST(DeviceNotifierUdev, StartsOrFailsCleanly) {
    // The udev monitor may be unavailable in a container; either way no hang.
    DeviceNotifier notifier([](DeviceChange, const std::string&) {}, DeviceNotifierOptions{});
    const bool started = notifier.Start();
    EXPECT_EQ(notifier.Running(), started);
    notifier.Stop();
    EXPECT_FALSE(notifier.Running());
}

}  // namespace
