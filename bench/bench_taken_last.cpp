// Cost of the taken-last memory at its bound (10,000 visit activities): its
// snapshot's text written and read (at a compaction, at a start), and one
// result taken (the folder's turn, the entry appended to the journal and
// synced, with the compactions past the journal's hard bound that fall on
// it) in a temporary folder. Encoding and decoding grow with the number of
// entries, not its square: the s_per_entry counter stays about the same
// across the sizes; a result taken costs about the same at either size.
// The start's read of the memory of acknowledged results (its snapshot and
// a journal of a tenth as many lines, into the memory of the run) is linear
// too, also for a file of twice its bound.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/QuietBenchmarks.h"
#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/kept_results/KeptRecord.h"

namespace {

constexpr std::int64_t BOUND = 10000;  // ResultSpoolLimits::MaxTakenRemembered

// A fresh folder of this run under the temporary folder, open, removed at
// the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~ScratchFolder() {
        ::close(fd_);
        std::filesystem::remove_all(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    int Fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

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
    const ScratchFolder folder("kelvo-bench-taken");
    const int fd = folder.Fd();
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
    state.counters["entries"] = static_cast<double>(state.range(0));
}

// The start's read of the memory of acknowledged results, `range` entries.
void BM_LoadAcknowledged(benchmark::State& state) {
    const ScratchFolder folder("kelvo-bench-acknowledged");
    const int fd = folder.Fd();
    const std::int64_t now = WallClockMs();
    const std::string frame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
    kept::AcknowledgedState seeded;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        seeded.Identities[AcknowledgedResults::Identity("ttyUSB" + std::to_string(i % 40), "0101",
                                                        frame + std::to_string(i))] = kept::Taken{0, now - i};
    }
    std::string why;
    kept::WriteAt(fd, kept::kAcknowledgedFile, kept::EncodeAcknowledged(seeded), why);
    kept::AcknowledgedFile journal(static_cast<std::size_t>(BOUND), std::chrono::hours(24));
    for (std::int64_t i = 0; i < state.range(0) / 10; ++i) {
        journal.Remember(AcknowledgedResults::Identity("ttyUSB1", "0101", frame + "journal" + std::to_string(i)), now);
    }
    journal.Flush(fd);
    for (auto _ : state) {
        kept::AcknowledgedFile file(static_cast<std::size_t>(BOUND), std::chrono::hours(24));
        AcknowledgedResults memory;
        memory.AddAll(file.Load(fd));
        benchmark::DoNotOptimize(memory.Count());
    }
    PerEntry(state);
}

BENCHMARK(BM_EncodeTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberTaken)->Arg(BOUND / 10)->Arg(BOUND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAcknowledged)->Arg(BOUND / 10)->Arg(BOUND)->Arg(2 * BOUND)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunQuietBenchmarks(argc, argv);
}
