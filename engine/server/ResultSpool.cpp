// Results kept on disk until the server took them (see the header).
#include "engine/server/ResultSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "engine/settings_model/Settings.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/thread/Thread.h"

namespace fs = std::filesystem;

namespace {

// Posted by the spool's thread when it has taken records over.
constexpr unsigned WM_SPOOL_RECOVERED = WM_APP + 602;

constexpr const char* kRecordSuffix = ".result";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kDamagedSuffix = ".damaged";

// The record's fields.
constexpr const char* kFormatKey = "kept result";
constexpr int kFormat = 1;
constexpr const char* kOrderKey = "order";
constexpr const char* kAcknowledgedKey = "acknowledged";
constexpr const char* kServerKey = "server";
constexpr const char* kWhatKey = "what";
constexpr const char* kMachineKey = "machine";
constexpr const char* kPortKey = "port";
constexpr const char* kActivityPathKey = "activity path";
constexpr const char* kActivityBodyKey = "activity body";
constexpr const char* kActivityTakenKey = "activity taken";
constexpr const char* kVisitPathKey = "visit path";
constexpr const char* kVisitBodyKey = "visit body";
constexpr const char* kPrimary = "primary";
constexpr const char* kSecondary = "second";

// The program a record file belongs to: its name up to the last '-'.
std::string OwnerOfRecord(const std::string& name) {
    const std::string stem = name.substr(0, name.size() - std::strlen(kRecordSuffix));
    const std::size_t dash = stem.rfind('-');
    return dash == std::string::npos ? std::string() : stem.substr(0, dash);
}

// This program's name in the folder: unique among programs that run at the
// same time or one after another.
std::string MakeOwnerName() {
    std::random_device random;
    std::ostringstream name;
    name << ::getpid() << "-" << std::hex << random() << random();
    return name.str();
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// ------------------------------------------------------------ record text

std::string EncodeUploadRecord(const UploadStep& step) {
    JsonNode record = JsonNode::object();
    record[kFormatKey] = kFormat;
    record[kOrderKey] = step.Order;
    record[kAcknowledgedKey] = step.AcknowledgedAtMs;
    record[kServerKey] = step.Server == LinkServer::Secondary ? kSecondary : kPrimary;
    record[kWhatKey] = step.What;
    record[kMachineKey] = step.Machine;
    record[kPortKey] = step.Port;
    record[kActivityPathKey] = step.ActivityPath;
    record[kActivityBodyKey] = step.ActivityBody;
    record[kActivityTakenKey] = step.ActivityTaken;
    if (step.VisitFollows) {
        record[kVisitPathKey] = step.VisitPath;
        record[kVisitBodyKey] = step.VisitBody;
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<UploadStep> DecodeUploadRecord(std::string_view text, std::string& why) {
    const std::optional<JsonNode> root = TryParseJson(text);
    if (!root || !root->is_object()) {
        why = "no complete record";
        return std::nullopt;
    }
    const auto text_of = [&](const char* key, std::string& into) {
        const auto found = root->find(key);
        if (found == root->end() || !found->is_string()) {
            why = std::string("no \"") + key + "\"";
            return false;
        }
        into = found->get<std::string>();
        return true;
    };
    const auto found_format = root->find(kFormatKey);
    if (found_format == root->end() || !found_format->is_number_integer() || found_format->get<int>() != kFormat) {
        why = "not a kept result of this format";
        return std::nullopt;
    }
    UploadStep step;
    std::string server;
    if (!text_of(kWhatKey, step.What) || !text_of(kMachineKey, step.Machine) || !text_of(kPortKey, step.Port) ||
        !text_of(kActivityPathKey, step.ActivityPath) || !text_of(kActivityBodyKey, step.ActivityBody) ||
        !text_of(kServerKey, server)) {
        return std::nullopt;
    }
    const auto order = root->find(kOrderKey);
    const auto acknowledged = root->find(kAcknowledgedKey);
    const auto taken = root->find(kActivityTakenKey);
    if (order == root->end() || !order->is_number_unsigned() || acknowledged == root->end() ||
        !acknowledged->is_number_integer() || taken == root->end() || !taken->is_boolean()) {
        why = "no order, acknowledgement time or activity state";
        return std::nullopt;
    }
    if (server != kPrimary && server != kSecondary) {
        why = "an unknown server \"" + server + "\"";
        return std::nullopt;
    }
    if (step.ActivityPath.empty() || step.ActivityBody.empty()) {
        why = "an empty activity path or body";
        return std::nullopt;
    }
    step.Server = server == kSecondary ? LinkServer::Secondary : LinkServer::Primary;
    step.Order = order->get<std::uint64_t>();
    step.AcknowledgedAtMs = acknowledged->get<std::int64_t>();
    step.ActivityTaken = taken->get<bool>();
    if (root->contains(kVisitPathKey) || root->contains(kVisitBodyKey)) {
        if (!text_of(kVisitPathKey, step.VisitPath) || !text_of(kVisitBodyKey, step.VisitBody)) {
            return std::nullopt;
        }
        step.VisitFollows = true;
    }
    if (step.ActivityTaken && !step.VisitFollows) {
        why = "an activity taken with no visit update left";
        return std::nullopt;
    }
    return step;
}

// ------------------------------------------------------------ the worker

class ResultSpool::Worker : public TThread {
public:
    Worker(fs::path folder, ResultSpoolLimits limits, WindowHandle notify)
        : folder_(std::move(folder)), limits_(limits), notify_(notify), owner_(MakeOwnerName()) {
        SetName("kept results");
    }
    ~Worker() override { Finish(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Writes what is queued, then ends the thread.
    void Finish() {
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        WaitFor();
    }

    bool Usable() const { return !failed_.load(); }

    // A name for a new record, and room for it; none when the spool is full
    // or not in use (`why` says which).
    std::optional<std::string> Reserve(std::string& why) {
        std::scoped_lock lock(mutex_);
        if (failed_.load()) {
            why = "the folder cannot be used";
            return std::nullopt;
        }
        if (records_ >= limits_.MaxRecords) {
            why = std::to_string(records_) + " results are kept already";
            return std::nullopt;
        }
        if (queuedWrites_ >= limits_.MaxQueuedWrites) {
            why = std::to_string(queuedWrites_) + " writes wait for the disk";
            return std::nullopt;
        }
        ++records_;
        return NextRecordName();
    }

    // False when the write cannot be queued (too many wait).
    bool QueueWrite(const std::string& name, std::string content, const std::string& what) {
        {
            std::scoped_lock lock(mutex_);
            if (queuedWrites_ >= limits_.MaxQueuedWrites) {
                return false;
            }
            ++queuedWrites_;
            ops_.push_back(Op{true, name, std::move(content), what});
        }
        changed_.notify_all();
        return true;
    }

    // Removals are never refused: a record left behind would be sent again.
    void QueueRemove(const std::string& name) {
        {
            std::scoped_lock lock(mutex_);
            if (records_ > 0) {
                --records_;
            }
            ops_.push_back(Op{false, name, {}, {}});
        }
        changed_.notify_all();
    }

    std::vector<UploadStep> TakeRecovered() {
        std::scoped_lock lock(mutex_);
        return std::exchange(recovered_, {});
    }

protected:
    void Execute() override {
        Open();
        if (Usable()) {
            Scan();
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!ops_.empty()) {
                Op op = std::move(ops_.front());
                ops_.pop_front();
                if (op.Write) {
                    --queuedWrites_;
                }
                lock.unlock();
                Perform(op);
                lock.lock();
                continue;
            }
            if (stopping_) {
                break;
            }
            // Another program may end (or one may start and end) at any time.
            if (changed_.wait_for(lock, limits_.RescanEvery) == std::cv_status::timeout && ops_.empty() &&
                !stopping_ && Usable()) {
                lock.unlock();
                Scan();
                lock.lock();
            }
        }
        const bool empty = records_ == 0;
        lock.unlock();
        Close(empty);
    }

private:
    struct Op {
        bool Write = false;
        std::string Name;
        std::string Content;
        std::string What;
    };

    fs::path LockPath(const std::string& owner) const { return folder_ / (owner + kLockSuffix); }

    // A name of this program's own for a record (mutex_ held): its owner, so
    // that only this program's lock guards it, and a number never used yet.
    std::string NextRecordName() { return owner_ + "-" + std::to_string(++lastRecord_) + kRecordSuffix; }

    void Fail(const std::string& why) {
        LogError("Kept results: " + why + "; results not yet taken by the server are kept in memory only");
        failed_.store(true);
    }

    // The folder, and this program's lock: made under a hidden name, locked,
    // then renamed into place, so that no other program finds it unlocked.
    void Open() {
        const fs::path settingsFolder = folder_.parent_path();
        const bool shared = (PrivateFileModeFor(settingsFolder) & S_IRWXG) != 0;
        if (::mkdir(folder_.c_str(), shared ? 0770 : 0700) != 0 && errno != EEXIST) {
            Fail("the folder " + folder_.string() + " cannot be made (" + std::strerror(errno) + ")");
            return;
        }
        const fs::path hidden = folder_ / ("." + owner_ + kLockSuffix);
        lockFd_ = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) {
            Fail("no lock file in " + folder_.string() + " (" + std::strerror(errno) + ")");
            return;
        }
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0 || ::rename(hidden.c_str(), LockPath(owner_).c_str()) != 0) {
            const int error = errno;
            ::unlink(hidden.c_str());
            ::close(lockFd_);
            lockFd_ = -1;
            Fail("the lock file in " + folder_.string() + " cannot be taken (" + std::strerror(error) + ")");
        }
    }

    void Close(bool empty) {
        if (lockFd_ < 0) {
            return;
        }
        // Records left behind keep the (then free) lock file beside them.
        if (empty) {
            ::unlink(LockPath(owner_).c_str());
        }
        ::close(lockFd_);
        lockFd_ = -1;
    }

    void Perform(const Op& op) {
        if (!Usable()) {
            return;
        }
        const fs::path path = folder_ / op.Name;
        if (op.Write) {
            std::string why;
            if (!ReplaceFileWhole(path, op.Content, why)) {
                LogError("Result of " + op.What + ": not kept on disk (" + why + "); it is tried in memory");
            }
            return;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            LogError("Kept result " + op.Name + " not removed: " + std::strerror(errno));
        }
    }

    // Takes over the records of programs that have ended.
    void Scan() {
        std::set<std::string> lockOwners;
        std::vector<std::string> records;
        std::error_code error;
        for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.') {
                continue;  // a write under way, or a lock being made
            }
            if (name.ends_with(kLockSuffix)) {
                lockOwners.insert(name.substr(0, name.size() - std::strlen(kLockSuffix)));
            } else if (name.ends_with(kRecordSuffix)) {
                records.push_back(name);
            }
        }
        if (error) {
            LogError("Kept results: the folder " + folder_.string() + " cannot be read (" + error.message() + ")");
        }
        std::map<std::string, int> ended;  // owner, its lock held by this program now
        for (const std::string& owner : lockOwners) {
            if (owner == owner_) {
                continue;
            }
            const int fd = ::open(LockPath(owner).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                continue;  // taken over by another program meanwhile
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ended.emplace(owner, fd);
            } else {
                ::close(fd);
            }
        }
        std::sort(records.begin(), records.end());
        std::vector<UploadStep> found;
        bool full = false;
        for (const std::string& name : records) {
            const std::string owner = OwnerOfRecord(name);
            if (owner == owner_ || (lockOwners.count(owner) != 0 && ended.count(owner) == 0)) {
                continue;
            }
            std::string claimed;
            {
                std::scoped_lock lock(mutex_);
                if (records_ >= limits_.MaxRecords) {
                    full = true;
                    break;
                }
                claimed = NextRecordName();
            }
            if (::rename((folder_ / name).c_str(), (folder_ / claimed).c_str()) != 0) {
                continue;  // another program took it first
            }
            if (std::optional<UploadStep> step = ReadClaimed(claimed)) {
                std::scoped_lock lock(mutex_);
                ++records_;
                found.push_back(std::move(*step));
            }
        }
        for (const auto& [owner, fd] : ended) {
            // Its records are ours now (those left by the cap stay claimable
            // by name, with no lock file beside them).
            ::unlink(LockPath(owner).c_str());
            ::close(fd);
        }
        if (full && !fullLogged_) {
            LogWarning("Kept results: " + std::to_string(limits_.MaxRecords) +
                       " are taken up already; the others stay in " + folder_.string() + " for later");
        }
        fullLogged_ = full;
        {
            std::scoped_lock lock(mutex_);
            if (found.empty()) {
                return;
            }
            std::sort(found.begin(), found.end(),
                      [](const UploadStep& a, const UploadStep& b) { return a.Order < b.Order; });
            for (UploadStep& step : found) {
                recovered_.push_back(std::move(step));
            }
        }
        PostMessage(notify_, WM_SPOOL_RECOVERED, 0, 0);
    }

    // A claimed record, read; none when it is set aside or past the horizon.
    std::optional<UploadStep> ReadClaimed(const std::string& name) {
        const fs::path path = folder_ / name;
        std::string why;
        std::optional<UploadStep> step;
        std::error_code error;
        const std::uintmax_t size = fs::file_size(path, error);
        if (error) {
            why = error.message();
        } else if (size > limits_.MaxRecordBytes) {
            why = std::to_string(size) + " bytes, more than " + std::to_string(limits_.MaxRecordBytes);
        } else {
            step = DecodeUploadRecord(ReadWhole(path), why);
        }
        if (!step) {
            const fs::path aside = folder_ / (name + kDamagedSuffix);
            const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
            LogError("Kept result " + name + " cannot be read (" + why + "); " +
                     (moved ? "set aside as " + aside.filename().string() : "left in place"));
            return std::nullopt;
        }
        const std::int64_t age = WallClockMs() - step->AcknowledgedAtMs;
        if (age > std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Horizon).count()) {
            LogError("Kept result of " + step->What + " dropped: acknowledged " + std::to_string(age / 3600000) +
                     " h ago, past the retry horizon");
            ::unlink(path.c_str());
            return std::nullopt;
        }
        step->RecordName = name;
        return step;
    }

