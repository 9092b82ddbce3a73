// The spool's thread taking over what ended programs left: the look at the
// folder, the claim of each record by a rename, its reading, and what a
// start left beside the program's own settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpoolWorker.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

using namespace kept;

void ResultSpool::Worker::Scan() {
    std::optional<Listing> listing = ListFolder();
    if (!listing) {
        return;
    }
    if (listing->TakenLeftover) {
        takenLast_.RemoveLeftover(folder_.Fd());
    }
    others_.LookAtLocks(folder_.Fd(), listing->LockOwners);
    std::vector<UploadStep> found = ClaimRecords(*listing);
    others_.ReleaseEnded(folder_.Fd());
    TakeOverLeftBeside(found);
    DropOlderThanTaken(found);
    // A result acknowledged from now on is newer than every one taken over.
    for (const UploadStep& step : found) {
        RaiseUploadOrder(step.Order);
    }
    {
        std::scoped_lock lock(mutex_);
        if (found.empty()) {
            return;
        }
        std::sort(found.begin(), found.end(), [](const UploadStep& a, const UploadStep& b) { return a.Order < b.Order; });
        for (UploadStep& step : found) {
            recovered_.push_back(std::move(step));
        }
    }
    PostMessage(notify_, WM_SPOOL_RECOVERED, 0, 0);
}

// The folder's locks, records and temporary records; none when it cannot be
// looked at (a line when that is new).
std::optional<ResultSpool::Worker::Listing> ResultSpool::Worker::ListFolder() {
    std::string why;
    if (!Ready(why)) {
        if (why != scanProblem_) {
            LogError("Kept results: the folder cannot be looked at (" + why + ")");
        }
        scanProblem_ = why;
        return std::nullopt;
    }
    scanProblem_.clear();
    const std::optional<std::vector<std::string>> names = folder_.List(why);
    if (!names) {
        LogError("Kept results: the folder " + folder_.Path().string() + " cannot be read (" + why + ")");
        return std::nullopt;
    }
    return Sorted(*names);
}

// A folder's names by what they are.
ResultSpool::Worker::Listing ResultSpool::Worker::Sorted(const std::vector<std::string>& names) {
    Listing listing;
    const std::string temporaryEnd = std::string(kRecordSuffix) + kTempSuffix;
    for (const std::string& name : names) {
        if (name[0] == '.') {
            // A write under way, or one a program killed meanwhile left.
            if (name.ends_with(temporaryEnd)) {
                listing.Temporaries.push_back(name);
            }
            listing.TakenLeftover = listing.TakenLeftover || TakenLast::IsLeftover(name);
        } else if (name.ends_with(kLockSuffix)) {
            listing.LockOwners.insert(name.substr(0, name.size() - std::strlen(kLockSuffix)));
        } else if (name.ends_with(kRecordSuffix)) {
            listing.Records.push_back(name);
        }
    }
    return listing;
}

// Records a start left in the program folder's own "Kept results" before
// the settings file in use was copied elsewhere: taken over by the same
// rules (no link followed, not from a program that runs there), written into
// this program's folder, and removed there. In a folder that cannot be
// written (a read-only program folder) they stay; the taken-beside memory
// then names them, so that each is taken over once: sent, and its visit
// update, once, whatever the starts that follow.
void ResultSpool::Worker::TakeOverLeftBeside(std::vector<UploadStep>& found) {
    if (leftBeside_.empty()) {
        return;
    }
    const auto sayOnce = [this](const std::string& line) {
        if (saidBeside_.insert(line).second) {
            LogWarning(line);
        }
    };
    const int fd = ::open(leftBeside_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            sayOnce("Kept results: " + leftBeside_.string() + " cannot be looked at (" + SystemErrorText(errno) +
                    "); what a start left there is not taken over");
        }
        return;
    }
    struct stat info {};
    std::string why;
    std::optional<std::vector<std::string>> names;
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        sayOnce("Kept results: " + leftBeside_.string() +
                " is not this program's own (another user's, or others may write it); what is in it is not taken "
                "over");
    } else if (!(names = KeptFolder::ListAt(fd, why))) {
        sayOnce("Kept results: " + leftBeside_.string() + " cannot be read (" + why + ")");
    }
    if (!names) {
        ::close(fd);
        return;
    }
    Listing listing = Sorted(*names);
    TakenBeside takenBeside(folder_.Fd(), limits_.MaxRecords);
    if (!takenBeside.Problem().empty()) {
        sayOnce("Kept results: " + takenBeside.Problem() +
                (takenBeside.Usable() ? "; written anew" : "; what a start left beside is taken over later"));
    }
    if (!takenBeside.Usable()) {
        ::close(fd);
        return;
    }
    takenBeside.KeepOnly(std::set<std::string>(listing.Records.begin(), listing.Records.end()));
    othersBeside_.LookAtLocks(fd, listing.LockOwners);
    std::sort(listing.Records.begin(), listing.Records.end());
    const Clock::time_point now = Clock::now();
    std::size_t taken = 0;
    bool kept = false;
    for (const std::string& name : listing.Records) {
        if (takenBeside.Has(name) || takenBeside.Full() || !othersBeside_.MayTake(fd, OwnerOfRecord(name), now)) {
            continue;
        }
        bool stays = false;
        std::optional<UploadStep> step = CopyLeftBeside(fd, name, stays);
        if (step) {
            found.push_back(std::move(*step));
            ++taken;
            kept = kept || stays;
        }
        if (stays) {
            takenBeside.Add(name);
        }
    }
    othersBeside_.ReleaseEnded(fd);
    ::close(fd);
    if (!takenBeside.Save(why)) {
        sayOnce("Kept results: what was taken over from " + leftBeside_.string() + " is not remembered (" + why +
                "); the next start may send it again");
    }
    if (taken > 0) {
        LogWarning("Kept results: " + std::to_string(taken) + " results a start left in " + leftBeside_.string() +
                   " taken over");
    }
    if (kept) {
        sayOnce("Kept results: records in " + leftBeside_.string() +
                " cannot be removed there; each is taken over once, and not again at a later start");
    }
}

