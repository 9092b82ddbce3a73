// From a result's acknowledgement on the machine's line to its record's sync
// in "Kept results": the span in which a power cut loses a result the
// machine has forgotten. Each machine sends its result on a pseudo-terminal,
// its port thread acknowledges it and hands the frame to the spool at once
// (the link factory's KeepAcknowledged, as the engine's does); the spool's
// thread writes the frame's record under a temporary name, syncs it and
// renames it into place: that rename, seen through inotify, is the end
// measured. The port controller then hands the result to the machine's
// link on the main thread, which keeps its upload over that record (waited
// for before the next round). Each round a machine
// sends another result (another average pulse): a copy of an earlier one
// would be acknowledged again and kept nowhere. From the second round on,
// the server takes the results of the round before as the machines end
// (their taken entries and removals, with the new results' identities, are
// what the spool writes while the machines' records come), as at a class's
// end the answers for earlier results come while machines end.
//
// The cases (a table below): what the main thread does when the results
// come (busy 0 waits idle in its event loop; 1 reads a server answer of
// 8 MiB, the answer bound, as when a large member list or machines list
// arrives), how many machines end at once (1; or 4, 20, 40 on lines of their
// own within a millisecond or so, as at a class's end), and what the
// folder's memories hold when the spool starts (memories 0 nothing; 1 both
// at their bounds, SeededMemories.h). median_ms and max_ms are over every
// result; for a burst, first_* is the result first on disk in its round and
// later_* the others, which wait for the spool's work on the ones before
// them. The target is a bounded short time whatever the main thread does;
// target_ms says it, and the label whether this run met it.
//
// The folder is in the temporary folder ($TMPDIR): run it on the disk the
// gym's PC keeps its results on, not on a tmpfs, whose syncs cost nothing.
#include <unistd.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/QuietBenchmarks.h"
#include "bench/RecordEvents.h"
#include "bench/SeededMemories.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/readers/Personparser.h"
#include "engine/server/Ccommunicationctrl.h"
#include "platform/json/Json.h"
#include "platform/messages/Messages.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto DEADLINE = 30s;
constexpr std::size_t ANSWER_BYTES = 8 * 1024 * 1024;
constexpr double TARGET_MS = 100.0;
constexpr unsigned WM_READ_ANSWER = WM_APP + 900;

// The uploads kept, by port (main thread).
using Uploads = std::map<std::string, UploadStep>;

// The link stands in for the server link's decoding (a member's result
// body), which is small beside the hand-over: it keeps the result at once.
class KeepingLink : public MachineLink {
public:
    KeepingLink(ResultSpool& spool, std::string port, Uploads& uploads)
        : spool_(spool), port_(std::move(port)), uploads_(uploads) {}
    void LoginByCard(const std::string&, const MachineFrame&, const std::string&, std::string&) override {}
    bool UploadResult(const MachineFrame& frame) override {
        UploadStep step;
        step.What = "bench result";
        step.ActivityPath = std::to_string(frame.order) + "/";  // a visit activity of its own
        step.ActivityBody = R"({"frame":")" + frame.text.substr(0, frame.text.size() - 1) + R"("})";
        step.Machine = "0101";
        step.Port = port_;
        step.AcknowledgedAtMs = frame.acknowledged_at_ms;
        step.Order = frame.order;
        step.RecordName = frame.kept_record;  // written over the frame's record
        spool_.Keep(step);
        uploads_[port_] = step;
        return true;
    }
    std::string PopMachineReply() override { return {}; }
    LPARAM LinkIdNumber() const override { return 0x0101; }
    void SetOwnerWindow(WindowHandle) override {}
    bool HasWorkPending() const override { return false; }

private:
    ResultSpool& spool_;
    const std::string port_;
    Uploads& uploads_;
};

// The engine's factory, for its KeepAcknowledged; its links keep at once.
// It notes the record each port's frame was kept as.
class KeepingLinks : public CommunicationLinkFactory {
public:
    explicit KeepingLinks(ResultSpool& spool) : CommunicationLinkFactory(&spool), spool_(spool) {}
    std::unique_ptr<MachineLink> MakeLink(const std::wstring&, const std::string& port, WindowHandle) override {
        return std::make_unique<KeepingLink>(spool_, port, uploads_);
    }
    bool KeepAcknowledged(MachineFrame& frame, const PortIdentity& port) override {
        const bool kept = CommunicationLinkFactory::KeepAcknowledged(frame, port);
        std::scoped_lock lock(mutex_);
        records_[port.Name] = frame.kept_record;
        return kept;
    }
    // The records kept since the last call, by port.
    std::map<std::string, std::string> TakeRecords() {
        std::scoped_lock lock(mutex_);
        return std::exchange(records_, {});
    }
    // Main thread: the upload kept over each port's last record.
    const Uploads& KeptUploads() const { return uploads_; }

private:
    ResultSpool& spool_;
    Uploads uploads_;
    std::mutex mutex_;
    std::map<std::string, std::string> records_;
};

