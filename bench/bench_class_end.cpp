// A spinning class ends: 36 bikes send their results within one second.
// Each goes through the real spool as the engine hands it over: a port
// thread's judgement of the frame (AcknowledgedBeforeOrRemember) and its
// KeepAcknowledged, the upload kept over the frame's record, and about a
// tenth of a second later the server's taking of it (NoteTaken) and the
// record's removal (Drop). Measured: from the frame's hand-over to its
// record renamed into place after its sync (seen through inotify), and the
// process's CPU time per result over the class.
//
// The argument is what the folder remembers when the class ends: 0 nothing;
// 1 both memories at their bounds (10,000 visit activities taken in the
// last month, 10,000 identities acknowledged in the last day), written on
// disk before the spool starts. Targets: median <= 10 ms and max <= 50 ms at
// the bounds, and CPU per result within twice that of empty memories; the
// label says whether this run met them.
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/QuietBenchmarks.h"
#include "bench/RecordEvents.h"
#include "bench/SeededMemories.h"
#include "engine/kept_results/ResultSpool.h"
#include "platform/messages/Messages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int BIKES = 36;
constexpr auto CLASS_END = 1000ms;           // all bikes within it
constexpr auto SERVER_TAKES = 100ms;         // from a result's hand-over to the server's answer
constexpr double TARGET_MEDIAN_MS = 10.0;
constexpr double TARGET_MAX_MS = 50.0;
const std::string FRAME = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";

// The first rename into place of each record, and when.
class RenameWatch {
public:
    explicit RenameWatch(const fs::path& folder) : events_(folder) {}
    bool RenamedAt(const std::string& name, Clock::time_point& at) const {
        for (const RecordEvents::Event& event : events_.Events()) {
            if (event.Renamed && event.Name == name) {
                at = event.At;
                return true;
            }
        }
        return false;
    }
    std::size_t Removed() const {
        std::size_t removed = 0;
        for (const RecordEvents::Event& event : events_.Events()) {
            removed += event.Renamed ? 0 : 1;
        }
        return removed;
    }

private:
    RecordEvents events_;
};

std::chrono::nanoseconds ProcessCpu() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double EmptyCpuPerResultMs = 0;

void BM_ClassEndToDisk(benchmark::State& state) {
    const bool atBounds = state.range(0) != 0;
    const fs::path root = fs::temp_directory_path() / ("kelvo-bench-class-" + std::to_string(::getpid()));
    std::vector<double> samples;
    std::vector<double> cpuPerResult;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        const fs::path folder = root / kKeptResultsFolderName;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (atBounds) {
            SeedMemories(folder);
        }
        auto spool = std::make_unique<ResultSpool>(KeptResultsPlace(folder), [](std::vector<UploadStep>) {});
        {
            UploadStep probe;
            probe.Machine = "0101";
            probe.Port = "probe";
            probe.ResultFrame = FRAME;
            spool->AcknowledgedBeforeOrRemember(probe);  // the start's read of the folder done
        }
        RenameWatch watch(folder);
        state.ResumeTiming();

        struct Bike {
            UploadStep Step;
            Clock::time_point HandedOver;
        };
        std::vector<Bike> bikes(BIKES);
        const auto start = Clock::now();
        const auto cpuBefore = ProcessCpu();
        int handed = 0;
        int taken = 0;
        while (taken < BIKES) {
            const auto now = Clock::now();
            if (handed < BIKES && now >= start + CLASS_END * handed / BIKES) {
                Bike& bike = bikes[handed];
                UploadStep& step = bike.Step;
                step.What = "bike " + std::to_string(handed);
                step.Machine = "0101";
                step.Port = "ttyUSB" + std::to_string(handed);
                step.AcknowledgedAtMs = WallClockMs();
                step.Order = NextUploadOrder();
                step.ResultFrame = FRAME + std::to_string(round);  // a new ride each class
                step.FrameProtocol = 2;
                bike.HandedOver = Clock::now();
                if (!spool->AcknowledgedBeforeOrRemember(step)) {
                    step.RecordName = spool->KeepAcknowledged(step);
                }
                step.ResultFrame.clear();
                step.ActivityPath = std::to_string(700000 + round * BIKES + handed) + "/";
                step.ActivityBody = R"({"status":"F","distance":12.4})";
                spool->Keep(step);
                ++handed;
                continue;
            }
            if (taken < handed && now >= bikes[taken].HandedOver + SERVER_TAKES) {
                spool->NoteTaken(bikes[taken].Step);
                spool->Drop(bikes[taken].Step);
                ++taken;
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
        const auto deadline = Clock::now() + 10s;
        while (watch.Removed() < BIKES && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const auto cpuUsed = ProcessCpu() - cpuBefore;
        state.PauseTiming();
        bool kept = watch.Removed() >= BIKES;
        for (const Bike& bike : bikes) {
            Clock::time_point at;
            if (bike.Step.RecordName.empty() || !watch.RenamedAt(bike.Step.RecordName, at)) {
                kept = false;
                break;
            }
            samples.push_back(std::chrono::duration<double, std::milli>(at - bike.HandedOver).count());
        }
        cpuPerResult.push_back(std::chrono::duration<double, std::milli>(cpuUsed).count() / BIKES);
        spool.reset();
        fs::remove_all(root);
        ++round;
        state.ResumeTiming();
        if (!kept) {
            state.SkipWithError("a result was not kept");
            break;
        }
    }
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    std::sort(cpuPerResult.begin(), cpuPerResult.end());
    const double median = samples[samples.size() / 2];
    const double most = samples.back();
    const double cpu = cpuPerResult[cpuPerResult.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = most;
    state.counters["cpu_ms_per_result"] = cpu;
    if (!atBounds) {
        EmptyCpuPerResultMs = cpu;
        state.SetLabel("empty memories");
        return;
    }
    const bool cpuMet = EmptyCpuPerResultMs > 0 && cpu <= 2 * EmptyCpuPerResultMs;
    if (EmptyCpuPerResultMs > 0) {
        state.counters["cpu_vs_empty"] = cpu / EmptyCpuPerResultMs;
    }
    state.SetLabel(std::string("memories at their bounds; median <= 10 ms, max <= 50 ms: ") +
                   (median <= TARGET_MEDIAN_MS && most <= TARGET_MAX_MS ? "met" : "MISSED") +
                   "; cpu <= 2x empty: " + (EmptyCpuPerResultMs > 0 ? (cpuMet ? "met" : "MISSED") : "not compared"));
}
BENCHMARK(BM_ClassEndToDisk)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return RunQuietBenchmarks(argc, argv);
}
