// The taking over of what ended programs left (see the header).
#include "engine/kept_results/ResultSpoolTakeover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "engine/kept_results/KeptRecord.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace kept {

Takeover::Takeover(const std::string& self, std::filesystem::path leftBeside, std::size_t maxRecords,
                   std::size_t maxRecordBytes, std::chrono::milliseconds grace, NameSource nextName)
    : leftBeside_(std::move(leftBeside)), maxRecords_(maxRecords), maxRecordBytes_(maxRecordBytes),
      runStartOrder_(NextUploadOrder()), nextName_(std::move(nextName)), self_(self), others_(self, grace),
      othersBeside_(self, grace) {}

void Takeover::Unreachable(const std::string& why) {
    if (why != scanProblem_) {
        LogError("Kept results: the folder cannot be looked at (" + why + ")");
    }
    scanProblem_ = why;
}

std::vector<Claimed> Takeover::Scan(const KeptFolder& folder, TakenLast& takenLast, std::size_t room) {
    scanProblem_.clear();
    std::string why;
    const std::optional<std::vector<std::string>> names = folder.List(why);
    if (!names) {
        LogError("Kept results: the folder " + folder.Path().string() + " cannot be read (" + why + ")");
        return {};
    }
    Listing listing = Sorted(*names);
    const int folderFd = folder.Fd();
    if (listing.TakenLeftover) {
        takenLast.RemoveLeftover(folderFd);
    }
    others_.LookAtLocks(folderFd, listing.LockOwners);
    std::vector<Claimed> found = ClaimRecords(folder, listing, room);
    others_.ReleaseEnded(folderFd);
    TakeOverLeftBeside(folderFd, found, room);
    OrderThoseAhead(found);
    DropOlderThanTaken(folderFd, takenLast, found);
    DropCopies(folderFd, found);
    // The look's renames and removals, kept over a power cut before what it
    // claimed is handed on: a record removed here and back after a cut
    // would be sent again, one claimed and back under its old name would
    // be taken over again.
    if (std::exchange(moved_, false)) {
        SyncFolder(folderFd);
    }
    std::sort(found.begin(), found.end(),
              [](const Claimed& a, const Claimed& b) { return a.Step.Order < b.Step.Order; });
    // A result acknowledged from now on is newer than every one taken over.
    for (const Claimed& claimed : found) {
        RaiseUploadOrder(claimed.Step.Order);
    }
    return found;
}

// A folder's names by what they are.
Takeover::Listing Takeover::Sorted(const std::vector<std::string>& names) {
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
void Takeover::TakeOverLeftBeside(int folderFd, std::vector<Claimed>& found, std::size_t& room) {
    if (leftBeside_.empty()) {
        return;
    }
    const int fd = ::open(leftBeside_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            SayOnce("Kept results: " + leftBeside_.string() + " cannot be looked at (" + SystemErrorText(errno) +
                    "); what a start left there is not taken over");
        }
        return;
    }
    struct stat info {};
    std::string why;
    std::optional<std::vector<std::string>> names;
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        SayOnce("Kept results: " + leftBeside_.string() +
                " is not this program's own (another user's, or others may write it); what is in it is not taken "
                "over");
    } else if (!(names = KeptFolder::ListAt(fd, why))) {
        SayOnce("Kept results: " + leftBeside_.string() + " cannot be read (" + why + ")");
    }
    if (!names) {
        ::close(fd);
        return;
    }
    Listing listing = Sorted(*names);
    const std::set<std::string> listed(listing.Records.begin(), listing.Records.end());
    std::erase_if(takenBeside_, [&](const std::string& name) { return listed.count(name) == 0; });
    othersBeside_.LookAtLocks(fd, listing.LockOwners);
    std::sort(listing.Records.begin(), listing.Records.end());
    const Clock::time_point now = Clock::now();
    std::vector<std::string> candidates;
    for (const std::string& name : listing.Records) {
        if (takenBeside_.count(name) == 0 && othersBeside_.MayTake(fd, OwnerOfRecord(name), now)) {
            candidates.push_back(name);
        }
    }
    if (candidates.empty() || room == 0) {
        othersBeside_.ReleaseEnded(fd);
        ::close(fd);
        return;  // the cap's line comes from this program's own folder
    }
    // The folder's turn is held for the claim's one write, and again for
    // the settling one, never while the records are copied.
    TakenBeside takenBeside(folderFd, maxRecords_, self_);
    TakenBeside::Claim claim = takenBeside.ClaimNames(listed, candidates, room);
    if (!claim.Problem.empty()) {
        SayOnce("Kept results: " + claim.Problem +
                (claim.Had ? "; what is taken over from " + leftBeside_.string() + " is remembered until the stop"
                           : "; what a start left beside is taken over later"));
    }
    if (!claim.Had) {
        othersBeside_.ReleaseEnded(fd);
        ::close(fd);
        return;
    }
    takenBeside_.insert(claim.TakenBefore.begin(), claim.TakenBefore.end());
    std::set<std::string> stayed;
    std::size_t taken = 0;
    for (const std::string& name : claim.Names) {
        if (room == 0) {
            break;
        }
        bool stays = false;
        std::optional<Claimed> claimed = CopyLeftBeside(folderFd, fd, name, stays);
        if (claimed) {
            found.push_back(std::move(*claimed));
            --room;
            ++taken;
        }
        if (stays) {
            // Whatever the file says, not taken over again in this run.
            takenBeside_.insert(name);
            stayed.insert(name);
        }
    }
    othersBeside_.ReleaseEnded(fd);
    // The records removed there stay removed before the taken-beside memory
    // forgets their names.
    SyncFolder(fd);
    ::close(fd);
    if (!takenBeside.Settle(stayed, why)) {
        SayOnce("Kept results: what was taken over from " + leftBeside_.string() + " is not remembered (" + why +
                "); the next start may send it again");
    }
    if (taken > 0) {
        LogWarning("Kept results: " + std::to_string(taken) + " results a start left in " + leftBeside_.string() +
                   " taken over");
    }
    if (!stayed.empty()) {
        SayOnce("Kept results: records in " + leftBeside_.string() +
                " cannot be removed there; each is taken over once, and not again at a later start");
    }
}

