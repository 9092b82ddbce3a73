// Results kept on disk until the server took them (see the header): what
// the main thread calls. The disk is the spool's thread's (ResultSpoolWorker).
#include "engine/kept_results/ResultSpool.h"

#include <utility>

#include "engine/kept_results/ResultSpoolWorker.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"

namespace fs = std::filesystem;

// ------------------------------------------------------------ ResultSpool

ResultSpool::ResultSpool(KeptResultsPlace place, RecoveredHandler recovered, ResultSpoolLimits limits,
                         AcknowledgedResults::Bounds acknowledged)
    : folder_(std::move(place.Folder)),
      recovered_(std::move(recovered)),
      acknowledged_(acknowledged),
      handOver_([this] {
          HandOver::Reads reads = worker_->Progress();
          if (finished_) {
              // Nothing more is read or handed on: nothing waits for it.
              reads.DoneUpTo = ~std::uint64_t{0};
              reads.TakenOverWaiting = false;
          }
          return reads;
      }) {
    window_ = AllocateHWnd([this](const WindowMessage& message) {
        if (message.Msg == WM_SPOOL_RECOVERED) {
            OnRecovered();
        } else if (message.Msg == WM_SPOOL_WRITTEN) {
            OnWritten();
        }
    });
    worker_ = std::make_unique<Worker>(folder_, std::move(place.LeftBeside), limits, window_, acknowledged_, takenActivities_);
    worker_->Start();
}

ResultSpool::~ResultSpool() { Finish(); }

void ResultSpool::Finish() {
    if (std::exchange(finished_, true)) {
        return;
    }
    // Records taken over but not yet handed out stay on disk for the next
    // program.
    DeallocateHWnd(window_);
    window_ = NullWindow;
    worker_->Finish();
}

namespace {

// Beside the file itself: programs that reach one settings file through
// links of their own (the build links one beside each program) share their
// kept results too.
fs::path FolderBeside(const fs::path& settings) {
    std::error_code error;
    fs::path folder = WriteTarget(settings).parent_path();
    fs::path plain = fs::weakly_canonical(folder, error);
    return (error ? folder : plain) / kKeptResultsFolderName;
}

}  // namespace

fs::path ResultSpool::FolderBesideSettings() {
    EnsureSettingsFile();
    return FolderBeside(SettingsFilePath());
}

KeptResultsPlace ResultSpool::PlaceBesideSettings() {
    fs::path folder = FolderBesideSettings();
    fs::path programs = FolderBeside(ProgramFolder() / kSettingsFileName);
    if (programs == folder) {
        programs.clear();
    }
    return KeptResultsPlace(std::move(folder), std::move(programs));
}

bool ResultSpool::InUse() const { return worker_->Usable(); }

void ResultSpool::OnRecovered() {
    std::vector<UploadStep> steps = worker_->TakeRecovered();
    if (!steps.empty() && recovered_) {
        recovered_(std::move(steps));
    }
}

void ResultSpool::OnWritten() {
    worker_->WrittenSeen();
    const std::uint64_t written = worker_->WrittenUpTo();
    std::vector<WrittenWaiter> woken;
    std::erase_if(writtenWaiters_, [&](const WrittenWaiter& waiter) {
        if (waiter.Write > written) {
            return false;
        }
        woken.push_back(waiter);
        return true;
    });
    for (const WrittenWaiter& waiter : woken) {
        PostMessage(waiter.Window, waiter.Message, 0, 0);
    }
}

bool ResultSpool::Written(const UploadStep& step) const {
    return step.AwaitedWrite == 0 || finished_ || !worker_->Usable() || worker_->WrittenUpTo() >= step.AwaitedWrite;
}

void ResultSpool::WakeWhenWritten(const UploadStep& step, WindowHandle window, unsigned message) {
    if (Written(step)) {
        PostMessage(window, message, 0, 0);
        return;
    }
    for (WrittenWaiter& waiter : writtenWaiters_) {
        if (waiter.Window == window && waiter.Message == message) {
            waiter.Write = std::min(waiter.Write, step.AwaitedWrite);
            return;
        }
    }
    writtenWaiters_.push_back(WrittenWaiter{step.AwaitedWrite, window, message});
}

