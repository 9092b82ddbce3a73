// Cost of the taken-last memory at its bound (10,000 visit activities): its
// snapshot's text written and read (at a compaction, at a start), and one
// result taken (the folder's turn, the entry appended to the journal and
// synced, with the compactions past the journal's hard bound that fall on
// it) in a temporary folder. Encoding and decoding grow with the number of
// entries, not its square: the s_per_entry counter stays about the same
// across the sizes; a result taken costs about the same at either size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/QuietBenchmarks.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/kept_results/KeptRecord.h"

namespace {

constexpr std::int64_t BOUND = 10000;  // ResultSpoolLimits::MaxTakenRemembered

kept::TakenMap Entries(std::int64_t count) {
    kept::TakenMap taken;
    const std::int64_t now = WallClockMs();
    for (std::int64_t i = 0; i < count; ++i) {
        taken["primary " + std::to_string(100000 + i) + "/"] =
            kept::Taken{static_cast<std::uint64_t>(now - i) * 1000, now - i};
    }
    return taken;
}

void PerEntry(benchmark::State& state) {
    state.counters["entries"] = static_cast<double>(state.range(0));
    // Seconds per entry (printed with its SI prefix: "1.2u" is 1.2 us).
    state.counters["s_per_entry"] = benchmark::Counter(
        static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EncodeTaken(benchmark::State& state) {
    const kept::TakenMap taken = Entries(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kept::EncodeTaken(taken));
    }
    PerEntry(state);
}

void BM_DecodeTaken(benchmark::State& state) {
    const std::string text = kept::EncodeTaken(Entries(state.range(0)));
    for (auto _ : state) {
        kept::TakenMap taken;
        benchmark::DoNotOptimize(kept::DecodeTaken(text, taken));
    }
    PerEntry(state);
}

// One result taken: remembered in a file of `range` entries already.
void BM_RememberTaken(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kelvo-bench-taken-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    kept::WriteAt(fd, kept::kTakenFile, kept::EncodeTaken(Entries(state.range(0))), why);
    kept::TakenLast takenLast(static_cast<std::size_t>(BOUND), std::chrono::hours(24));
    std::uint64_t order = static_cast<std::uint64_t>(WallClockMs()) * 1000;
    std::int64_t i = 0;
    for (auto _ : state) {
        // Each a new visit activity: the oldest entry goes, as at the bound.
        takenLast.Remember("primary " + std::to_string(900000 + i++) + "/", ++order);
        takenLast.Flush(fd);
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
    state.counters["entries"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_EncodeTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunQuietBenchmarks(argc, argv);
}
