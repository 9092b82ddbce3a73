// The entries of a list answer (available activities, machines) that could
// not be read. One odd entry must not stop a gym: it is left out, the rest
// are used, and one line names the entries left out (their id, or their
// place when they have no readable id, and why). A list read again and again
// (the start-up asked again, the second server reloaded) names the same
// entries through the repeat limiter, not on every read.
// Internal to engine/readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"

namespace readers_detail {

class LeftOutEntries {
public:
    // At most this many entries are named in the line; the rest are counted.
    static constexpr std::size_t NamedAtMost = 10;

    // The entry at `place` of the list, and why it could not be read.
    void Add(const JsonNode& entry, std::size_t place, std::string_view why);

    // Logs what was left out of the list named `list` (of `listed` entries)
    // through that list's repeat limiter; a list read whole after entries
    // were left out says so once.
    void Report(const std::string& list, std::size_t listed) const;

    std::size_t Count() const { return count_; }

private:
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

// The reader's repeat limiters start afresh (tests).
void ForgetLeftOutEntries();

}  // namespace readers_detail
