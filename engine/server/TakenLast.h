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
#include <string>
#include <string_view>

namespace kept {

inline constexpr const char* kTakenFile = "taken-last.json";

struct Taken {
    std::uint64_t Order = 0;
    std::int64_t AtMs = 0;  // wall clock: when it was taken
};
using TakenMap = std::map<std::string, Taken>;

std::string EncodeTaken(const TakenMap& taken);
// False when the text is no such file; entries of the wrong shape are left out.
bool DecodeTaken(std::string_view text, TakenMap& taken);

class TakenLast {
public:
    TakenLast(std::size_t maxRemembered, std::chrono::milliseconds horizon)
        : maxRemembered_(maxRemembered), horizon_(horizon) {}

    // The newest taken result of each visit activity, as the folder says.
    TakenMap Load(int folderFd) const;
    // The server took a result: remembered unless a newer one of its visit
    // activity was, by this program or another.
    void Remember(int folderFd, const std::string& key, std::uint64_t order) const;
    // A temporary file of taken results a program killed while writing it
    // left; never the one a program is writing now.
    void RemoveLeftover(int folderFd) const;
    // The name of that temporary file.
    static std::string LeftoverName();

private:
    const std::size_t maxRemembered_;
    const std::chrono::milliseconds horizon_;
};

}  // namespace kept
