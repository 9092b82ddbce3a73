// The taking over of what ended programs left in the folder, and of what a
// start left beside the program's own settings file: the look at the folder,
// the claim of each record by a rename into a name of this program's, its
// reading, the age and order of its stamps, and what the taken-last memory
// says of it. It owns only what the looks need (the other programs' locks,
// lines said once); the records it claimed go to the spool's thread in one
// call (ResultSpool::Worker::Adopt), which owns them from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/server/UploadStep.h"

namespace kept {

// A record taken over: the result, its text as it is to be on disk, and
// whether that text is to be written again (a stamp or its state changed).
struct Claimed {
    UploadStep Step;
    std::string Content;
    bool Rewrite = false;
    // The order the record had when it was stamped ahead of the clock; 0
    // when it was not.
    std::uint64_t StampedAheadOrder = 0;
};

class Takeover {
public:
    // A name of this program's own for a record; the spool's thread gives
    // it, so that it never meets a name of a new result.
    using NameSource = std::function<std::string()>;

    Takeover(const std::string& self, std::filesystem::path leftBeside, std::size_t maxRecords,
             std::size_t maxRecordBytes, std::chrono::milliseconds grace, NameSource nextName);
    Takeover(const Takeover&) = delete;
    Takeover& operator=(const Takeover&) = delete;

    // The folder could not be looked at now (a line when that is new).
    void Unreachable(const std::string& why);
    // One look at the folder (open and this program's lock checked) and at
    // what was left beside: at most `room` records claimed, oldest first,
    // the folder synced after its renames and removals.
    std::vector<Claimed> Scan(const KeptFolder& folder, TakenLast& takenLast, std::size_t room);
    // At the last look, another program held the folder (its lock held:
    // it runs and has not let the folder go).
    bool OthersHold() const { return others_.AnyRunning(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Listing {
        std::set<std::string> LockOwners;
        std::vector<std::string> Records;
        std::vector<std::string> Temporaries;
        bool TakenLeftover = false;
    };
    static Listing Sorted(const std::vector<std::string>& names);
    std::vector<Claimed> ClaimRecords(const KeptFolder& folder, Listing& listing, std::size_t& room);
    void TakeOverLeftBeside(int folderFd, std::vector<Claimed>& found, std::size_t& room);
    std::optional<Claimed> CopyLeftBeside(int folderFd, int fd, const std::string& name, bool& stays);
    bool FinishRename(int folderFd, const std::string& temporary, const std::string& name);
    std::optional<Claimed> ReadClaimed(int folderFd, const std::string& name, const std::string& leftAs);
    void DropOlderThanTaken(int folderFd, TakenLast& takenLast, std::vector<Claimed>& found);
    void OrderThoseAhead(std::vector<Claimed>& found) const;
    // Visit activity, order as read, digest of the body.
    using ResultIdentity = std::tuple<std::string, std::uint64_t, std::size_t>;
    static ResultIdentity IdentityOf(const Claimed& claimed);
    void DropCopies(int folderFd, std::vector<Claimed>& found);
    void SayOnce(const std::string& line);

    const std::filesystem::path leftBeside_;
    const std::size_t maxRecords_;
    const std::size_t maxRecordBytes_;
    // Below every order this run gives: what a record stamped ahead of the
    // clock counts as.
    const std::uint64_t runStartOrder_;
    const NameSource nextName_;
    const std::string self_;
    OtherPrograms others_;
    OtherPrograms othersBeside_;        // the programs of leftBeside_
    std::set<std::string> saidBeside_;  // lines about leftBeside_, said once
    // Records of leftBeside_ taken over and left there: never again in this
    // run, whatever the taken-beside file says or could not say.
    std::set<std::string> takenBeside_;
    // The results taken over in this run, and when: a copy of one found at a
    // later look is the same result (bounded: the longest remembered go).
    std::map<ResultIdentity, Clock::time_point> takenInRun_;
    static constexpr std::size_t kCopiesRememberedPerRecord = 4;
    std::string scanProblem_;           // said once
    bool moved_ = false;                // a name in the folder renamed or removed since its last sync
    bool fullSaid_ = false;
};

}  // namespace kept