// One record of that folder: read without following a link, written into
// this program's folder under a name of its own, then removed there (set
// aside when it cannot be read). None when it is not taken over; `stays`
// when it is there still and not to be looked at again in this run.
std::optional<Claimed> Takeover::CopyLeftBeside(int folderFd, int fd, const std::string& name, bool& stays) {
    std::string why;
    std::optional<std::string> text = ReadAt(fd, name, maxRecordBytes_, why);
    if (!text || !DecodeUploadRecord(*text, why)) {
        const std::string aside = name + kDamagedSuffix;
        stays = ::renameat(fd, name.c_str(), fd, aside.c_str()) != 0;
        LogError("Kept result " + ControlsMasked(name) + " in " + leftBeside_.string() + " cannot be read (" +
                 ControlsMasked(why) + "); " + (!stays ? "set aside as " + ControlsMasked(aside) : "left in place"));
        return std::nullopt;
    }
    const std::string claimed = nextName_();
    if (!WriteAt(folderFd, claimed, *text, why)) {
        LogError("Kept result " + ControlsMasked(name) + " in " + leftBeside_.string() + " not taken over (" + why +
                 "); tried again later");
        return std::nullopt;
    }
    stays = ::unlinkat(fd, name.c_str(), 0) != 0;
    return ReadClaimed(folderFd, claimed, claimed);
}

// Each record of an ended program renamed into this program's own name (a
// rename of one file succeeds only once), then read.
std::vector<Claimed> Takeover::ClaimRecords(const KeptFolder& folder, Listing& listing, std::size_t& room) {
    const int folderFd = folder.Fd();
    const Clock::time_point now = Clock::now();
    const auto mayTake = [&](const std::string& name) { return others_.MayTake(folderFd, OwnerOfRecord(name), now); };
    std::vector<std::string>& records = listing.Records;
    std::set<std::string> listed(records.begin(), records.end());
    for (const std::string& temporary : listing.Temporaries) {
        const std::string name = temporary.substr(1, temporary.size() - 1 - std::strlen(kTempSuffix));
        if (mayTake(name) && FinishRename(folderFd, temporary, name) && listed.insert(name).second) {
            records.push_back(name);
        }
    }
    std::sort(records.begin(), records.end());
    std::vector<Claimed> found;
    bool full = false;
    for (const std::string& name : records) {
        if (!mayTake(name)) {
            continue;
        }
        if (room == 0) {
            full = true;
            break;
        }
        const std::string claimed = nextName_();
        if (::renameat(folderFd, name.c_str(), folderFd, claimed.c_str()) != 0) {
            continue;  // another program took it first
        }
        moved_ = true;
        if (std::optional<Claimed> read = ReadClaimed(folderFd, claimed, name)) {
            --room;
            found.push_back(std::move(*read));
        }
    }
    if (full && !fullSaid_) {
        LogWarning("Kept results: " + std::to_string(maxRecords_) + " are taken up already; the others stay in " +
                   folder.Path().string() + " for later");
    }
    fullSaid_ = full;
    return found;
}