    const fs::path folder_;
    const ResultSpoolLimits limits_;
    const WindowHandle notify_;
    const std::string owner_;
    int lockFd_ = -1;
    std::atomic<bool> failed_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Op> ops_;
    std::size_t queuedWrites_ = 0;
    std::size_t records_ = 0;  // this program's records, on disk or queued
    std::uint64_t lastRecord_ = 0;
    bool stopping_ = false;
    bool fullLogged_ = false;  // spool thread only
    std::vector<UploadStep> recovered_;
};

// ------------------------------------------------------------ ResultSpool

ResultSpool::ResultSpool(fs::path folder, RecoveredHandler recovered, ResultSpoolLimits limits)
    : folder_(std::move(folder)), recovered_(std::move(recovered)) {
    window_ = AllocateHWnd([this](const WindowMessage& message) {
        if (message.Msg == WM_SPOOL_RECOVERED) {
            OnRecovered();
        }
    });
    worker_ = std::make_unique<Worker>(folder_, limits, window_);
    worker_->Start();
}

ResultSpool::~ResultSpool() {
    // Records taken over but not yet handed out stay on disk for the next
    // program.
    DeallocateHWnd(window_);
    worker_->Finish();
}

fs::path ResultSpool::FolderBesideSettings() {
    // Beside the file itself: programs that reach one settings file through
    // links of their own (the build links one beside each program) share
    // their kept results too.
    std::error_code error;
    fs::path folder = WriteTarget(SettingsFilePath()).parent_path();
    fs::path plain = fs::weakly_canonical(folder, error);
    return (error ? folder : plain) / kKeptResultsFolderName;
}

