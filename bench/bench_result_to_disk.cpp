// From a result's acknowledgement on the machine's line to its record's sync
// in "Kept results": the span in which a power cut loses a result the
// machine has forgotten. The machine sends its result on a pseudo-terminal,
// the port thread acknowledges it and hands the frame to the spool at once
// (the link factory's KeepAcknowledged, as the engine's does); the spool's
// thread writes the frame's record under a temporary name, syncs it and
// renames it into place: the first rename, seen through inotify, is the end
// measured. The port controller then hands the result to the machine's
// link on the main thread, which keeps its upload over that record (the
// second rename, waited for before the next round). Each round the machine
// sends another result (another average pulse): a copy of an earlier one
// would be acknowledged again and kept nowhere.
//
// The argument is what the main thread does when the result comes: 0 waits
// idle in its event loop; 1 reads a server answer of 8 MiB (the answer
// bound), as when a large member list or machines list arrives. The target
// is a bounded short time whatever the main thread does; target_ms says it,
// and the label whether this run met it.
#include <unistd.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/QuietBenchmarks.h"
#include "bench/RecordEvents.h"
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

// The link stands in for the server link's decoding (a member's result
// body), which is small beside the hand-over: it keeps the result at once.
class KeepingLink : public MachineLink {
public:
    explicit KeepingLink(ResultSpool& spool) : spool_(spool) {}
    void LoginByCard(const std::string&, const MachineFrame&, const std::string&, std::string&) override {}
    bool UploadResult(const MachineFrame& frame) override {
        UploadStep step;
        step.What = "bench result";
        step.ActivityPath = "7001/";
        step.ActivityBody = R"({"frame":")" + frame.text.substr(0, frame.text.size() - 1) + R"("})";
        step.Machine = "0101";
        step.Port = "ttyUSB0";
        step.AcknowledgedAtMs = frame.acknowledged_at_ms;
        step.Order = frame.order;
        step.RecordName = frame.kept_record;  // written over the frame's record
        spool_.Keep(step);
        return true;
    }
    std::string PopMachineReply() override { return {}; }
    LPARAM LinkIdNumber() const override { return 0x0101; }
    void SetOwnerWindow(WindowHandle) override {}
    bool HasWorkPending() const override { return false; }

private:
    ResultSpool& spool_;
};

// The engine's factory, for its KeepAcknowledged; its links keep at once.
class KeepingLinks : public CommunicationLinkFactory {
public:
    explicit KeepingLinks(ResultSpool& spool) : CommunicationLinkFactory(&spool), spool_(spool) {}
    std::unique_ptr<MachineLink> MakeLink(const std::wstring&, const std::string&, WindowHandle) override {
        return std::make_unique<KeepingLink>(spool_);
    }

private:
    ResultSpool& spool_;
};

// The records renamed into place in the folder, and when.
class RecordWatch {
public:
    explicit RecordWatch(const fs::path& folder) : events_(folder) {}
    std::size_t Count() const { return Renames().size(); }
    Clock::time_point At(std::size_t index) const { return Renames().at(index); }

private:
    std::vector<Clock::time_point> Renames() const {
        std::vector<Clock::time_point> times;
        for (const RecordEvents::Event& event : events_.Events()) {
            if (event.Renamed) {
                times.push_back(event.At);
            }
        }
        return times;
    }

    RecordEvents events_;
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

void BM_AcknowledgementToRecordSync(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    TempSettingsFolder settings;
    settings.Write({});
    FakeDeviceTree tree;
    tree.UseAsSystemTree();
    PseudoTerminal machine;
    tree.Plug(FakeAdapter::Ftdi("ttyUSB0"), machine.SlavePath());
    const fs::path folder = settings.Root() / kKeptResultsFolderName;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ResultSpool spool(folder, [](std::vector<UploadStep>) {});
    RecordWatch watch(folder);
    KeepingLinks links(spool);
    auto controller = std::make_unique<SerialCommCtrl>("ttyUSB0", links);
    machine.ReceiveLine(DEADLINE);  // the identification request
    machine.Send(machine::kIdentificationReply2);
    // A login makes the machine's link, which its results go to.
    machine.Send(machine::kAnnaProtocol2.Login);
    ProcessMessagesUntil([] { return false; }, 300ms);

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

    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        // A result of its own each round: the machine's copy of an earlier
        // one is acknowledged again and kept nowhere.
        const std::string frame = machine::WithAveragePulse(machine::kAnnaProtocol2.Result, 60 + round++);
        const std::size_t before = watch.Count();
        std::atomic<bool> acknowledged{false};
        Clock::time_point ackAt;
        std::thread ackReader([&] {
            const std::string line = machine.ReceiveLine(DEADLINE);
            ackAt = Clock::now();
            acknowledged = line.rfind("$01A2", 0) == 0;
        });
        // The machine sends while the main thread is in the answer (it
        // starts on the next turn of the loop and takes far longer).
        std::thread sender([&] {
            if (busy) {
                std::this_thread::sleep_for(20ms);
            }
            machine.Send(frame);
        });
        if (busy) {
            PostMessage(reader, WM_READ_ANSWER, 0, 0);
        }
        // The frame's record, then the upload written over it.
        const bool synced = ProcessMessagesUntil([&] { return watch.Count() >= before + 2; }, DEADLINE);
        ackReader.join();
        sender.join();
        if (!synced || !acknowledged) {
            state.SkipWithError(!acknowledged ? "the result was not acknowledged" : "the result was not kept");
            break;
        }
        const double seconds = std::chrono::duration<double>(watch.At(before) - ackAt).count();
        samples.push_back(seconds * 1000);
        state.SetIterationTime(std::max(seconds, 0.0));
        ProcessMessagesUntil([] { return false; }, 50ms);
    }
    controller.reset();
    DeallocateHWnd(reader);
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
    state.counters["answer_read_ms"] = readMs;
    state.counters["target_ms"] = TARGET_MS;
    state.SetLabel(std::string(busy ? "main thread reading 8 MiB" : "main thread idle") +
                   (samples.back() <= TARGET_MS ? "; max <= target: met" : "; max <= target: MISSED"));
}
BENCHMARK(BM_AcknowledgementToRecordSync)->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return RunQuietBenchmarks(argc, argv);
}
