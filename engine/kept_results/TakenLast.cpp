// The newest taken result of each visit activity, remembered in the folder.
#include "engine/kept_results/TakenLast.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptLocks.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace kept {

namespace {

// DecodeTaken accepts a file only when this format number matches exactly, so a different value
// makes every other program's taken-last file unreadable to this one and theirs to it.
constexpr const char* kTakenFormatKey = "taken last";
constexpr int kTakenFormat = 1;
constexpr const char* kTakenListKey = "visit activities";
constexpr const char* kTakenOrderKey = "order";
constexpr const char* kTakenAtKey = "taken at";
// A journal line's visit activity.
constexpr const char* kTakenKeyKey = "visit activity";
// Room in the file for one visit activity (its key is a server and an id).
constexpr std::size_t kTakenEntryBytes = 256;

// DecodeTakenBeside rejects any file whose format number is not exactly this one.
constexpr const char* kBesideFormatKey = "taken beside";
constexpr int kBesideFormat = 1;
constexpr const char* kBesideListKey = "records";
constexpr const char* kBesideTakingKey = "being taken";
// Room in the file for one record's name.
constexpr std::size_t kBesideEntryBytes = 256;

}  // namespace

// Written as text directly: the list is in key order already, and building
// an ordered JSON object would look each key up among those before it.
std::string EncodeTaken(const TakenMap& taken) {
    // The text is a format number followed by an object with one member per visit activity. An
    // empty map gives an empty inner object.
    std::string text = "{" + JsonStringText(kTakenFormatKey) + ":" + std::to_string(kTakenFormat) + "," +
                       JsonStringText(kTakenListKey) + ":{";
    const std::string orderKey = JsonStringText(kTakenOrderKey);
    const std::string atKey = JsonStringText(kTakenAtKey);
    // A comma goes before every entry except the first, so the output has no trailing comma.
    bool first = true;
    for (const auto& [key, entry] : taken) {
        if (!first) {
            text += ',';
        }
        first = false;
        text += JsonStringText(key);
        text += ":{" + orderKey + ":" + std::to_string(entry.Order) + "," + atKey + ":" + std::to_string(entry.AtMs) + "}";
    }
    return text + "}}\n";
}

// Entries are merged into `taken` rather than replacing it: an existing key is overwritten and
// other keys stay. A negative order fails the unsigned check, so that entry is skipped.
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
            at->is_number_integer() && PlausibleOrder(order->get<std::uint64_t>()) &&
            PlausibleStamp(at->get<std::int64_t>())) {
            taken[key] = Taken{order->get<std::uint64_t>(), at->get<std::int64_t>()};
        }
    }
    return true;
}

// Entries past the span go first. Only if the map is still over the bound are the oldest trimmed.
// For example, 5 left with a bound of 3 gives an extra of 2, and the two smallest (AtMs, key)
// pairs are erased.
void AgeOut(TakenMap& taken, std::int64_t nowMs, std::int64_t spanMs, std::size_t maxRemembered) {
    std::erase_if(taken, [&](const auto& item) { return PastHorizon(item.second.AtMs, nowMs, spanMs); });
    if (taken.size() <= maxRemembered) {
        return;
    }
    // The oldest go (of those taken at one moment, the first by key).
    std::vector<TakenMap::iterator> byAge;
    // Erasing a std::map element leaves iterators to the other elements valid, so the iterators
    // stored here can be erased one after another.
    byAge.reserve(taken.size());
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        byAge.push_back(it);
    }
    const std::size_t extra = taken.size() - maxRemembered;
    // nth_element only partitions the iterators, which is cheaper than a full sort. The first
    // `extra` iterators end up the oldest, in no particular order among themselves.
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(extra), byAge.end(),
                     [](const TakenMap::iterator& a, const TakenMap::iterator& b) {
                         return std::tie(a->second.AtMs, a->first) < std::tie(b->second.AtMs, b->first);
                     });
    for (std::size_t i = 0; i < extra; ++i) {
        taken.erase(byAge[i]);
    }
}

