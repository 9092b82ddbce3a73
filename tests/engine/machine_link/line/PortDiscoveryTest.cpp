// Port discovery: the adapter rules as a table, then scans and removals over
// a temporary sysfs and device tree, and ports plugged and unplugged while
// the engine runs (device notifications through the main loop).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/Portdiscovery.h"
#include "engine/settings_model/Globals.h"
#include "platform/devices/DeviceNotifier.h"
#include "platform/text/Text.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace line_test;

// The exact bytes each opened controller writes when asked for its identification; tests wait for
// them or count them on the machine end of a pseudo terminal.
const std::string IDENTIFICATION_ON_WIRE = "$01VB73\r";

// ------------------------------------------------------------ rule table

struct RuleCase {
    // Suffix gtest gives each instantiated case, so every entry needs a distinct name made of
    // letters and digits only.
    const char* name;
    std::wstring friendlyName;
    std::wstring hardwareId;
    // Expected result of IsAcceptedAdapter for this friendly name and hardware id.
    bool accepted;
};

// Parameterised fixture: each RuleCase in the table below runs the single test once.
class AdapterRule : public testing::TestWithParam<RuleCase> {};

TEST_P(AdapterRule, DecidesByHardwareIdAndFriendlyName) {
    const RuleCase& c = GetParam();
    // The port name and last field are fixed, so only the friendly name and hardware id decide;
    // the table shows the match is case-sensitive and that an exclusion in the friendly name beats
    // an accepted hardware id.
    EXPECT_EQ(IsAcceptedAdapter(DiscoveredPort{L"ttyUSB0", c.friendlyName, c.hardwareId, ""}), c.accepted);
}