// A member list of 8 MiB, as a server may send it.
std::string LargeAnswer() {
    const std::string member =
        R"({"id":77,"first_name":"Anna","last_name":"Berg","cardrfid":"a1b2c3d4","shortcardrfid":"a1b2c3d4"})";
    std::string text = "[";
    while (text.size() + member.size() + 2 <= ANSWER_BYTES) {
        if (text.size() > 1) text += ',';
        text += member;
    }
    return text + "]";
}

// A result measured: when its record was in place, and how long after its
// acknowledgement.
struct Span {
    Clock::time_point OnDisk;
    double Ms = 0;
};

// Machines on lines of their own (ttyUSB0, ...), each logged in, so that
// their results go to links of their own, all kept in one spool.
class Machines {
public:
    // `fullMemories`: the folder's memories at their bounds before the spool
    // starts.
    Machines(std::size_t count, bool fullMemories) {
        settings_.Write({});
        tree_.UseAsSystemTree();
        const fs::path folder = settings_.Root() / kKeptResultsFolderName;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (fullMemories) {
            SeedMemories(folder);
        }
        spool_ = std::make_unique<ResultSpool>(folder, [](std::vector<UploadStep>) {});
        events_ = std::make_unique<RecordEvents>(folder);
        links_ = std::make_unique<KeepingLinks>(*spool_);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string port = "ttyUSB" + std::to_string(i);
            lines_.push_back(std::make_unique<PseudoTerminal>());
            tree_.Plug(FakeAdapter::Ftdi(port), lines_.back()->SlavePath());
            ports_.push_back(port);
            controllers_.push_back(std::make_unique<SerialCommCtrl>(port, *links_));
        }
        for (const auto& line : lines_) {
            line->ReceiveLine(DEADLINE);  // the identification request
            line->Send(machine::kIdentificationReply2);
            // A login makes the machine's link, which its results go to.
            line->Send(machine::kAnnaProtocol2.Login);
        }
        ProcessMessagesUntil([] { return false; }, 300ms);
    }
    ~Machines() { controllers_.clear(); }
    Machines(const Machines&) = delete;
    Machines& operator=(const Machines&) = delete;

    // Every machine sends a result of its own at once, `after` from now;
    // each result's span, in the order they reached the disk. None (with
    // `why`) when one was not acknowledged or not kept.
    std::optional<std::vector<Span>> Round(int round, std::chrono::milliseconds after, std::string& why) {
        const std::string frame = machine::WithAveragePulse(machine::kAnnaProtocol2.Result, 60 + round);
        const std::size_t count = lines_.size();
        std::vector<Clock::time_point> ackAt(count);
        std::vector<char> acknowledged(count, 0);
        std::latch ready(static_cast<std::ptrdiff_t>(count));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                const std::string line = lines_[i]->ReceiveLine(DEADLINE);
                ackAt[i] = Clock::now();
                acknowledged[i] = line.rfind("$01A2", 0) == 0;
            });
            // The machines end within a millisecond: all wait for the last
            // to be ready, then send.
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                std::this_thread::sleep_for(after);
                lines_[i]->Send(frame);
            });
        }
        // The server takes the round before's results as the machines end:
        // the spool writes their taken entries and removes their records
        // while this round's results come.
        for (const auto& [port, upload] : links_->KeptUploads()) {
            spool_->NoteTaken(upload);
            spool_->Drop(upload);
        }
        // Each frame's record on disk, and the upload written over it (the
        // spool writes them once when both wait for one turn).
        std::map<std::string, std::string> records;
        const auto renames = [&](const std::string& name) {
            std::vector<Clock::time_point> times;
            for (const RecordEvents::Event& event : events_->Events()) {
                if (event.Renamed && event.Name == name) {
                    times.push_back(event.At);
                }
            }
            return times;
        };
        const bool kept = ProcessMessagesUntil(
            [&] {
                for (auto& [port, name] : links_->TakeRecords()) {
                    records[port] = name;
                }
                return records.size() == count && std::all_of(records.begin(), records.end(), [&](const auto& item) {
                           const auto upload = links_->KeptUploads().find(item.first);
                           return !item.second.empty() && !renames(item.second).empty() &&
                                  upload != links_->KeptUploads().end() && upload->second.RecordName == item.second &&
                                  spool_->Written(upload->second);
                       });
            },
            DEADLINE);
        for (std::thread& thread : threads) {
            thread.join();
        }
        if (std::count(acknowledged.begin(), acknowledged.end(), 1) != static_cast<std::ptrdiff_t>(count)) {
            why = "a result was not acknowledged";
            return std::nullopt;
        }
        if (!kept) {
            why = "a result was not kept";
            return std::nullopt;
        }
        std::vector<Span> spans;
        for (std::size_t i = 0; i < count; ++i) {
            const Clock::time_point onDisk = renames(records[ports_[i]]).front();
            spans.push_back({onDisk, std::chrono::duration<double, std::milli>(onDisk - ackAt[i]).count()});
        }
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.OnDisk < b.OnDisk; });
        ProcessMessagesUntil([] { return false; }, 50ms);
        return spans;
    }