// One record of that folder: read without following a link, written into
// this program's folder under a name of its own, then removed there (set
// aside when it cannot be read). None when it is not taken over; `stays`
// when it is there still and not to be looked at again in this run.
std::optional<UploadStep> ResultSpool::Worker::CopyLeftBeside(int fd, const std::string& name, bool& stays) {
    std::string why;
    std::optional<std::string> text = ReadAt(fd, name, limits_.MaxRecordBytes, why);
    if (!text || !DecodeUploadRecord(*text, why)) {
        const std::string aside = name + kDamagedSuffix;
        stays = ::renameat(fd, name.c_str(), fd, aside.c_str()) != 0;
        LogError("Kept result " + ControlsMasked(name) + " in " + leftBeside_.string() + " cannot be read (" +
                 ControlsMasked(why) + "); " + (!stays ? "set aside as " + ControlsMasked(aside) : "left in place"));
        return std::nullopt;
    }
    std::string claimed;
    {
        std::scoped_lock lock(mutex_);
        if (records_ >= limits_.MaxRecords) {
            return std::nullopt;  // the cap's line comes from this program's own folder
        }
        claimed = NextRecordName();
    }
    if (!Ready(why) || !WriteAt(folder_.Fd(), claimed, *text, why)) {
        LogError("Kept result " + ControlsMasked(name) + " in " + leftBeside_.string() + " not taken over (" + why +
                 "); tried again later");
        return std::nullopt;
    }
    stays = ::unlinkat(fd, name.c_str(), 0) != 0;
    std::optional<UploadStep> step = ReadClaimed(claimed);
    if (step) {
        std::scoped_lock lock(mutex_);
        ++records_;
    }
    return step;
}