void ResultSpool::Keep(UploadStep& step) {
    if (!step.RecordName.empty()) {
        Update(step);
        return;
    }
    std::string why;
    step.RecordName = Queued(step, why);
    if (step.RecordName.empty() && worker_->Usable()) {
        LogWarning("Result of " + step.What + ": not kept on disk (" + why + "); it is tried in memory");
    }
}

bool ResultSpool::AcknowledgedBeforeOrRemember(const UploadStep& step, std::int64_t* firstAtMs) {
    return !acknowledged_.Remember(IdentityOf(step), step.AcknowledgedAtMs, firstAtMs);
}

std::string ResultSpool::KeepAcknowledged(UploadStep step) {
    step.Identity = IdentityOf(step);
    std::string why;
    std::string name = Queued(step, why);
    if (!name.empty()) {
        // After its record: a kill in between leaves the record, which names
        // the identity to the next start. A result not kept is not
        // remembered on disk either, so that the machine's copy after a
        // restart is taken.
        worker_->QueueAcknowledged(step.Identity, step.AcknowledgedAtMs);
    }
    return name;
}

void ResultSpool::LoginAccepted(const std::string& port, const std::string& machine) {
    const std::string prefix = AcknowledgedResults::MachinePrefix(port, machine);
    acknowledged_.ForgetMachine(prefix, WallClockMs());
    // On disk whatever this program held of the machine: another program
    // reading the folder later ends what it holds of it too.
    worker_->QueueForgetAcknowledged(prefix);
}

void ResultSpool::StopAsked() {
    handOver_.StopAsked();
    if (!finished_) {
        worker_->QueueFollow(handOver_.Following());
    }
}

void ResultSpool::StopAnswered(HandOver::Answer answer) {
    QueueRead(handOver_.StopAnswered(answer));
    UnwatchOnceOver();
}

void ResultSpool::StopRunsOn() { handOver_.StopRunsOn(); }

void ResultSpool::StopEnded() {
    QueueRead(handOver_.StopEnded());
    UnwatchOnceOver();
}

void ResultSpool::UnwatchOnceOver() {
    if (!finished_ && handOver_.Where() != HandOver::Stop::NotAsked && !handOver_.Watching()) {
        worker_->QueueUnwatch();
    }
}

void ResultSpool::QueueRead(std::uint64_t read) {
    if (read == 0 || finished_) {
        return;
    }
    // The port threads' judgements wait for it (bounded).
    acknowledged_.Reading();
    worker_->QueueReadAcknowledged(read);
}

void ResultSpool::PortOpened() {
    if (finished_ || !handOver_.CopiesReadFirst()) {
        return;
    }
    acknowledged_.Reading();
    worker_->QueueReadMemory();
}

std::string ResultSpool::Queued(UploadStep& step, std::string& why) {
    std::optional<std::string> name = worker_->Reserve(why);
    if (!name) {
        return {};
    }
    step.AwaitedWrite = worker_->QueueWrite(*name, EncodeUploadRecord(step), step.What);
    if (step.AwaitedWrite == 0) {
        worker_->QueueRemove(*name);
        why = "too many writes wait";
        return {};
    }
    return *name;
}

void ResultSpool::Update(UploadStep& step) {
    if (step.RecordName.empty()) {
        return;
    }
    step.AwaitedWrite = worker_->QueueWrite(step.RecordName, EncodeUploadRecord(step), step.What);
    if (step.AwaitedWrite == 0) {
        LogWarning("Result of " + step.What + ": its kept record is not brought up to date (too many writes wait)");
    }
}

void ResultSpool::Drop(const UploadStep& step) { Drop(step.RecordName); }

void ResultSpool::Drop(const std::string& recordName) {
    if (!recordName.empty()) {
        worker_->QueueRemove(recordName);
    }
}

void ResultSpool::NoteTaken(const UploadStep& step) {
    if (worker_->Usable()) {
        worker_->QueueTaken(VisitActivityKey(step), step.Order);
    }
}

void ResultSpool::LeftForNextStart(const UploadStep& step) {
    if (!step.RecordName.empty()) {
        worker_->QueueLeave(step.RecordName, step.What);
    }
}
