// Results kept on disk until the server took them (see the header).
#include "engine/server/ResultSpool.h"

#include <dirent.h>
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
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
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

std::string VisitActivityKey(const UploadStep& step) {
    return (step.Server == LinkServer::Secondary ? "second " : "primary ") + step.ActivityPath;
}

// ------------------------------------------------------------ the folder's files

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTempSuffix = ".tmp";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kRecordMode = 0600;

// The newest taken result of each visit activity, beside the records.
constexpr const char* kTakenFile = "taken-last.json";
constexpr const char* kTakenFormatKey = "taken last";
constexpr int kTakenFormat = 1;
constexpr const char* kTakenListKey = "visit activities";
constexpr const char* kTakenOrderKey = "order";
constexpr const char* kTakenAtKey = "taken at";
// The longest wait for another program's write of that file.
constexpr std::chrono::seconds kTurnWait{2};
// Room in the file for one visit activity (its key is a server and an id).
constexpr std::size_t kTakenEntryBytes = 256;

struct Taken {
    std::uint64_t Order = 0;
    std::int64_t AtMs = 0;  // wall clock: when it was taken
};
using TakenMap = std::map<std::string, Taken>;

std::string EncodeTaken(const TakenMap& taken) {
    JsonNode list = JsonNode::object();
    for (const auto& [key, entry] : taken) {
        list[key] = JsonNode{{kTakenOrderKey, entry.Order}, {kTakenAtKey, entry.AtMs}};
    }
    JsonNode root = JsonNode::object();
    root[kTakenFormatKey] = kTakenFormat;
    root[kTakenListKey] = std::move(list);
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// False when the text is no such file; entries of the wrong shape are left out.
bool DecodeTaken(std::string_view text, TakenMap& taken) {
    const std::optional<JsonNode> root = TryParseJson(text);
    if (!root || !root->is_object()) {
        return false;
    }
    const auto format = root->find(kTakenFormatKey);
    const auto list = root->find(kTakenListKey);
    if (format == root->end() || !format->is_number_integer() || format->get<int>() != kTakenFormat ||
        list == root->end() || !list->is_object()) {
        return false;
    }
    for (const auto& [key, entry] : list->items()) {
        const auto order = entry.find(kTakenOrderKey);
        const auto at = entry.find(kTakenAtKey);
        if (entry.is_object() && order != entry.end() && order->is_number_unsigned() && at != entry.end() &&
            at->is_number_integer()) {
            taken[key] = Taken{order->get<std::uint64_t>(), at->get<std::int64_t>()};
        }
    }
    return true;
}

std::string ErrorText(int error) { return std::strerror(error); }

std::string OctalMode(mode_t mode) {
    std::ostringstream text;
    text << '0' << std::oct << (mode & 07777);
    return text.str();
}

// A file of the folder, read without following a link: none (with `why`)
// when it is a link, no regular file, bigger than `maxBytes` or unreadable.
std::optional<std::string> ReadAt(int folderFd, const std::string& name, std::size_t maxBytes, std::string& why) {
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link, not followed" : ErrorText(errno);
        return std::nullopt;
    }
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        why = ErrorText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        why = std::to_string(info.st_size) + " bytes, more than " + std::to_string(maxBytes);
    } else {
        std::string content;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                why = ErrorText(errno);
                break;
            }
            if (n == 0) {
                text = std::move(content);
                break;
            }
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > maxBytes) {
                why = "more than " + std::to_string(maxBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

// Replaces a file of the folder whole, mode 0600: a temporary name, synced,
// renamed over the old name (a link there is replaced, never followed), the
// folder synced. False (with `why`) when a step fails.
bool WriteAt(int folderFd, const std::string& name, std::string_view content, std::string& why) {
    const std::string temp = "." + name + kTempSuffix;
    ::unlinkat(folderFd, temp.c_str(), 0);
    const int fd = ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
    if (fd < 0) {
        why = "cannot make a temporary file: " + ErrorText(errno);
        return false;
    }
    const auto undo = [&](const char* what, int error) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        why = std::string(what) + ": " + ErrorText(error);
        return false;
    };
    if (::fchmod(fd, kRecordMode) != 0 || !WriteFully(fd, content.data(), content.size()) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return undo("cannot write", error);
    }
    if (::close(fd) != 0) {
        return undo("cannot write", errno);
    }
    if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
        return undo("cannot rename into place", errno);
    }
    (void)::fsync(folderFd);
    return true;
}

}  // namespace