private:
    TempSettingsFolder settings_;
    FakeDeviceTree tree_;
    std::unique_ptr<ResultSpool> spool_;
    std::unique_ptr<RecordEvents> events_;
    std::unique_ptr<KeepingLinks> links_;
    std::vector<std::unique_ptr<PseudoTerminal>> lines_;
    std::vector<std::string> ports_;
    std::vector<std::unique_ptr<SerialCommCtrl>> controllers_;
};

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_AcknowledgementToRecordSync(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const auto count = static_cast<std::size_t>(state.range(1));
    const bool fullMemories = state.range(2) != 0;
    Machines machines(count, fullMemories);

    const std::string answer = LargeAnswer();
    double readMs = 0;
    const WindowHandle reader = AllocateHWnd([&](const WindowMessage& message) {
        if (message.Msg != WM_READ_ANSWER) {
            return;
        }
        const auto start = Clock::now();
        const std::optional<JsonNode> root = TryParseJson(answer);
        benchmark::DoNotOptimize(root);
        readMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });

    std::vector<double> first;
    std::vector<double> later;
    int round = 0;
    for (auto _ : state) {
        // The machines send while the main thread is in the answer (it
        // starts on the next turn of the loop and takes far longer).
        if (busy) {
            PostMessage(reader, WM_READ_ANSWER, 0, 0);
        }
        std::string why;
        const std::optional<std::vector<Span>> spans = machines.Round(round++, busy ? 20ms : 0ms, why);
        if (!spans) {
            state.SkipWithError(why.c_str());
            break;
        }
        first.push_back(spans->front().Ms);
        for (std::size_t i = 1; i < spans->size(); ++i) {
            later.push_back((*spans)[i].Ms);
        }
        state.SetIterationTime(std::max(spans->back().Ms / 1000, 0.0));
    }
    DeallocateHWnd(reader);
    if (first.empty()) {
        return;
    }
    std::vector<double> all = first;
    all.insert(all.end(), later.begin(), later.end());
    const double worst = *std::max_element(all.begin(), all.end());
    state.counters["median_ms"] = Median(all);
    state.counters["max_ms"] = worst;
    if (!later.empty()) {
        state.counters["first_median_ms"] = Median(first);
        state.counters["later_median_ms"] = Median(later);
        state.counters["later_max_ms"] = *std::max_element(later.begin(), later.end());
    }
    if (busy) {
        state.counters["answer_read_ms"] = readMs;
    }
    state.counters["target_ms"] = TARGET_MS;
    state.SetLabel(std::string(busy ? "main thread reading 8 MiB" : "main thread idle") +
                   (count > 1 ? ", " + std::to_string(count) + " machines at once" : std::string()) +
                   (fullMemories ? ", memories full" : ", memories empty") +
                   (worst <= TARGET_MS ? "; max <= target: met" : "; max <= target: MISSED"));
}

// Rounds a case runs: more for four machines, whose three later results a
// round are few samples.
struct Case {
    int Busy;
    int Machines;
    int FullMemories;
    int Rounds;
};
constexpr Case kCases[] = {
    {0, 1, 0, 10}, {1, 1, 0, 10}, {0, 1, 1, 10},   // one result
    {0, 4, 0, 20}, {0, 4, 1, 20},                  // four machines at once
    {0, 20, 0, 10}, {0, 20, 1, 10},                // a class's end
    {0, 40, 0, 10}, {0, 40, 1, 10},
};

[[maybe_unused]] const bool kRegistered = [] {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark("BM_AcknowledgementToRecordSync", BM_AcknowledgementToRecordSync)
            ->ArgNames({"busy", "machines", "memories"})
            ->Args({c.Busy, c.Machines, c.FullMemories})
            ->Iterations(c.Rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return RunQuietBenchmarks(argc, argv);
}