// A record an ended program left under its temporary name (killed between
// its sync and its rename): renamed into place when it is complete, as that
// program would have, else removed. True when it is in place now.
bool Takeover::FinishRename(int folderFd, const std::string& temporary, const std::string& name) {
    std::string why;
    std::optional<std::string> text = ReadAt(folderFd, temporary, maxRecordBytes_, why);
    if (text && DecodeUploadRecord(*text, why) &&
        ::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) == 0) {
        moved_ = true;
        LogWarning("Kept results: " + ControlsMasked(name) +
                   ", left complete under a temporary name by a program that ended, taken over");
        return true;
    }
    if (::unlinkat(folderFd, temporary.c_str(), 0) == 0) {
        moved_ = true;
        LogWarning("Kept results: " + ControlsMasked(temporary) + ", a record a program that ended left unfinished (" +
                   ControlsMasked(why) + "), removed");
    }
    return false;
}

// A claimed record, read; none when it is set aside. However long ago it
// was acknowledged, it is tried for the tries it has left. One that cannot
// be read is named, and set aside, by the name it was left under
// (`leftAs`), so that the log and the folder say whose it was.
std::optional<Claimed> Takeover::ReadClaimed(int folderFd, const std::string& name, const std::string& leftAs) {
    std::string why;
    std::optional<UploadStep> step;
    std::optional<std::string> text = ReadAt(folderFd, name, maxRecordBytes_, why);
    if (text) {
        step = DecodeUploadRecord(*text, why);
    }
    if (!step) {
        // Never over a file already set aside there: then under this
        // program's name for it, which no other file has.
        std::string aside = leftAs + kDamagedSuffix;
        bool moved = ::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && aside != name + kDamagedSuffix) {
            aside = name + kDamagedSuffix;
            moved = ::renameat(folderFd, name.c_str(), folderFd, aside.c_str()) == 0;
        }
        moved_ = moved_ || moved;
        LogError("Kept result " + ControlsMasked(leftAs) + (leftAs != name ? " (taken over as " + name + ")" : "") +
                 " cannot be read (" + ControlsMasked(why) + "); " +
                 (moved ? "set aside as " + ControlsMasked(aside) : "left in place"));
        return std::nullopt;
    }
    const StampVerdict verdict = JudgeStamps(*step, WallClockMs(), runStartOrder_);
    step->RecordName = name;
    // Stamped "later than now": the clock stepped back since. It is older
    // than this run's results, at this start and the next.
    if (verdict.AcknowledgedAhead) {
        LogWarning("Kept result of " + step->What + ": acknowledged ahead of the clock; stamped now");
    }
    if (verdict.OrderedAhead) {
        LogWarning("Kept result of " + step->What +
                   ": stamped ahead of the clock; it counts as older than the results acknowledged in this run");
    }
    const bool rewrite = verdict.AcknowledgedAhead || verdict.OrderedAhead;
    std::string content = rewrite ? EncodeUploadRecord(*step) : std::move(*text);
    return Claimed{std::move(*step), std::move(content), rewrite, verdict.OrderedAhead ? verdict.OrderWas : 0};
}

// Records stamped ahead of the clock count as left at this run's start, and
// keep their order among themselves: the newest of them just below this
// run's first order, each older one a step below the next.
void Takeover::OrderThoseAhead(std::vector<Claimed>& found) const {
    std::vector<Claimed*> ahead;
    for (Claimed& claimed : found) {
        if (claimed.StampedAheadOrder != 0) {
            ahead.push_back(&claimed);
        }
    }
    std::sort(ahead.begin(), ahead.end(),
              [](const Claimed* a, const Claimed* b) { return a->StampedAheadOrder > b->StampedAheadOrder; });
    std::uint64_t order = runStartOrder_;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        // Copies of one result (stamped alike) stay alike.
        if (i > 0 && ahead[i]->StampedAheadOrder != ahead[i - 1]->StampedAheadOrder && order > 1) {
            --order;
        }
        ahead[i]->Step.Order = order;
        ahead[i]->Content = EncodeUploadRecord(ahead[i]->Step);
    }
}

