// Costs of the machine line: the CPU an idle engine with eight open ports
// spends over 10 s, the time from a login frame's CR on the line to the port
// controller's call into the machine's server link, and the time from a
// reply handed to the controller to the reply's CR on the line. Real
// pseudo-terminals stand in for the serial lines; a scripted link stands in
// for the server.
#include <sys/resource.h>
#include <sys/time.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PORT_COUNT = 8;
constexpr auto IDLE_SPAN = 10s;
constexpr auto DEADLINE = 20s;

// A settings folder of its own, with the defaults (no ping).
class BenchSettings {
public:
    BenchSettings() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            const auto file = root_ / kSettingsCompanyFolder / kSettingsProductFolder / kSettingsFileName;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "[Settings]\n";
            setenv("KELVO_COMMON_DOCUMENTS", root_.c_str(), 1);
        }
    }
    ~BenchSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::filesystem::path root_;
};

// A server link that records when it is called and hands out queued replies.
struct LinkRecord {
    std::wstring Id;
    WindowHandle Owner = NullWindow;
    std::deque<std::string> Replies;
    std::atomic<int> Logins{0};
    Clock::time_point LastLogin;
};

class BenchLink : public MachineLink {
public:
    explicit BenchLink(std::shared_ptr<LinkRecord> record) : record_(std::move(record)) {}
    void LoginByCard(const std::string&, const MachineFrame&, const std::string&, std::string&) override {
        record_->LastLogin = Clock::now();
        ++record_->Logins;
    }
    bool UploadResult(const MachineFrame&) override { return true; }
    std::string PopMachineReply() override {
        if (record_->Replies.empty()) {
            return {};
        }
        std::string reply = record_->Replies.front();
        record_->Replies.pop_front();
        return reply;
    }
    LPARAM LinkIdNumber() const override { return static_cast<LPARAM>(std::wcstol(record_->Id.c_str(), nullptr, 16)); }
    void SetOwnerWindow(WindowHandle window) override { record_->Owner = window; }
    bool HasWorkPending() const override { return !record_->Replies.empty(); }

private:
    std::shared_ptr<LinkRecord> record_;
};