// The lambda names each generated test after RuleCase::name, so a failure reads as
// Table/AdapterRule.DecidesByHardwareIdAndFriendlyName/kelvoUsb rather than an index.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterRule,
    testing::Values(
        RuleCase{"ftdi", L"FTDI Dual RS232-HS (ttyUSB0)", L"FTDIBUS\\VID_0403+PID_6010+REV_0700", true},
        RuleCase{"quadport", L"x (ttyUSB0)", L"QUADPORT\\QUAD_SERIAL_PORT", true},
        RuleCase{"moschip", L"x (ttyUSB0)", L"MOSCHIP\\VID_9710&PID_7840&REV_0001", true},
        RuleCase{"eightCom", L"x (ttyUSB0)", L"8COM\\PORT", true},
        RuleCase{"prolificInHardwareId", L"x (ttyUSB0)", L"USB\\Prolific", true},
        RuleCase{"prolificInFriendlyName", L"Prolific USB-Serial Controller (ttyUSB0)",
                 L"USB\\VID_067B&PID_2303&REV_0300", true},
        RuleCase{"aten", L"ATEN USB to Serial Bridge (ttyUSB0)", L"USB\\VID_0557&PID_2008", true},
        // Case-sensitive: the word in capitals alone does not accept a port.
        RuleCase{"prolificInCapitals", L"USB-Serial (ttyUSB0)", L"USB\\PROLIFIC", false},
        RuleCase{"ftdiLowerCase", L"x (ttyUSB0)", L"ftdibus\\vid_0403", false},
        // "KELVO USB" in the friendly name excludes even an FTDI adapter.
        RuleCase{"kelvoUsb", L"FTDI KELVO USB Box (ttyUSB0)", L"FTDIBUS\\VID_0403+PID_6010+REV_0700", false},
        RuleCase{"arduino", L"Arduino (www.arduino.cc) Uno (ttyACM0)", L"USB\\VID_2341&PID_0043&REV_0001", false},
        RuleCase{"builtInUart", L"Communications Port (ttyS0)", L"PLATFORM\\serial8250", false},
        // An unreadable property is the text "ERROR"; the other field still counts.
        RuleCase{"unreadableBoth", L"ERROR", L"ERROR", false},
        RuleCase{"unreadableFriendlyName", L"ERROR", L"FTDIBUS\\VID_0403+PID_6001", true}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// --------------------------------------------------- scans over a device tree

// The front end's part in the tests: keeps the controllers it makes for the
// found ports and counts the removals discovery asks for.
class TestOwner : public SerialPortOwner {
public:
    // Holds references only; the fixture declares links, clock and events before owner, so they
    // are built first and outlive it.
    TestOwner(MachineLinkFactory& links, TestClock& clock, EventCapture& events)
        : links_(links), clock_(clock), events_(events) {}

    // Builds one controller per name from the last scan's FoundPorts, so ScanPorts must run first;
    // wide names become UTF-8 for the controller, and the base class takes ownership through
    // AdoptPort.
    void OpenFoundPorts() {
        for (const std::wstring& name : FoundPorts) {
            AdoptPort(std::make_unique<SerialCommCtrl>(WideToUtf8(name), links_, MakeHooks(clock_, events_)));
        }
    }

    // Records every requested name before the base class acts, including names it does not know,
    // so tests can check exactly which removals discovery asked for.
    void RemovePort(const std::wstring& name) override {
        removed.push_back(name);
        SerialPortOwner::RemovePort(name);
    }
    // Counted so tests can tell a remove-everything pass from single removals; TearDown's own call
    // also bumps it, after the checks.
    void RemoveAllPorts() override {
        ++removeAllCalls;
        SerialPortOwner::RemoveAllPorts();
    }

    std::vector<std::wstring> removed;
    int removeAllCalls = 0;

private:
    MachineLinkFactory& links_;
    TestClock& clock_;
    EventCapture& events_;
};

// Open controllers' names in Ports order, turned back into wide strings to compare with the wide
// expectations.
std::vector<std::wstring> Names(const SerialPortOwner& owner) {
    std::vector<std::wstring> names;
    for (const auto& port : owner.Ports) {
        names.push_back(Utf8ToWide(port->PortName()));
    }
    return names;
}

// An FTDI adapter whose product text holds the excluded words; the kelvoUsb rule case shows such a
// friendly name is rejected despite its hardware id.
FakeAdapter KelvoUsbBox(const std::string& name) {
    FakeAdapter adapter = FakeAdapter::Ftdi(name);
    adapter.Product = "KELVO USB Box";
    return adapter;
}

// Same vendor as the box but a different product id and product, so with UseZephraBoxPorts set it
// is not taken for the data box.
FakeAdapter FtdiSingle(const std::string& name) {
    FakeAdapter adapter = FakeAdapter::Ftdi(name);
    adapter.ProductId = "6001";
    adapter.Product = "FT232R USB UART";
    return adapter;
}

class PortDiscoveryTest : public testing::Test {
protected:
    // Globals are reset first so an option a previous test turned on, such as UseZephraBoxPorts,
    // does not leak in; then discovery reads this test's fake tree.
    void SetUp() override {
        ResetGlobalsForTest();
        tree.UseAsSystemTree();
    }
    // Closes every controller while the pseudo terminals and link factory are still alive, since
    // members are destroyed only after TearDown returns.
    void TearDown() override {
        owner.RemoveAllPorts();
        ResetGlobalsForTest();
    }

    // Order matters: members are built top to bottom and destroyed in reverse, so owner goes
    // first, before the links, clock, events and terminals its controllers use.
    TempSettings settings;
    FakeDeviceTree tree;
    PseudoTerminal box;    // ttyUSB0, the data box
    PseudoTerminal other;  // ttyUSB1
    // Reads what a controller writes to the terminal, standing in for the machine on the line.
    MachineEnd boxEnd{box};
    MachineEnd otherEnd{other};
    TestClock clock;
    EventCapture events;
    CapturedOutput output;
    FakeLinkFactory links;
    TestOwner owner{links, clock, events};
};

TEST_F(PortDiscoveryTest, ScanFindsTheSupportedAdaptersAndListsEveryPort) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(FakeAdapter::Pl2303("ttyUSB1"), other.SlavePath());
    tree.Plug(KelvoUsbBox("ttyUSB2"), "/dev/null");
    tree.Plug(FakeAdapter::CdcAcm("ttyACM0"), "/dev/null");
    tree.Plug(FakeAdapter::LegacyUart("ttyS0"), "/dev/null");
    tree.Plug(FakeAdapter::Ftdi("ttyLPT0"), "/dev/null");  // a name holding "LPT" is never a port

    // true is the desktop program: it fills PortLines and the port list memo as well as
    // FoundPorts.
    ScanPorts(owner, true);
    EXPECT_EQ(owner.FoundPorts, (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));
    // Every port but the LPT one is listed, sorted by name (ttyACM0, ttyS0, ttyUSB0, ttyUSB1,
    // ttyUSB2), so ttyUSB0 is index 2; each line is name, friendly name and hardware id joined by
    // " - ".
    ASSERT_EQ(owner.PortLines.size(), 5u);
    EXPECT_EQ(owner.PortLines[0],
              L"ttyACM0 - Arduino (www.arduino.cc) Uno (ttyACM0) - USB\\VID_2341&PID_0043&REV_0001");
    EXPECT_EQ(owner.PortLines[2], L"ttyUSB0 - FTDI Dual RS232-HS (ttyUSB0) - FTDIBUS\\VID_0403+PID_6010+REV_0700");
    // The memo receives exactly the listed lines, in the same order.
    EXPECT_EQ(output.DebugLines(LineDebugTarget::PortListMemo), owner.PortLines);

    // The older-data-box option: only the box is found; every port is still listed.
    UseZephraBoxPorts = true;
    // The option narrows FoundPorts only; the listing keeps all five lines.
    ScanPorts(owner, true);
    EXPECT_EQ(owner.FoundPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_EQ(owner.PortLines.size(), 5u);

    // The service program's scan lists nothing in any memo.
    ScanPorts(owner, false);
    // Ten memo lines: five from each desktop scan above, none from this one.
    EXPECT_EQ(output.DebugLines(LineDebugTarget::PortListMemo).size(), 10u);
}

TEST_F(PortDiscoveryTest, OpenPortIsNeverOpenedAgainByARescan) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    ScanPorts(owner, true);
    owner.OpenFoundPorts();
    ASSERT_EQ(Names(owner), (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));
    EXPECT_EQ(owner.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));
    // Opening makes each controller send its identification once, so one line per end.
    ASSERT_TRUE(boxEnd.WaitForLines(1));
    ASSERT_TRUE(otherEnd.WaitForLines(1));

    // The service program: the open ports are skipped quietly.
    ScanPorts(owner, false);
    EXPECT_TRUE(owner.FoundPorts.empty());
    boxEnd.Settle();
    EXPECT_EQ(boxEnd.Lines().size(), 1u);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"already in use"), 0u);

    // The desktop program: a line per open port, and every open controller is
    // asked for its identification once per open port met.
    ScanPorts(owner, true);
    EXPECT_TRUE(owner.FoundPorts.empty());
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"ttyUSB0 already in use. Not adding this port"), 1u);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"ttyUSB1 already in use. Not adding this port"), 1u);
    ASSERT_TRUE(boxEnd.WaitForLines(3));
    ASSERT_TRUE(otherEnd.WaitForLines(3));
    EXPECT_EQ(boxEnd.Count(IDENTIFICATION_ON_WIRE), 3u);
    // No second controller appears for an open name.
    EXPECT_EQ(Names(owner).size(), 2u);
}