// The set is built before taking the lock, so the lock is held only for the move.
void TakenActivities::Replace(const TakenMap& taken) {
    std::set<std::string> keys;
    for (const auto& [key, entry] : taken) {
        keys.insert(key);
    }
    std::scoped_lock lock(mutex_);
    keys_ = std::move(keys);
}

bool TakenActivities::Holds(const std::string& key) const {
    std::scoped_lock lock(mutex_);
    return keys_.count(key) != 0;
}

std::string TakenLast::LeftoverName(const std::string& file) { return "." + file + kTempSuffix; }

// The journal's byte bound grows with the number of entries kept; for example, 1000 entries allow
// 256000 bytes.
TakenLast::TakenLast(std::size_t maxRemembered, std::chrono::milliseconds span, JournalBounds bounds)
    : JournaledMemory(kTakenFile, maxRemembered * kTakenEntryBytes, bounds), maxRemembered_(maxRemembered),
      span_(span) {}

// After Read, `taken_` is moved out and Clear resets it and restamps readAtMs_. This way the
// member holds entries only while files are read or written.
TakenMap TakenLast::Load(int folderFd) {
    Read(folderFd);
    FromNow(readAtMs_);
    TakenMap taken = std::move(taken_);
    Clear();
    return taken;
}

void TakenLast::Clear() {
    taken_.clear();
    readAtMs_ = WallClockMs();
}

// A stamp ahead of `nowMs` becomes the earlier of now and the first read. Its age is then counted
// from a moment the clock has already passed.
void TakenLast::FromNow(std::int64_t nowMs) {
    for (auto& [key, entry] : taken_) {
        if (StampAhead(entry.AtMs, nowMs)) {
            entry.AtMs = std::min(nowMs, FirstReadMs());
        }
    }
}

// For example, with entry order 7: order 5 is covered, and so is 7. Order 9 is not covered. Order
// 5 is also not covered when 7 lies ahead of the clock.
bool TakenLast::Covers(const Taken& entry, std::uint64_t order, std::int64_t nowMs) {
    return entry.Order >= order && !OrderAhead(entry.Order, nowMs);
}

// The journal line uses the same keys ApplyLine reads back, stamped with the wall clock at the
// call.
void TakenLast::Remember(const std::string& key, std::uint64_t order) {
    Note("{" + JsonStringText(kTakenKeyKey) + ":" + JsonStringText(key) + "," + JsonStringText(kTakenOrderKey) + ":" +
         std::to_string(order) + "," + JsonStringText(kTakenAtKey) + ":" + std::to_string(WallClockMs()) + "}");
}

// A journal line: the newest order of a visit activity wins, whichever
// line or file said it first.
bool TakenLast::ApplyLine(std::string_view line) {
    const std::optional<JsonNode> root = TryParseJson(line);
    if (!root || !root->is_object()) {
        return false;
    }
    const auto key = root->find(kTakenKeyKey);
    const auto order = root->find(kTakenOrderKey);
    const auto at = root->find(kTakenAtKey);
    if (key == root->end() || !key->is_string() || order == root->end() || !order->is_number_unsigned() ||
        at == root->end() || !at->is_number_integer() || !PlausibleOrder(order->get<std::uint64_t>()) ||
        !PlausibleStamp(at->get<std::int64_t>())) {
        return false;
    }
    const Taken entry{order->get<std::uint64_t>(), at->get<std::int64_t>()};
    // try_emplace keeps the held entry when the key exists. For example, with held order 9, a line
    // with order 4 leaves 9 in place. With held order 4, a line with order 9 replaces it. With
    // equal orders, the held stamp stays.
    const auto [held, added] = taken_.try_emplace(key->get<std::string>(), entry);
    if (!added && !Covers(held->second, entry.Order, readAtMs_)) {
        held->second = entry;
    }
    return true;
}