// Each record of an ended program renamed into this program's own name (a
// rename of one file succeeds only once), then read.
std::vector<UploadStep> ResultSpool::Worker::ClaimRecords(Listing& listing) {
    const Clock::time_point now = Clock::now();
    const auto mayTake = [&](const std::string& name) {
        return others_.MayTake(folder_.Fd(), OwnerOfRecord(name), now);
    };
    std::vector<std::string>& records = listing.Records;
    std::set<std::string> listed(records.begin(), records.end());
    for (const std::string& temporary : listing.Temporaries) {
        const std::string name = temporary.substr(1, temporary.size() - 1 - std::strlen(kTempSuffix));
        if (mayTake(name) && FinishRename(temporary, name) && listed.insert(name).second) {
            records.push_back(name);
        }
    }
    std::sort(records.begin(), records.end());
    std::vector<UploadStep> found;
    bool full = false;
    for (const std::string& name : records) {
        if (!mayTake(name)) {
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
        if (::renameat(folder_.Fd(), name.c_str(), folder_.Fd(), claimed.c_str()) != 0) {
            continue;  // another program took it first
        }
        if (std::optional<UploadStep> step = ReadClaimed(claimed)) {
            std::scoped_lock lock(mutex_);
            ++records_;
            found.push_back(std::move(*step));
        }
    }
    if (full && !fullLogged_) {
        LogWarning("Kept results: " + std::to_string(limits_.MaxRecords) + " are taken up already; the others stay in " +
                   folder_.Path().string() + " for later");
    }
    fullLogged_ = full;
    return found;
}

// A record an ended program left under its temporary name (killed between
// its sync and its rename): renamed into place when it is complete, as that
// program would have, else removed. True when it is in place now.
bool ResultSpool::Worker::FinishRename(const std::string& temporary, const std::string& name) {
    std::string why;
    std::optional<std::string> text = ReadAt(folder_.Fd(), temporary, limits_.MaxRecordBytes, why);
    if (text && DecodeUploadRecord(*text, why) &&
        ::renameat(folder_.Fd(), temporary.c_str(), folder_.Fd(), name.c_str()) == 0) {
        LogWarning("Kept results: " + ControlsMasked(name) +
                   ", left complete under a temporary name by a program that ended, taken over");
        return true;
    }
    if (::unlinkat(folder_.Fd(), temporary.c_str(), 0) == 0) {
        LogWarning("Kept results: " + ControlsMasked(temporary) + ", a record a program that ended left unfinished (" +
                   ControlsMasked(why) + "), removed");
    }
    return false;
}

// A claimed record, read; none when it is set aside or past the horizon.
std::optional<UploadStep> ResultSpool::Worker::ReadClaimed(const std::string& name) {
    std::string why;
    std::optional<UploadStep> step;
    const std::optional<std::string> text = ReadAt(folder_.Fd(), name, limits_.MaxRecordBytes, why);
    if (text) {
        step = DecodeUploadRecord(*text, why);
    }
    if (!step) {
        const std::string aside = name + kDamagedSuffix;
        const bool moved = ::renameat(folder_.Fd(), name.c_str(), folder_.Fd(), aside.c_str()) == 0;
        LogError("Kept result " + name + " cannot be read (" + ControlsMasked(why) + "); " +
                 (moved ? "set aside as " + aside : "left in place"));
        return std::nullopt;
    }
    const std::int64_t now = WallClockMs();
    const std::int64_t horizon = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.Horizon).count();
    const StampVerdict verdict = JudgeStamps(*step, now, horizon, runStartOrder_);
    if (verdict.PastHorizon) {
        LogError("Kept result of " + step->What + " dropped: acknowledged " + std::to_string(verdict.AgeMs / 3600000) +
                 " h ago, past the retry horizon");
        ::unlinkat(folder_.Fd(), name.c_str(), 0);
        return std::nullopt;
    }
    step->RecordName = name;
    records_held_[name] = Record{*text, step->What};
    // Stamped "later than now": the clock stepped back since. Its age
    // counts from now, and it is older than this run's results, at this
    // start and the next.
    if (verdict.AcknowledgedAhead) {
        LogWarning("Kept result of " + step->What + ": acknowledged ahead of the clock; its age counts from now");
    }
    if (verdict.OrderedAhead) {
        LogWarning("Kept result of " + step->What +
                   ": stamped ahead of the clock; it counts as older than the results acknowledged in this run");
    }
    if (verdict.AcknowledgedAhead || verdict.OrderedAhead) {
        records_held_[name].Content = EncodeUploadRecord(*step);
        WriteRecord(name);
    }
    return step;
}

// Of results taken over, those older than one the server took already of the
// same visit activity: dropped, or left with their visit update only, so
// that the server ends with the newest.
void ResultSpool::Worker::DropOlderThanTaken(std::vector<UploadStep>& found) {
    if (found.empty()) {
        return;
    }
    const TakenMap taken = takenLast_.Load(folder_.Fd());
    const std::int64_t now = WallClockMs();
    std::erase_if(found, [&](UploadStep& step) {
        // An equal order is that very result, taken already.
        const auto newer = taken.find(VisitActivityKey(step));
        if (newer == taken.end() || !TakenLast::Covers(newer->second, step.Order, now) || step.ActivityTaken) {
            return false;
        }
        const std::string which =
            newer->second.Order == step.Order ? "it was taken already" : "a newer result of the same visit activity was taken already";
        if (step.VisitFollows) {
            LogWarning("Kept result of " + step.What + ": its activity result is dropped, " + which +
                       "; only its visit update is sent");
            step.ActivityTaken = true;
            records_held_[step.RecordName].Content = EncodeUploadRecord(step);
            WriteRecord(step.RecordName);
            return false;
        }
        LogWarning("Kept result of " + step.What + " dropped: " + which);
        ::unlinkat(folder_.Fd(), step.RecordName.c_str(), 0);
        records_held_.erase(step.RecordName);
        std::scoped_lock lock(mutex_);
        --records_;
        return true;
    });
}
