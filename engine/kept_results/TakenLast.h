// "taken-last.json" beside the records: for the retry horizon, the order of
// the newest result of each visit activity the server took, through any
// program, so that an older result taken over later is not sent over it.
// Programs take turns on the folder's own lock (flock on the folder) while
// one of them replaces the file. Only the spool's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "engine/kept_results/KeptFolder.h"

namespace kept {

inline constexpr const char* kTakenFile = "taken-last.json";
// The records of the program folder's own "Kept results" taken over but not
// removed there (a read-only program folder), by name: each is taken over
// once, however often the program starts.
inline constexpr const char* kTakenBesideFile = "taken-beside.json";

struct Taken {
    std::uint64_t Order = 0;
    std::int64_t AtMs = 0;  // wall clock: when it was taken
};
using TakenMap = std::map<std::string, Taken>;

std::string EncodeTaken(const TakenMap& taken);
// False when the text is no such file; entries of the wrong shape, or with a
// stamp no clock can have written, are left out.
bool DecodeTaken(std::string_view text, TakenMap& taken);
// Entries taken longer than the horizon ago go, then the oldest beyond the
// bound.
void AgeOut(TakenMap& taken, std::int64_t nowMs, std::int64_t horizonMs, std::size_t maxRemembered);

class TakenLast {
public:
    TakenLast(std::size_t maxRemembered, std::chrono::milliseconds horizon)
        : maxRemembered_(maxRemembered), horizon_(horizon) {}

    // The newest taken result of each visit activity, as the folder says.
    // An entry taken "later than now" (the clock stepped back since) counts
    // its age from now.
    TakenMap Load(int folderFd);
    // Whether an entry says that a result of `order` is the one taken or an
    // older one: not when its order lies ahead of the clock.
    static bool Covers(const Taken& entry, std::uint64_t order, std::int64_t nowMs);
    // The server took a result: remembered unless a newer one of its visit
    // activity was, by this program or another. A file that is no regular
    // file (a folder) is set aside and written anew.
    void Remember(int folderFd, const std::string& key, std::uint64_t order);
    // A temporary file of taken results a program killed while writing it
    // left; never the one a program is writing now.
    void RemoveLeftover(int folderFd) const;
    // The name of that temporary file.
    static std::string LeftoverName();
    // Whether a name is the temporary file of this or of the taken-beside
    // memory.
    static bool IsLeftover(const std::string& name);

private:
    // A line, said once until the file is written again.
    void Say(const std::string& line);
    void SetAsideUnlessFile(int folderFd);

    const std::size_t maxRemembered_;
    const std::chrono::milliseconds horizon_;
    std::set<std::string> said_;  // until a write succeeds
};

std::string EncodeTakenBeside(const std::set<std::string>& names);
bool DecodeTakenBeside(std::string_view text, std::set<std::string>& names);

// The taken-beside memory, read and held for one look at the records beside:
// the folder's turn is held meanwhile, so that two programs side by side take
// each record over once.
class TakenBeside {
public:
    TakenBeside(int folderFd, std::size_t maxRemembered);
    TakenBeside(const TakenBeside&) = delete;
    TakenBeside& operator=(const TakenBeside&) = delete;

    // False when the turn could not be had (nothing is taken over then);
    // Problem() says why, and also when the file could not be read.
    bool Usable() const;
    const std::string& Problem() const { return why_; }
    bool Has(const std::string& name) const;
    bool Full() const;
    void Add(const std::string& name);
    // Names no longer in the folder beside are forgotten.
    void KeepOnly(const std::set<std::string>& listed);
    bool Save(std::string& why);

private:
    const int folderFd_;
    const std::size_t maxRemembered_;
    FolderTurn turn_;
    std::set<std::string> names_;
    std::string why_;
    bool changed_ = false;
};

}  // namespace kept