TEST_F(PortDiscoveryTest, WithTheBoxOptionAnOpenNonBoxPortIsNeitherReportedNorProbed) {
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    ScanPorts(owner, true);
    owner.OpenFoundPorts();
    ASSERT_TRUE(otherEnd.WaitForLines(1));
    UseZephraBoxPorts = true;
    ScanPorts(owner, true);
    // The listing still has the one port, but the open non-box port yields no "already in use"
    // line and no extra identification on the wire.
    EXPECT_EQ(owner.PortLines.size(), 1u);
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"already in use"), 0u);
    otherEnd.Settle();
    EXPECT_EQ(otherEnd.Lines().size(), 1u);
}

TEST_F(PortDiscoveryTest, RemovalTakesAwayOnlyThePortsThatWent) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    tree.Plug(FakeAdapter::CdcAcm("ttyACM0"), "/dev/null");
    ScanPorts(owner, true);
    owner.OpenFoundPorts();
    ASSERT_EQ(owner.Ports.size(), 2u);
    // Kept to prove the controller that stays is not rebuilt by the removal pass.
    SerialCommThread* staying = owner.Ports[0]->Thread();

    tree.Unplug("ttyUSB1");
    // Only ttyUSB1 vanished; the unaccepted ttyACM0 still present has no effect on which ports go.
    FindRemovedPorts(owner, true);
    EXPECT_EQ(owner.removed, (std::vector<std::wstring>{L"ttyUSB1"}));
    EXPECT_EQ(Names(owner), (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_EQ(owner.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_EQ(owner.Ports[0]->Thread(), staying) << "the port still present keeps its thread";
    // The removal pass with true leaves PortLines empty, though the scan before had listed three
    // ports.
    EXPECT_TRUE(owner.PortLines.empty());
    EXPECT_EQ(output.DebugCount(LineDebugTarget::SerialMemo, L"Found ports to remove:ttyUSB1"), 1u);

    // No accepted adapter left (the other device does not count): everything goes.
    tree.Unplug("ttyUSB0");
    // ttyACM0 remains but is not an accepted adapter, so discovery calls RemoveAllPorts instead of
    // removing by name, and FoundPorts is cleared too.
    FindRemovedPorts(owner, false);
    EXPECT_EQ(owner.removeAllCalls, 1);
    EXPECT_TRUE(owner.Ports.empty());
    EXPECT_TRUE(owner.OpenPorts.empty());
    EXPECT_TRUE(owner.FoundPorts.empty());

    // Also when nothing is open any more.
    FindRemovedPorts(owner, false);
    EXPECT_EQ(owner.removeAllCalls, 2);
}

TEST_F(PortDiscoveryTest, WithTheBoxOptionANonBoxAdapterStillCountsAsPresent) {
    // ttyUSB1 is never opened with the option on, yet it keeps the tree from counting as empty, so
    // the box goes by RemovePort and RemoveAllPorts is not called.
    UseZephraBoxPorts = true;
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    ScanPorts(owner, false);
    owner.OpenFoundPorts();
    ASSERT_EQ(Names(owner), (std::vector<std::wstring>{L"ttyUSB0"}));
    tree.Unplug("ttyUSB0");
    FindRemovedPorts(owner, false);
    EXPECT_EQ(owner.removeAllCalls, 0);
    EXPECT_EQ(owner.removed, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_TRUE(owner.Ports.empty());
}

TEST_F(PortDiscoveryTest, PortWhoseDeviceVanishedIsRemovedAndOpenedAfresh) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    ScanPorts(owner, false);
    owner.OpenFoundPorts();
    ASSERT_TRUE(boxEnd.WaitForLine(IDENTIFICATION_ON_WIRE));

    // Pulled and put back quicker than the removal is handled: the name is
    // present again, but the open port's device is gone.
    box.HangUp();
    // Waits until the open controller notices its device went, before the name reappears.
    ASSERT_TRUE(RunUntil([&] { return owner.Ports[0]->DeviceGone(); }));
    tree.RemoveDeviceFile("ttyUSB0");
    // The same name now leads to a different terminal, as a quick unplug and replug would.
    tree.AddDeviceFile("ttyUSB0", other.SlavePath());

    // The name is present again, yet the controller whose device is gone is still removed.
    FindRemovedPorts(owner, false);
    EXPECT_EQ(owner.removed, (std::vector<std::wstring>{L"ttyUSB0"}));
    EXPECT_TRUE(owner.Ports.empty());
    ScanPorts(owner, false);
    owner.OpenFoundPorts();
    ASSERT_EQ(owner.Ports.size(), 1u);
    // The new controller writes its identification on the new device.
    EXPECT_TRUE(otherEnd.WaitForLine(IDENTIFICATION_ON_WIRE)) << "the port is read and written again";
}

TEST_F(PortDiscoveryTest, RemovePortOfAnUnknownNameChangesNothing) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    ScanPorts(owner, false);
    owner.OpenFoundPorts();
    // The owner records ttyUSB5, but the base class finds no such port and removes nothing.
    owner.RemovePort(L"ttyUSB5");
    EXPECT_EQ(owner.Ports.size(), 1u);
    EXPECT_EQ(owner.OpenPorts.size(), 1u);
}

// ------------------------------------------------- plugged while running

TEST_F(PortDiscoveryTest, PortPluggedAndUnpluggedWhileRunningIsOpenedAndClosed) {
    DeviceNotifierOptions options;
    // The notifier watches the fake tree's device folder instead of the system one.
    options.WatchFolder = tree.DevRoot();
    options.SettleDelay = 50ms;
    // Arrivals rescan in service mode and open what was found; since open ports are skipped by the
    // scan, an arrival never opens a port twice. Removals run the removal pass.
    const WindowHandle window = AllocateHWnd([this](const WindowMessage& message) {
        if (message.WParam == DEVICE_ARRIVED) {
            ScanPorts(owner, false);
            owner.OpenFoundPorts();
        } else if (message.WParam == DEVICE_REMOVED) {
            FindRemovedPorts(owner, false);
        }
    });
    DeviceNotifier notifier(window, WM_SERVICE_DEVICE, options);
    ASSERT_TRUE(notifier.Start());

    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    // Polls until the notification has been handled and the port opened.
    ASSERT_TRUE(RunUntil([&] { return owner.Ports.size() == 1; }));
    ASSERT_TRUE(boxEnd.WaitForLine(IDENTIFICATION_ON_WIRE)) << "the new port is read and written";

    // A second adapter arrives: the first is not opened again.
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    ASSERT_TRUE(RunUntil([&] { return owner.Ports.size() == 2; }));
    ASSERT_TRUE(otherEnd.WaitForLine(IDENTIFICATION_ON_WIRE));
    boxEnd.Settle();
    EXPECT_EQ(owner.OpenPorts, (std::vector<std::wstring>{L"ttyUSB0", L"ttyUSB1"}));

    tree.Unplug("ttyUSB0");
    ASSERT_TRUE(RunUntil([&] { return owner.Ports.size() == 1; }));
    EXPECT_EQ(Names(owner), (std::vector<std::wstring>{L"ttyUSB1"}));
    tree.Unplug("ttyUSB1");
    ASSERT_TRUE(RunUntil([&] { return owner.Ports.empty(); }));
    EXPECT_TRUE(owner.OpenPorts.empty());
    // Each link the fake factory made must be destroyed once its port has closed.
    for (const auto& link : links.Made()) {
        EXPECT_TRUE(link->Destroyed) << "every port's links went with it";
    }
    // Stopped before the window is freed, the reverse of setup, so the handler outlives every
    // notification.
    notifier.Stop();
    DeallocateHWnd(window);
}

}  // namespace