// What makes copies of one result one: its visit activity, its order as
// it was read (before one stamped ahead was given a place in this run) and
// a digest of its body (a body may be large; the digest only tells copies
// of one result apart from other results of the same order, which no clock
// gives).
Takeover::ResultIdentity Takeover::IdentityOf(const Claimed& claimed) {
    const UploadStep& step = claimed.Step;
    return ResultIdentity{VisitActivityKey(step), claimed.StampedAheadOrder != 0 ? claimed.StampedAheadOrder : step.Order,
                          std::hash<std::string>{}(step.ActivityBody)};
}

// The same result twice (a start killed after it copied a record left
// beside and before that record went or was remembered; a program killed
// while it took records over, whose copies this one takes over later): one
// of them goes, so that the server gets it once. Within one look, the one
// furthest along is kept; a copy of a result taken over at an earlier look
// in this run goes, however long ago that was (a result is tried for its
// tries, not for a span of time: only the bound forgets).
void Takeover::DropCopies(int folderFd, std::vector<Claimed>& found) {
    const Clock::time_point now = Clock::now();
    std::map<ResultIdentity, std::size_t> first;
    std::vector<bool> copy(found.size(), false);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ResultIdentity identity = IdentityOf(found[i]);
        if (takenInRun_.count(identity) != 0) {
            copy[i] = true;
            continue;
        }
        const auto [at, added] = first.emplace(identity, i);
        if (added) {
            continue;
        }
        std::size_t drop = i;
        if (found[i].Step.ActivityTaken && !found[at->second].Step.ActivityTaken) {
            drop = at->second;
            at->second = i;
        }
        copy[drop] = true;
    }
    std::vector<Claimed> remaining;
    remaining.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!copy[i]) {
            remaining.push_back(std::move(found[i]));
            continue;
        }
        LogWarning("Kept result of " + found[i].Step.What + ": a second copy of a result taken over, removed");
        ::unlinkat(folderFd, found[i].Step.RecordName.c_str(), 0);
        moved_ = true;
    }
    found = std::move(remaining);
    for (const Claimed& claimed : found) {
        takenInRun_.emplace(IdentityOf(claimed), now);
    }
    // Bounded whatever the looks find: the oldest go first.
    const std::size_t bound = kCopiesRememberedPerRecord * maxRecords_;
    if (takenInRun_.size() > bound) {
        std::vector<decltype(takenInRun_)::iterator> byAge;
        for (auto it = takenInRun_.begin(); it != takenInRun_.end(); ++it) {
            byAge.push_back(it);
        }
        const std::size_t extra = takenInRun_.size() - bound;
        std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(extra), byAge.end(),
                         [](const auto& a, const auto& b) { return a->second < b->second; });
        for (std::size_t i = 0; i < extra; ++i) {
            takenInRun_.erase(byAge[i]);
        }
    }
}

// Of results taken over, those older than one the server took already of the
// same visit activity: dropped, or left with their visit update only, so
// that the server ends with the newest.
void Takeover::DropOlderThanTaken(int folderFd, TakenLast& takenLast, std::vector<Claimed>& found) {
    if (found.empty()) {
        return;
    }
    const TakenMap taken = takenLast.Load(folderFd);
    const std::int64_t now = WallClockMs();
    std::erase_if(found, [&](Claimed& claimed) {
        UploadStep& step = claimed.Step;
        // An equal order is that very result, taken already.
        const auto newer = taken.find(VisitActivityKey(step));
        if (newer == taken.end() || !TakenLast::Covers(newer->second, step.Order, now) || step.ActivityTaken) {
            return false;
        }
        const std::string which = newer->second.Order == step.Order
                                      ? "it was taken already"
                                      : "a newer result of the same visit activity was taken already";
        if (step.VisitFollows) {
            LogWarning("Kept result of " + step.What + ": its activity result is dropped, " + which +
                       "; only its visit update is sent");
            step.ActivityTaken = true;
            claimed.Content = EncodeUploadRecord(step);
            claimed.Rewrite = true;
            return false;
        }
        LogWarning("Kept result of " + step.What + " dropped: " + which);
        ::unlinkat(folderFd, step.RecordName.c_str(), 0);
        moved_ = true;
        return true;
    });
}

void Takeover::SayOnce(const std::string& line) {
    if (saidBeside_.insert(line).second) {
        LogWarning(line);
    }
}

}  // namespace kept