bool ResultSpool::InUse() const { return worker_->Usable(); }

void ResultSpool::OnRecovered() {
    std::vector<UploadStep> steps = worker_->TakeRecovered();
    if (!steps.empty() && recovered_) {
        recovered_(std::move(steps));
    }
}

void ResultSpool::Keep(UploadStep& step) {
    std::string why;
    std::optional<std::string> name = worker_->Reserve(why);
    if (!name) {
        if (worker_->Usable()) {
            LogWarning("Result of " + step.What + ": not kept on disk (" + why + "); it is tried in memory");
        }
        return;
    }
    step.RecordName = *name;
    if (!worker_->QueueWrite(step.RecordName, EncodeUploadRecord(step), step.What)) {
        worker_->QueueRemove(step.RecordName);
        step.RecordName.clear();
        LogWarning("Result of " + step.What + ": not kept on disk (too many writes wait); it is tried in memory");
    }
}

void ResultSpool::Update(const UploadStep& step) {
    if (step.RecordName.empty()) {
        return;
    }
    if (!worker_->QueueWrite(step.RecordName, EncodeUploadRecord(step), step.What)) {
        LogWarning("Result of " + step.What + ": its kept record is not brought up to date (too many writes wait)");
    }
}

void ResultSpool::Drop(const UploadStep& step) {
    if (!step.RecordName.empty()) {
        worker_->QueueRemove(step.RecordName);
    }
}