// ------------------------------------------------------------ the worker

class ResultSpool::Worker : public TThread {
public:
    Worker(fs::path folder, ResultSpoolLimits limits, WindowHandle notify)
        : folder_(std::move(folder)), limits_(limits), notify_(notify), owner_(MakeOwnerName()),
          retryPause_(limits.WriteRetryFirst) {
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
            ops_.push_back(Op{Op::Write, name, std::move(content), what, 0});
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
            ops_.push_back(Op{Op::Remove, name, {}, {}, 0});
        }
        changed_.notify_all();
    }

    // Neither are these: one a result taken, one a line at the stop.
    void QueueTaken(const std::string& key, std::uint64_t order) { Queue(Op{Op::Taken, key, {}, {}, order}); }
    void QueueLeave(const std::string& name, const std::string& what) { Queue(Op{Op::Leave, name, {}, what, 0}); }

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
        Clock::time_point nextScan = Clock::now() + limits_.RescanEvery;
        std::unique_lock lock(mutex_);
        for (;;) {
            // The folder is looked at on its own time, however busy the
            // spool is: a result every few seconds must not hold it off.
            const Clock::time_point now = Clock::now();
            if (!stopping_ && Usable() && now >= nextScan) {
                lock.unlock();
                Scan();
                lock.lock();
                nextScan = Clock::now() + limits_.RescanEvery;
                continue;
            }
            if (!stopping_ && !unwritten_.empty() && now >= retryAt_) {
                lock.unlock();
                RetryUnwritten();
                lock.lock();
                continue;
            }
            if (!ops_.empty()) {
                Op op = std::move(ops_.front());
                ops_.pop_front();
                if (op.Kind == Op::Write) {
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
            changed_.wait_until(lock, unwritten_.empty() ? nextScan : std::min(nextScan, retryAt_));
        }
        const bool empty = records_ == 0;
        lock.unlock();
        // What no link left for the next start (none should be): tried once
        // more, or said to be lost.
        for (const auto& [name, logged] : std::map<std::string, bool>(unwritten_)) {
            LeaveForNextStart(name);
        }
        Close(empty);
    }

private:
    struct Op {
        enum KindOf { Write, Remove, Taken, Leave } Kind = Write;
        std::string Name;  // the record's, or the visit activity's for Taken
        std::string Content;
        std::string What;
        std::uint64_t Order = 0;
    };
    // A record of this program: its text, written or waiting to be.
    struct Record {
        std::string Content;
        std::string What;
    };

    void Queue(Op op) {
        {
            std::scoped_lock lock(mutex_);
            ops_.push_back(std::move(op));
        }
        changed_.notify_all();
    }

    std::string LockName(const std::string& owner) const { return owner + kLockSuffix; }

    // A name of this program's own for a record (mutex_ held): its owner, so
    // that only this program's lock guards it, and a number never used yet.
    std::string NextRecordName() { return owner_ + "-" + std::to_string(++lastRecord_) + kRecordSuffix; }

    void Fail(const std::string& why) {
        LogError("Kept results: " + why + "; results not yet taken by the server are kept in memory only");
        failed_.store(true);
    }

    // The folder, and this program's lock in it.
    void Open() {
        std::string why;
        if (!OpenFolder(why) || !TakeLock(why)) {
            Fail(why);
        }
    }

    // The folder as it is now, opened without following a link: made again
    // when it is gone, its mode tightened, refused when it belongs to
    // another user. A folder other than the one in use (made again, or
    // swapped) gets this program's lock and records written into it again.
    bool OpenFolder(std::string& why) {
        struct stat info {};
        if (::lstat(folder_.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                why = "the folder " + folder_.string() + " cannot be looked at (" + ErrorText(errno) + ")";
                return false;
            }
            if (::mkdir(folder_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                why = "the folder " + folder_.string() + " cannot be made (" + ErrorText(errno) + ")";
                return false;
            }
            if (folderFd_ >= 0) {
                LogWarning("Kept results: the folder " + folder_.string() + " was gone; made again");
            }
        } else if (folderFd_ >= 0 && S_ISDIR(info.st_mode) && info.st_dev == folderDev_ && info.st_ino == folderIno_) {
            return CheckFolder(folderFd_, info, why);
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            why = "the folder " + folder_.string() + " cannot be opened (" +
                  (errno == ELOOP ? std::string("a symbolic link, not followed") : ErrorText(errno)) + ")";
            return false;
        }
        if (::fstat(fd, &info) != 0 || !CheckFolder(fd, info, why)) {
            if (why.empty()) {
                why = "the folder " + folder_.string() + " cannot be looked at (" + ErrorText(errno) + ")";
            }
            ::close(fd);
            return false;
        }
        const bool again = folderFd_ >= 0;
        if (again) {
            ::close(folderFd_);
            // The lock's file was in the old folder.
            if (lockFd_ >= 0) {
                ::close(lockFd_);
                lockFd_ = -1;
            }
            HoldAllUnwritten();
            if (!records_held_.empty()) {
                LogWarning("Kept results: " + std::to_string(records_held_.size()) +
                           " results this program holds are written into the new folder again");
            }
        }
        folderFd_ = fd;
        folderDev_ = info.st_dev;
        folderIno_ = info.st_ino;
        return true;
    }

    // The folder is this program's own: its user's, and no one else's to
    // write (a looser mode is tightened).
    bool CheckFolder(int fd, const struct stat& info, std::string& why) {
        if (info.st_uid != ::geteuid()) {
            why = "the folder " + folder_.string() + " belongs to another user (" + std::to_string(info.st_uid) + ")";
            return false;
        }
        const mode_t mode = info.st_mode & 07777;
        if (mode != kFolderMode) {
            if (::fchmod(fd, kFolderMode) != 0) {
                why = "the folder " + folder_.string() + " has mode " + OctalMode(mode) + ", which cannot be set to " +
                      OctalMode(kFolderMode) + " (" + ErrorText(errno) + ")";
                return false;
            }
            LogWarning("Kept results: the folder " + folder_.string() + " had mode " + OctalMode(mode) + "; set to " +
                       OctalMode(kFolderMode) + ", as it is this program's own");
        }
        return true;
    }

    // This program's lock file is still the one it holds (same file), or
    // is taken again.
    bool CheckLock(std::string& why) {
        const std::string name = LockName(owner_);
        struct stat named {};
        struct stat held {};
        const bool found = ::fstatat(folderFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
        if (lockFd_ >= 0 && found && S_ISREG(named.st_mode) && ::fstat(lockFd_, &held) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return true;
        }
        if (found && !S_ISREG(named.st_mode)) {
            LogWarning("Kept results: the lock file " + name + " is no regular file; this program takes its lock again");
        } else if (lockFd_ >= 0) {
            LogWarning("Kept results: this program's lock file " + name + " was gone or replaced; taken again");
        }
        return TakeLock(why);
    }

    // Made under a hidden name, locked, then renamed into place, so that no
    // other program finds it unlocked.
    bool TakeLock(std::string& why) {
        const std::string hidden = "." + LockName(owner_);
        ::unlinkat(folderFd_, hidden.c_str(), 0);
        const int fd =
            ::openat(folderFd_, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRecordMode);
        if (fd < 0) {
            why = "no lock file in " + folder_.string() + " (" + ErrorText(errno) + ")";
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ::renameat(folderFd_, hidden.c_str(), folderFd_, LockName(owner_).c_str()) != 0) {
            const int error = errno;
            ::unlinkat(folderFd_, hidden.c_str(), 0);
            ::close(fd);
            why = "the lock file in " + folder_.string() + " cannot be taken (" + ErrorText(error) + ")";
            return false;
        }
        if (lockFd_ >= 0) {
            // Whoever removed the lock file may have removed the records
            // too: what this program holds is written again.
            ::close(lockFd_);
            HoldAllUnwritten();
        }
        lockFd_ = fd;
        return true;
    }

    // Every record this program holds is to be written again, at once.
    void HoldAllUnwritten() {
        for (const auto& [name, record] : records_held_) {
            unwritten_.try_emplace(name, true);
        }
        retryAt_ = Clock::now();
    }

    // The folder and the lock, both as they should be, before the disk is
    // written.
    bool Ready(std::string& why) { return OpenFolder(why) && CheckLock(why); }

    void Close(bool empty) {
        if (lockFd_ >= 0) {
            // Records left behind keep the (then free) lock file beside them;
            // a lock file that is no longer this program's stays.
            struct stat named {};
            struct stat held {};
            if (empty && ::fstatat(folderFd_, LockName(owner_).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstat(lockFd_, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                ::unlinkat(folderFd_, LockName(owner_).c_str(), 0);
            }
            ::close(lockFd_);
            lockFd_ = -1;
        }
        if (folderFd_ >= 0) {
            ::close(folderFd_);
            folderFd_ = -1;
        }
    }

    void Perform(const Op& op) {
        if (!Usable()) {
            return;
        }
        switch (op.Kind) {
            case Op::Write:
                records_held_[op.Name] = Record{op.Content, op.What};
                WriteRecord(op.Name);
                break;
            case Op::Remove: {
                records_held_.erase(op.Name);
                unwritten_.erase(op.Name);
                std::string why;
                if (Ready(why) && ::unlinkat(folderFd_, op.Name.c_str(), 0) != 0 && errno != ENOENT) {
                    LogError("Kept result " + op.Name + " not removed: " + ErrorText(errno));
                }
                break;
            }
            case Op::Taken:
                RememberTaken(op.Name, op.Order);
                break;
            case Op::Leave:
                LeaveForNextStart(op.Name);
                break;
        }
    }

    // Writes a record this program holds; one that cannot be written now
    // waits for the next try (the first failure of each gets a line).
    bool WriteRecord(const std::string& name) {
        const auto record = records_held_.find(name);
        if (record == records_held_.end()) {
            unwritten_.erase(name);
            return true;  // taken meanwhile
        }
        std::string why;
        if (Ready(why) && WriteAt(folderFd_, name, record->second.Content, why)) {
            const auto waited = unwritten_.find(name);
            if (waited != unwritten_.end()) {
                if (!waited->second) {
                    LogInfo("Result of " + record->second.What + ": kept on disk now");
                }
                unwritten_.erase(waited);
            }
            return true;
        }
        const bool first = unwritten_.empty();
        auto [waiting, added] = unwritten_.try_emplace(name, false);
        if (added || waiting->second) {
            waiting->second = false;
            LogError("Result of " + record->second.What + ": not kept on disk yet (" + why +
                     "); written as soon as the disk takes it, tried in memory meanwhile");
        }
        if (first) {
            retryPause_ = limits_.WriteRetryFirst;
            retryAt_ = Clock::now() + retryPause_;
        }
        return false;
    }

    // The records not written yet, oldest name first, until one fails.
    void RetryUnwritten() {
        const std::vector<std::string> names = [this] {
            std::vector<std::string> list;
            for (const auto& [name, logged] : unwritten_) {
                list.push_back(name);
            }
            return list;
        }();
        for (const std::string& name : names) {
            if (!WriteRecord(name)) {
                break;
            }
        }
        if (!unwritten_.empty()) {
            retryPause_ = std::min(retryPause_ * 2, limits_.WriteRetryLongest);
            retryAt_ = Clock::now() + retryPause_;
        }
    }

    // The stop leaves the result for the next start: on disk, said so, or
    // lost, said so too.
    void LeaveForNextStart(const std::string& name) {
        const auto record = records_held_.find(name);
        if (record == records_held_.end()) {
            return;
        }
        const std::string what = record->second.What;
        std::string why;
        struct stat info {};
        const bool onDisk = unwritten_.count(name) == 0 && Ready(why) &&
                            ::fstatat(folderFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(info.st_mode);
        if (onDisk || WriteRecord(name)) {
            LogWarning("Result of " + what + ": kept on disk for the next start");
        } else {
            LogError("Result of " + what + " lost at exit: it could not be kept on disk");
        }
        unwritten_.erase(name);
        records_held_.erase(name);
    }

    // The newest taken result of each visit activity, as the folder says.
    TakenMap LoadTaken() {
        TakenMap taken;
        struct stat info {};
        if (::fstatat(folderFd_, kTakenFile, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            return taken;
        }
        std::string why = "not in its format";
        const std::optional<std::string> text =
            ReadAt(folderFd_, kTakenFile, limits_.MaxTakenRemembered * kTakenEntryBytes, why);
        if (!text || !DecodeTaken(*text, taken)) {
            LogWarning(std::string("Kept results: ") + kTakenFile + " cannot be read (" + why + "); written anew");
        }
        return taken;
    }

    // The server took a result: remembered unless a newer one of its visit
    // activity was, by this program or another (they take turns on the
    // folder's own lock), for the retry horizon.
    void RememberTaken(const std::string& key, std::uint64_t order) {
        std::string why;
        if (!Ready(why)) {
            LogWarning("Kept results: a taken result is not remembered (" + why + ")");
            return;
        }
        // Another program holds the folder's lock for one write at most;
        // a lock held for longer is no reason to stop the spool.
        int guard = -1;
        for (const Clock::time_point until = Clock::now() + kTurnWait;
             (guard = TakeTurn(LOCK_EX | LOCK_NB)) < 0 && errno == EWOULDBLOCK && Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (guard < 0) {
            LogWarning("Kept results: a taken result is not remembered (" + ErrorText(errno) + ")");
            return;
        }
        TakenMap taken = LoadTaken();
        Taken& entry = taken[key];
        if (entry.Order < order) {
            const std::int64_t now = WallClockMs();
            entry = Taken{order, now};
            const std::int64_t horizon = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Horizon).count();
            std::erase_if(taken, [&](const auto& item) { return now - item.second.AtMs > horizon; });
            while (taken.size() > limits_.MaxTakenRemembered) {
                taken.erase(std::min_element(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
                    return a.second.AtMs < b.second.AtMs;
                }));
            }
            if (!WriteAt(folderFd_, kTakenFile, EncodeTaken(taken), why)) {
                LogWarning("Kept results: a taken result is not remembered (" + why + ")");
            }
        }
        ::close(guard);
    }

    // The folder's own lock (flock on the folder), held while the file of
    // taken results is replaced: -1 when it cannot be had.
    int TakeTurn(int how) {
        const int guard = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (guard >= 0 && ::flock(guard, how) != 0) {
            const int error = errno;
            ::close(guard);
            errno = error;
            return -1;
        }
        return guard;
    }

    // A temporary file of taken results a program killed while writing it
    // left; never the one a program is writing now.
    void RemoveTakenLeftover() {
        const int guard = TakeTurn(LOCK_EX | LOCK_NB);
        if (guard >= 0) {
            ::unlinkat(folderFd_, ("." + std::string(kTakenFile) + kTempSuffix).c_str(), 0);
            ::close(guard);
        }
    }

    // Takes over the records of programs that have ended.
    void Scan() {
        std::string why;
        if (!Ready(why)) {
            if (why != scanProblem_) {
                LogError("Kept results: the folder cannot be looked at (" + why + ")");
            }
            scanProblem_ = why;
            return;
        }
        scanProblem_.clear();
        std::set<std::string> lockOwners;
        std::vector<std::string> records;
        std::vector<std::string> temporaries;
        const int listFd = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (listing == nullptr) {
            LogError("Kept results: the folder " + folder_.string() + " cannot be read (" + ErrorText(errno) + ")");
            if (listFd >= 0) {
                ::close(listFd);
            }
            return;
        }
        const std::string temporaryEnd = std::string(kRecordSuffix) + kTempSuffix;
        bool takenLeftover = false;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.empty()) {
                continue;
            }
            if (name[0] == '.') {
                // A write under way, or one a program killed meanwhile left.
                if (name.ends_with(temporaryEnd)) {
                    temporaries.push_back(name);
                }
                takenLeftover = takenLeftover || name == "." + std::string(kTakenFile) + kTempSuffix;
            } else if (name.ends_with(kLockSuffix)) {
                lockOwners.insert(name.substr(0, name.size() - std::strlen(kLockSuffix)));
            } else if (name.ends_with(kRecordSuffix)) {
                records.push_back(name);
            }
        }
        ::closedir(listing);
        if (takenLeftover) {
            RemoveTakenLeftover();
        }

        std::map<std::string, int> ended;  // owner, its lock held by this program now
        std::set<std::string> running;
        for (const std::string& owner : lockOwners) {
            if (owner != owner_) {
                LookAtLock(owner, ended, running);
            }
        }
        const Clock::time_point now = Clock::now();
        // A program seen running whose lock file went (the folder emptied
        // beside it) gets time to take its lock again before its records are
        // anyone else's.
        const auto mayTake = [&](const std::string& owner) {
            if (owner == owner_ || running.count(owner) != 0) {
                return false;
            }
            if (ended.count(owner) != 0) {
                return true;
            }
            if (seenRunning_.count(owner) != 0) {
                const Clock::time_point since = locklessSince_.try_emplace(owner, now).first->second;
                if (now - since < 2 * limits_.RescanEvery) {
                    return false;
                }
            }
            // Unless it has taken its lock again meanwhile.
            struct stat info {};
            return ::fstatat(folderFd_, LockName(owner).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !S_ISREG(info.st_mode);
        };
        std::set<std::string> listed(records.begin(), records.end());
        for (const std::string& temporary : temporaries) {
            const std::string name = temporary.substr(1, temporary.size() - 1 - std::strlen(kTempSuffix));
            if (mayTake(OwnerOfRecord(name)) && FinishRename(temporary, name)) {
                if (listed.insert(name).second) {
                    records.push_back(name);
                }
            }
        }
        std::sort(records.begin(), records.end());
        std::vector<UploadStep> found;
        bool full = false;
        for (const std::string& name : records) {
            if (!mayTake(OwnerOfRecord(name))) {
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
            if (::renameat(folderFd_, name.c_str(), folderFd_, claimed.c_str()) != 0) {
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
            ::unlinkat(folderFd_, LockName(owner).c_str(), 0);
            ::close(fd);
            seenRunning_.erase(owner);
        }
        if (full && !fullLogged_) {
            LogWarning("Kept results: " + std::to_string(limits_.MaxRecords) +
                       " are taken up already; the others stay in " + folder_.string() + " for later");
        }
        fullLogged_ = full;
        DropOlderThanTaken(found);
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

    // Another program's lock file: held (it runs), free (it has ended: held
    // by this program now), or no lock at all (with a line, once).
    void LookAtLock(const std::string& owner, std::map<std::string, int>& ended, std::set<std::string>& running) {
        const std::string name = LockName(owner);
        const int fd = ::openat(folderFd_, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat info {};
        if (fd < 0 && errno == ENOENT) {
            return;  // taken over by another program meanwhile
        }
        if (fd < 0 && errno != ELOOP) {
            running.insert(owner);  // cannot be looked at: left alone, as a running program's
            return;
        }
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (badLocks_.insert(name).second) {
                LogWarning("Kept results: " + name + " is no regular lock file (" +
                           (fd < 0 ? std::string("a symbolic link") : std::string("another kind of file")) +
                           "); its program counts as having no lock");
            }
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ended.emplace(owner, fd);
            return;
        }
        ::close(fd);
        running.insert(owner);
        seenRunning_.insert(owner);
        locklessSince_.erase(owner);
    }

    // A record an ended program left under its temporary name (killed
    // between its sync and its rename): renamed into place when it is
    // complete, as that program would have, else removed. True when it is
    // in place now.
    bool FinishRename(const std::string& temporary, const std::string& name) {
        std::string why;
        std::optional<std::string> text = ReadAt(folderFd_, temporary, limits_.MaxRecordBytes, why);
        if (text && DecodeUploadRecord(*text, why) &&
            ::renameat(folderFd_, temporary.c_str(), folderFd_, name.c_str()) == 0) {
            LogWarning("Kept results: " + name + ", left complete under a temporary name by a program that ended, "
                       "taken over");
            return true;
        }
        if (::unlinkat(folderFd_, temporary.c_str(), 0) == 0) {
            LogWarning("Kept results: " + temporary + ", a record a program that ended left unfinished (" + why +
                       "), removed");
        }
        return false;
    }

    // A claimed record, read; none when it is set aside or past the horizon.
    std::optional<UploadStep> ReadClaimed(const std::string& name) {
        std::string why;
        std::optional<UploadStep> step;
        const std::optional<std::string> text = ReadAt(folderFd_, name, limits_.MaxRecordBytes, why);
        if (text) {
            step = DecodeUploadRecord(*text, why);
        }
        if (!step) {
            const std::string aside = name + kDamagedSuffix;
            const bool moved = ::renameat(folderFd_, name.c_str(), folderFd_, aside.c_str()) == 0;
            LogError("Kept result " + name + " cannot be read (" + why + "); " +
                     (moved ? "set aside as " + aside : "left in place"));
            return std::nullopt;
        }
        const std::int64_t age = WallClockMs() - step->AcknowledgedAtMs;
        if (age > std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Horizon).count()) {
            LogError("Kept result of " + step->What + " dropped: acknowledged " + std::to_string(age / 3600000) +
                     " h ago, past the retry horizon");
            ::unlinkat(folderFd_, name.c_str(), 0);
            return std::nullopt;
        }
        step->RecordName = name;
        records_held_[name] = Record{*text, step->What};
        return step;
    }

    // Of results taken over, those older than one the server took already
    // of the same visit activity: dropped, or left with their visit update
    // only, so that the server ends with the newest.
    void DropOlderThanTaken(std::vector<UploadStep>& found) {
        if (found.empty()) {
            return;
        }
        const TakenMap taken = LoadTaken();
        std::erase_if(found, [&](UploadStep& step) {
            const auto newer = taken.find(VisitActivityKey(step));
            if (newer == taken.end() || newer->second.Order <= step.Order || step.ActivityTaken) {
                return false;
            }
            if (step.VisitFollows) {
                LogWarning("Kept result of " + step.What +
                           ": its activity result is dropped, a newer result of the same visit activity was taken "
                           "already; only its visit update is sent");
                step.ActivityTaken = true;
                records_held_[step.RecordName].Content = EncodeUploadRecord(step);
                WriteRecord(step.RecordName);
                return false;
            }
            LogWarning("Kept result of " + step.What +
                       " dropped: a newer result of the same visit activity was taken already");
            ::unlinkat(folderFd_, step.RecordName.c_str(), 0);
            records_held_.erase(step.RecordName);
            std::scoped_lock lock(mutex_);
            --records_;
            return true;
        });
    }

    const fs::path folder_;
    const ResultSpoolLimits limits_;
    const WindowHandle notify_;
    const std::string owner_;
    std::atomic<bool> failed_{false};

    // Spool thread only.
    int folderFd_ = -1;
    dev_t folderDev_ = 0;
    ino_t folderIno_ = 0;
    int lockFd_ = -1;
    std::map<std::string, Record> records_held_;  // this program's records by name
    std::map<std::string, bool> unwritten_;       // of those, not on disk: name, failure not logged yet
    Clock::time_point retryAt_;
    std::chrono::milliseconds retryPause_;
    std::set<std::string> seenRunning_;  // other programs seen holding their lock
    std::map<std::string, Clock::time_point> locklessSince_;
    std::set<std::string> badLocks_;  // logged once
    std::string scanProblem_;         // logged once
    bool fullLogged_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Op> ops_;
    std::size_t queuedWrites_ = 0;
    std::size_t records_ = 0;  // this program's records, on disk or queued
    std::uint64_t lastRecord_ = 0;
    bool stopping_ = false;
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