// Stamps ahead of the clock are clamped before aging, so the span is measured from a time that has
// passed. The journaled lines are folded into the snapshot that is written.
std::string TakenLast::EncodeSnapshot(std::int64_t nowMs) {
    FromNow(nowMs);
    AgeOut(taken_, nowMs, span_.count(), maxRemembered_);
    return EncodeTaken(taken_);
}

void TakenLast::RemoveLeftover(int folderFd) const {
    // A zero wait means that when another program holds the folder's turn, nothing is removed this
    // time. Holding the turn means no program is writing one of these files now. Unlink failures,
    // including an absent file, are ignored.
    const FolderTurn turn(folderFd, std::chrono::milliseconds(0));
    if (turn.Held()) {
        for (const char* file : {kTakenFile, kTakenBesideFile, kAcknowledgedFile}) {
            ::unlinkat(folderFd, LeftoverName(file).c_str(), 0);
        }
    }
}

bool TakenLast::IsLeftover(const std::string& name) {
    return name == LeftoverName(kTakenFile) || name == LeftoverName(kTakenBesideFile) ||
           name == LeftoverName(kAcknowledgedFile);
}

// Both finished records and every program's pending claims count against the same maxRemembered_
// bound.
std::size_t TakenBesideState::Size() const {
    std::size_t size = Taken.size();
    for (const auto& [program, names] : Taking) {
        size += names.size();
    }
    return size;
}

