// Costs of the machine line: the CPU an idle engine with eight open ports
// spends over 10 s, the time from a login frame's CR on the line to the port
// controller's call into the machine's server link, and the time from a
// reply handed to the controller to the reply's CR on the line. Real
// pseudo-terminals stand in for the serial lines; a scripted link stands in
// for the server.
//
// A pseudo-terminal passes bytes at once, so the latencies measured are the
// program's own time. Beside each one, wire_ms gives the time the same frame
// takes on a serial line at the port's speed (8 data bits, one stop bit,
// 38400 baud by default): our own share should stay far below it. Each
// benchmark shows its target and whether this run met it.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/QuietBenchmarks.h"
#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PORT_COUNT = 8;
constexpr auto IDLE_SPAN = 10s;
constexpr auto DEADLINE = 20s;

// Targets. Latencies: own time below 1 ms at any hand-over moment. Idle CPU of
// eight ports over 10 s: at least ten times below the 49 ms the port threads
// took when they woke for every read time-out.
constexpr double OWN_TIME_TARGET_MS = 1.0;
constexpr double IDLE_CPU_BEFORE_MS = 49.0;
constexpr double IDLE_CPU_TARGET_MS = IDLE_CPU_BEFORE_MS / 10;

// Time of `bytes` characters on the wire at the bench ports' settings: a
// start bit, the data bits and the stop bits each (no parity).
double WireMs(std::size_t bytes) {
    const int bitsPerCharacter = 1 + kDefaultDataBits + (kDefaultStopBits == 1 ? 1 : 2);
    return 1000.0 * static_cast<double>(bytes) * bitsPerCharacter / kDefaultBaud;
}

void ShowTarget(benchmark::State& state, bool met, const std::string& target) {
    state.SetLabel(target + (met ? ": met" : ": MISSED"));
}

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
        settings.Write({});  // the defaults: no ping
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

    // A settings folder of its own.
    TempSettingsFolder settings;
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
        state.counters["target_cpu_ms"] = IDLE_CPU_TARGET_MS;
        char target[64];
        std::snprintf(target, sizeof target, "cpu_ms <= %.1f (10x below %.0f)", IDLE_CPU_TARGET_MS,
                      IDLE_CPU_BEFORE_MS);
        ShowTarget(state, cpu * 1000 <= IDLE_CPU_TARGET_MS, target);
    }
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The iterations' times, in milliseconds.
struct Spread {
    std::vector<double> samples;
    void Add(double seconds) { samples.push_back(seconds * 1000); }
    // Mean, median and extremes beside the wire time of the frame measured.
    // The target is judged on the median: the mean and the maximum also carry
    // what a loaded machine's scheduler adds before it runs the port thread
    // (which runs at the lowest priority) or the bench's reader.
    void Report(benchmark::State& state, std::size_t frameBytes) const {
        if (samples.empty()) {
            return;
        }
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double sample : sorted) {
            sum += sample;
        }
        const double mean = sum / static_cast<double>(sorted.size());
        const double median = sorted[sorted.size() / 2];
        state.counters["mean_ms"] = mean;
        state.counters["median_ms"] = median;
        state.counters["min_ms"] = sorted.front();
        state.counters["max_ms"] = sorted.back();
        state.counters["wire_ms"] = WireMs(frameBytes);
        ShowTarget(state, median < OWN_TIME_TARGET_MS, "own time (median) < 1 ms");
    }
};

// From the CR of a login frame on the line to the controller's call into the
// machine's link (each frame carries another card, so none is a repeat).
// The argument is the pause before each frame: 0 sends it the instant the
// port thread has handled the one before, the others while it waits idle
// (102 ms was the old read time-out).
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
    spread.Report(state, LoginFrame(card).size());
}
BENCHMARK(BM_LoginFrameToLinkCall)
    ->Arg(0)
    ->Arg(60)
    ->Arg(150)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// From a reply handed to the controller (the link's WM_COMM_RESULT) to the
// reply's CR on the line. The argument is the pause before the hand-over:
// 0 right after the port thread wrote the reply before, the others while it
// waits for a line (60 ms: in the middle of what was the 102 ms read wait).
const std::string REPLY = "$01P204D3C2B1A004B00M07Hi Anna00\r";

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
        // The machine listens from before the pause, so that starting its
        // reader is not counted.
        std::atomic<bool> arrived{false};
        Clock::time_point at;
        std::thread reader([&] {
            const std::string line = machine.ReceiveLine(DEADLINE);
            at = Clock::now();
            arrived = !line.empty() && line.back() == '\r';
        });
        std::this_thread::sleep_for(gap);
        state.ResumeTiming();
        link->Replies.push_back(REPLY);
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
    spread.Report(state, REPLY.size());
}
BENCHMARK(BM_ReplyHandOverToLine)
    ->Arg(0)
    ->Arg(1)
    ->Arg(30)
    ->Arg(60)
    ->Arg(101)
    ->Arg(150)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return RunQuietBenchmarks(argc, argv);
}