class BenchLinks : public MachineLinkFactory {
public:
    std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string&, WindowHandle owner) override {
        auto record = std::make_shared<LinkRecord>();
        record->Id = id;
        record->Owner = owner;
        made.push_back(record);
        return std::make_unique<BenchLink>(record);
    }
    std::shared_ptr<LinkRecord> Find(const std::wstring& id) const {
        for (const auto& record : made) {
            if (record->Id == id) {
                return record;
            }
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<LinkRecord>> made;
};

// One engine: the device tree, the lines and a controller per port.
struct Engine {
    explicit Engine(int ports) {
        tree.UseAsSystemTree();
        for (int i = 0; i < ports; ++i) {
            lines.push_back(std::make_unique<PseudoTerminal>());
            const std::string name = "ttyUSB" + std::to_string(i);
            tree.Plug(FakeAdapter::Ftdi(name), lines.back()->SlavePath());
        }
        for (int i = 0; i < ports; ++i) {
            controllers.push_back(std::make_unique<SerialCommCtrl>("ttyUSB" + std::to_string(i), links));
        }
        // Each line takes its identification request.
        for (auto& line : lines) {
            line->ReceiveLine(DEADLINE);
        }
    }
    ~Engine() { controllers.clear(); }

    BenchSettings settings;
    FakeDeviceTree tree;
    std::vector<std::unique_ptr<PseudoTerminal>> lines;
    BenchLinks links;
    std::vector<std::unique_ptr<SerialCommCtrl>> controllers;
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string LoginFrame(unsigned card) {
    char frame[32];
    std::snprintf(frame, sizeof frame, "$01L20%08X1F0000\r", card);
    return frame;
}

// CPU time of the whole process while eight ports sit idle for 10 s; the main
// thread sleeps, as the program's event loop would.
void BM_IdleEngineCpu(benchmark::State& state) {
    Engine engine(PORT_COUNT);
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(IDLE_SPAN);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ProcessCpuSeconds() - before;
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = cpu * 1000;
        state.counters["cpu_ms_per_port"] = cpu * 1000 / PORT_COUNT;
        state.counters["cpu_percent"] = 100 * cpu / wall;
    }
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Shortest and longest of the iterations' times, in milliseconds.
struct Spread {
    double min = 1e9;
    double max = 0;
    void Add(double seconds) {
        min = std::min(min, seconds * 1000);
        max = std::max(max, seconds * 1000);
    }
    void Report(benchmark::State& state) const {
        state.counters["min_ms"] = min;
        state.counters["max_ms"] = max;
    }
};

// From the CR of a login frame on the line to the controller's call into the
// machine's link (each frame carries another card, so none is a repeat).
// Logins come some time apart, as members do: a frame sent the instant the
// port thread has handled the one before would meet its 20 ms of pauses
// between two reads, which the argument 0 shows.
void BM_LoginFrameToLinkCall(benchmark::State& state) {
    Engine engine(1);
    PseudoTerminal& machine = *engine.lines[0];
    unsigned card = 0x10000000;
    int logins = 0;
    Spread spread;
    const auto gap = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(gap);
        state.ResumeTiming();
        const auto sent = Clock::now();
        if (!machine.Send(LoginFrame(++card))) {
            state.SkipWithError("the line took no frame");
            break;
        }
        ++logins;
        if (!ProcessMessagesUntil(
                [&] {
                    const auto link = engine.links.Find(L"1F01");
                    return link && link->Logins.load() == logins;
                },
                DEADLINE)) {
            state.SkipWithError("the login did not reach the link");
            break;
        }
        const auto called = engine.links.Find(L"1F01")->LastLogin;
        const double seconds = std::chrono::duration<double>(called - sent).count();
        spread.Add(seconds);
        state.SetIterationTime(seconds);
    }
    spread.Report(state);
}
BENCHMARK(BM_LoginFrameToLinkCall)->Arg(60)->Arg(0)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// From a reply handed to the controller (the link's WM_COMM_RESULT) to the
// reply's CR on the line. The port thread writes on its next pass: a reply
// handed over while the thread waits for a line (argument 60: some time after
// the last pass) waits for that read to end; argument 0 hands it over right
// after a pass.
void BM_ReplyHandOverToLine(benchmark::State& state) {
    Engine engine(1);
    PseudoTerminal& machine = *engine.lines[0];
    machine.Send(LoginFrame(0x20000000));
    ProcessMessagesUntil([&] { return engine.links.Find(L"1F01") != nullptr; }, DEADLINE);
    const auto link = engine.links.Find(L"1F01");
    if (!link) {
        state.SkipWithError("no machine link");
        return;
    }
    Spread spread;
    const auto gap = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(gap);
        state.ResumeTiming();
        std::atomic<bool> arrived{false};
        Clock::time_point at;
        std::thread reader([&] {
            const std::string line = machine.ReceiveLine(DEADLINE);
            at = Clock::now();
            arrived = !line.empty() && line.back() == '\r';
        });
        link->Replies.push_back("$01P204D3C2B1A004B00M07Hi Anna00\r");
        const auto handed = Clock::now();
        PostMessage(link->Owner, WM_COMM_RESULT, COMM_REPLY_QUEUED, 0x1F01);  // the id 1F01 read as hex
        ProcessMessagesUntil([&] { return arrived.load(); }, DEADLINE);
        reader.join();
        if (!arrived) {
            state.SkipWithError("the reply did not reach the line");
            break;
        }
        const double seconds = std::chrono::duration<double>(at - handed).count();
        spread.Add(seconds);
        state.SetIterationTime(seconds);
    }
    spread.Report(state);
}
BENCHMARK(BM_ReplyHandOverToLine)->Arg(60)->Arg(0)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Warnings of the engine would only garble the table.
    SetLogSink([](LogLevel, std::string_view) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