// Programs with no claims are left out, and the "being taken" member is omitted when no program
// has any. The replace handler substitutes invalid UTF-8 instead of throwing, and -1 gives compact
// one-line output.
std::string EncodeTakenBeside(const TakenBesideState& state) {
    JsonNode taking = JsonNode::object();
    for (const auto& [program, names] : state.Taking) {
        if (!names.empty()) {
            taking[program] = names;  // a program or two, each a bounded list
        }
    }
    JsonNode root = JsonNode::object();
    root[kBesideFormatKey] = kBesideFormat;
    root[kBesideListKey] = state.Taken;
    if (!taking.empty()) {
        root[kBesideTakingKey] = std::move(taking);
    }
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Names are added to `state` as they are read. Non-string names, and programs whose value is not
// an array, are skipped rather than failing the file.
bool DecodeTakenBeside(std::string_view text, TakenBesideState& state) {
    const std::optional<JsonNode> root = TryParseJson(text);
    if (!root || !root->is_object()) {
        return false;
    }
    const auto format = root->find(kBesideFormatKey);
    const auto list = root->find(kBesideListKey);
    if (format == root->end() || !format->is_number_integer() || format->get<int>() != kBesideFormat ||
        list == root->end() || !list->is_array()) {
        return false;
    }
    for (const JsonNode& name : *list) {
        if (name.is_string()) {
            state.Taken.insert(name.get<std::string>());
        }
    }
    // Written by programs that know of it; older ones leave it out.
    const auto taking = root->find(kBesideTakingKey);
    if (taking != root->end() && taking->is_object()) {
        for (const auto& [program, names] : taking->items()) {
            if (!names.is_array()) {
                continue;
            }
            for (const JsonNode& name : names) {
                if (name.is_string()) {
                    state.Taking[program].insert(name.get<std::string>());
                }
            }
        }
    }
    return true;
}

// Only an absent file counts as empty and readable; any other stat error still tries the read. The
// size limit matches the per-record room times the bound.
bool TakenBeside::Load(TakenBesideState& state, std::string& why) const {
    struct stat info {};
    if (::fstatat(folderFd_, kTakenBesideFile, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return true;
    }
    std::string problem = "not in its format";
    const std::optional<std::string> text =
        ReadAt(folderFd_, kTakenBesideFile, maxRemembered_ * kBesideEntryBytes, problem);
    // On a read or decode failure, `state` is emptied so that callers rebuild from nothing and the
    // next Save replaces the bad file.
    if (!text || !DecodeTakenBeside(*text, state)) {
        why = std::string(kTakenBesideFile) + " cannot be read (" + problem + ")";
        state = {};
        return false;
    }
    return true;
}

bool TakenBeside::Save(const TakenBesideState& state, std::string& why) const {
    std::string problem;
    // An empty state removes the file rather than writing an empty one. A file already gone counts
    // as success.
    if (state.Taken.empty() && state.Taking.empty()) {
        if (::unlinkat(folderFd_, kTakenBesideFile, 0) == 0 || errno == ENOENT) {
            return true;
        }
        problem = SystemErrorText(errno);
    } else if (WriteAt(folderFd_, kTakenBesideFile, EncodeTakenBeside(state), problem)) {
        return true;
    }
    why = std::string(kTakenBesideFile) + " cannot be written (" + problem + ")";
    return false;
}

TakenBeside::Claim TakenBeside::ClaimNames(const std::set<std::string>& listed,
                                           const std::vector<std::string>& candidates, std::size_t room) {
    Claim claim;
    const FolderTurn turn(folderFd_, kFolderTurnWait);
    if (!turn.Held()) {
        claim.Problem = SystemErrorText(turn.Error());
        return claim;
    }
    claim.Had = true;
    TakenBesideState state;
    // An unreadable file sets `changed`, so it is rewritten even when nothing is claimed.
    bool changed = !Load(state, claim.Problem);
    changed = std::erase_if(state.Taken, [&](const std::string& name) { return listed.count(name) == 0; }) > 0 ||
              changed;
    // Claims of a program that has ended (killed while it took them over)
    // are free again; so are this program's own not settled.
    changed = std::erase_if(state.Taking,
                            [&](const auto& item) { return item.first == self_ || !ProgramRuns(item.first); }) > 0 ||
              changed;
    std::set<std::string> takingElsewhere;
    for (auto& [program, names] : state.Taking) {
        changed = std::erase_if(names, [&](const std::string& name) { return listed.count(name) == 0; }) > 0 ||
                  changed;
        takingElsewhere.insert(names.begin(), names.end());
    }
    // Programs left with no names are dropped without setting `changed`, because encoding omits
    // them anyway.
    std::erase_if(state.Taking, [](const auto& item) { return item.second.empty(); });
    // TakenBefore is copied before any claims are made, so it holds only finished records.
    claim.TakenBefore = state.Taken;
    std::set<std::string>& mine = state.Taking[self_];
    // For example, with room 2 and candidates a, b, c where b is already taken, a and c are
    // claimed. insert().second skips a name that appears twice in `candidates`.
    for (const std::string& name : candidates) {
        if (claim.Names.size() >= room || state.Size() >= maxRemembered_) {
            break;
        }
        if (state.Taken.count(name) == 0 && takingElsewhere.count(name) == 0 && mine.insert(name).second) {
            claim.Names.push_back(name);
        }
    }
    if (mine.empty()) {
        state.Taking.erase(self_);
    }
    changed = changed || !claim.Names.empty();
    std::string why;
    // A Load problem already in Problem is kept in preference to a Save failure message.
    if (changed && !Save(state, why) && claim.Problem.empty()) {
        claim.Problem = why;
    }
    return claim;
}

bool TakenBeside::Settle(const std::set<std::string>& taken, std::string& why) {
    const FolderTurn turn(folderFd_, kFolderTurnWait);
    if (!turn.Held()) {
        why = SystemErrorText(turn.Error());
        return false;
    }
    TakenBesideState state;
    std::string unread;
    // Load's result is ignored: an unreadable file leaves `state` empty, and the file is written
    // anew from this program's `taken`.
    Load(state, unread);  // unreadable: written anew
    state.Taking.erase(self_);
    // Names beyond the bound are let go rather than remembered, so they may be taken over again
    // later.
    for (const std::string& name : taken) {
        if (state.Size() >= maxRemembered_) {
            break;
        }
        state.Taken.insert(name);
    }
    return Save(state, why);
}

}  // namespace kept