namespace {

// The adapters a gym meets besides the supported ones.
FakeAdapter OtherUsbAdapter(const std::string& name, const std::string& driver, const std::string& vendorId,
                            const std::string& productId, const std::string& manufacturer, const std::string& product) {
    // Fields not set here keep the FakeAdapter defaults.
    FakeAdapter adapter;
    adapter.Name = name;
    adapter.Driver = driver;
    adapter.VendorId = vendorId;
    adapter.ProductId = productId;
    adapter.Manufacturer = manufacturer;
    adapter.Product = product;
    return adapter;
}

// Empty manufacturer, so the aside line shows the product alone: "(USB Serial, driver ch341)".
FakeAdapter Ch340(const std::string& name) { return OtherUsbAdapter(name, "ch341", "1a86", "7523", "", "USB Serial"); }

FakeAdapter Cp210x(const std::string& name) {
    return OtherUsbAdapter(name, "cp210x", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller");
}

// Keeps only the log lines about adapters the scan left unused.
std::vector<std::string> AsideLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        if (line.find("left aside") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// An adapter the scan does not use is named in the log with its driver and
// why, once while it stays plugged in; built-in ports are not named.
TEST_F(PortDiscoveryTest, AnAdapterLeftAsideIsNamedOnceWithWhy) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(Ch340("ttyUSB1"), "/dev/null");
    tree.Plug(Cp210x("ttyUSB2"), "/dev/null");
    tree.Plug(KelvoUsbBox("ttyUSB3"), "/dev/null");
    // The built-in port is plugged to show it never gets an aside line.
    tree.Plug(FakeAdapter::LegacyUart("ttyS0"), "/dev/null");
    {
        LogCapture log;
        ScanPorts(owner, false);
        EXPECT_EQ(owner.FoundPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
        EXPECT_EQ(AsideLines(log),
                  (std::vector<std::string>{
                      "Serial port ttyUSB1 (USB Serial, driver ch341) left aside: its driver is not one the programs "
                      "use (they use FTDI, Prolific, MosChip and ATEN adapters)",
                      "Serial port ttyUSB2 (Silicon Labs CP2102 USB to UART Bridge Controller, driver cp210x) left "
                      "aside: its driver is not one the programs use (they use FTDI, Prolific, MosChip and ATEN "
                      "adapters)",
                      "Serial port ttyUSB3 (FTDI KELVO USB Box, driver ftdi_sio) left aside: a KELVO USB device is "
                      "no machine line",
                  }));
    }
    {
        LogCapture log;
        // Same adapters still plugged in: nothing is named again.
        ScanPorts(owner, false);  // a device change elsewhere
        EXPECT_TRUE(AsideLines(log).empty());
    }
    {
        // Plugged in again: named again.
        tree.Unplug("ttyUSB1");
        // This scan, with the adapter gone, lets its later return be named again.
        ScanPorts(owner, false);
        tree.Plug(Ch340("ttyUSB1"), "/dev/null");
        LogCapture log;
        ScanPorts(owner, false);
        ASSERT_EQ(AsideLines(log).size(), 1u);
        EXPECT_NE(AsideLines(log)[0].find("ttyUSB1 (USB Serial, driver ch341)"), std::string::npos);
    }
}

TEST_F(PortDiscoveryTest, TheDataBoxSettingNamesTheAdaptersItLeavesAside) {
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), box.SlavePath());
    tree.Plug(FtdiSingle("ttyUSB1"), other.SlavePath());
    UseZephraBoxPorts = true;
    LogCapture log;
    ScanPorts(owner, false);
    EXPECT_EQ(owner.FoundPorts, (std::vector<std::wstring>{L"ttyUSB0"}));
    // The reason names the setting and its value.
    EXPECT_EQ(AsideLines(log), (std::vector<std::string>{"Serial port ttyUSB1 (FTDI FT232R USB UART, driver ftdi_sio) "
                                                         "left aside: UseZephraBoxPorts=1 opens the data box alone"}));
}

// The journal says when a port opens (its adapter, driver and line settings)
// and when it closes, and why when its device went.
TEST_F(PortDiscoveryTest, APortsOpeningAndClosingAreLogged) {
    tree.Plug(FtdiSingle("ttyUSB0"), box.SlavePath());
    tree.Plug(FakeAdapter::Pl2303("ttyUSB1"), other.SlavePath());
    LogCapture log;
    ScanPorts(owner, false);
    owner.OpenFoundPorts();
    ASSERT_EQ(owner.Ports.size(), 2u);
    // Opening logs the adapter's manufacturer and product, its driver and the line settings.
    EXPECT_TRUE(log.Saw("Port ttyUSB0 opened: FTDI FT232R USB UART, driver ftdi_sio, 38400 baud, 8 data bits, "
                        "1 stop bit"));
    EXPECT_TRUE(log.Saw("Port ttyUSB1 opened: Prolific"));
    EXPECT_TRUE(log.Saw(", driver pl2303, 38400 baud"));
    owner.RemovePort(L"ttyUSB0");
    EXPECT_TRUE(log.Saw("Port ttyUSB0 closed"));
    // A plain close adds no parenthesised reason, and closing one port logs nothing about the
    // other.
    EXPECT_FALSE(log.Saw("Port ttyUSB0 closed ("));
    EXPECT_FALSE(log.Saw("Port ttyUSB1 closed"));
    // Its device gone under it: the line says so.
    other.HangUp();
    // Waits until the controller sees its device gone, so the close line carries that reason.
    ASSERT_TRUE(RunUntil([&] { return owner.Ports.front()->DeviceGone(); }));
    owner.RemovePort(L"ttyUSB1");
    EXPECT_TRUE(log.Saw("Port ttyUSB1 closed (its device has gone)"));
}
