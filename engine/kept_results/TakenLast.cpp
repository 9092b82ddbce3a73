// The newest taken result of each visit activity, remembered in the folder.
#include "engine/kept_results/TakenLast.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace kept {

namespace {

constexpr const char* kTakenFormatKey = "taken last";
constexpr int kTakenFormat = 1;
constexpr const char* kTakenListKey = "visit activities";
constexpr const char* kTakenOrderKey = "order";
constexpr const char* kTakenAtKey = "taken at";
// The longest wait for another program's write of the file.
constexpr std::chrono::seconds kTurnWait{2};
// Room in the file for one visit activity (its key is a server and an id).
constexpr std::size_t kTakenEntryBytes = 256;

constexpr const char* kBesideFormatKey = "taken beside";
constexpr int kBesideFormat = 1;
constexpr const char* kBesideListKey = "records";
// Room in the file for one record's name.
constexpr std::size_t kBesideEntryBytes = 256;

}  // namespace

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

void AgeOut(TakenMap& taken, std::int64_t nowMs, std::int64_t horizonMs, std::size_t maxRemembered) {
    std::erase_if(taken, [&](const auto& item) { return PastHorizon(item.second.AtMs, nowMs, horizonMs); });
    while (taken.size() > maxRemembered) {
        taken.erase(std::min_element(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
            return a.second.AtMs < b.second.AtMs;
        }));
    }
}

std::string TakenLast::LeftoverName() { return "." + std::string(kTakenFile) + kTempSuffix; }

TakenMap TakenLast::Load(int folderFd) {
    TakenMap taken;
    struct stat info {};
    if (::fstatat(folderFd, kTakenFile, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return taken;
    }
    std::string why = "not in its format";
    const std::optional<std::string> text = ReadAt(folderFd, kTakenFile, maxRemembered_ * kTakenEntryBytes, why);
    if (!text || !DecodeTaken(*text, taken)) {
        Say(std::string("Kept results: ") + kTakenFile + " cannot be read (" + why + "); written anew");
        return taken;
    }
    const std::int64_t now = WallClockMs();
    for (auto& [key, entry] : taken) {
        if (StampAhead(entry.AtMs, now)) {
            entry.AtMs = now;
        }
    }
    return taken;
}

bool TakenLast::Covers(const Taken& entry, std::uint64_t order, std::int64_t nowMs) {
    return entry.Order >= order && !OrderAhead(entry.Order, nowMs);
}

void TakenLast::Remember(int folderFd, const std::string& key, std::uint64_t order) {
    // Another program holds the folder's lock for one write at most; a lock
    // held for longer is no reason to stop the spool.
    const FolderTurn turn(folderFd, kTurnWait);
    if (!turn.Held()) {
        Say("Kept results: a taken result is not remembered (" + SystemErrorText(turn.Error()) + ")");
        return;
    }
    SetAsideUnlessFile(folderFd);
    TakenMap taken = Load(folderFd);
    const std::int64_t now = WallClockMs();
    Taken& entry = taken[key];
    if (!Covers(entry, order, now)) {
        entry = Taken{order, now};
        AgeOut(taken, now, horizon_.count(), maxRemembered_);
        std::string why;
        if (WriteAt(folderFd, kTakenFile, EncodeTaken(taken), why)) {
            said_.clear();
        } else {
            Say("Kept results: a taken result is not remembered (" + why + ")");
        }
    }
}

// A folder at the file's name cannot be replaced by a rename: it is moved
// aside (a link or a fifo is replaced by the write itself).
void TakenLast::SetAsideUnlessFile(int folderFd) {
    struct stat info {};
    if (::fstatat(folderFd, kTakenFile, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    const std::string aside = std::string(kTakenFile) + kDamagedSuffix;
    if (::renameat(folderFd, kTakenFile, folderFd, aside.c_str()) == 0) {
        LogWarning(std::string("Kept results: ") + kTakenFile + " was a folder; set aside as " + aside +
                   " and written anew");
    } else {
        Say(std::string("Kept results: ") + kTakenFile + " is a folder that cannot be set aside (" +
            SystemErrorText(errno) + "); taken results are not remembered");
    }
}

void TakenLast::Say(const std::string& line) {
    if (said_.insert(line).second) {
        LogWarning(line);
    }
}

void TakenLast::RemoveLeftover(int folderFd) const {
    const FolderTurn turn(folderFd, std::chrono::milliseconds(0));
    if (turn.Held()) {
        for (const char* file : {kTakenFile, kTakenBesideFile}) {
            ::unlinkat(folderFd, ("." + std::string(file) + kTempSuffix).c_str(), 0);
        }
    }
}

bool TakenLast::IsLeftover(const std::string& name) {
    return name == LeftoverName() || name == "." + std::string(kTakenBesideFile) + kTempSuffix;
}

std::string EncodeTakenBeside(const std::set<std::string>& names) {
    JsonNode root = JsonNode::object();
    root[kBesideFormatKey] = kBesideFormat;
    root[kBesideListKey] = names;
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool DecodeTakenBeside(std::string_view text, std::set<std::string>& names) {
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
            names.insert(name.get<std::string>());
        }
    }
    return true;
}

TakenBeside::TakenBeside(int folderFd, std::size_t maxRemembered)
    : folderFd_(folderFd), maxRemembered_(maxRemembered), turn_(folderFd, kTurnWait) {
    if (!turn_.Held()) {
        why_ = SystemErrorText(turn_.Error());
        return;
    }
    struct stat info {};
    if (::fstatat(folderFd, kTakenBesideFile, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return;
    }
    std::string why = "not in its format";
    const std::optional<std::string> text =
        ReadAt(folderFd, kTakenBesideFile, maxRemembered_ * kBesideEntryBytes, why);
    if (!text || !DecodeTakenBeside(*text, names_)) {
        why_ = std::string(kTakenBesideFile) + " cannot be read (" + why + ")";
        names_.clear();
        changed_ = true;  // written anew
    }
}

bool TakenBeside::Usable() const { return turn_.Held(); }

bool TakenBeside::Has(const std::string& name) const { return names_.count(name) != 0; }

bool TakenBeside::Full() const { return names_.size() >= maxRemembered_; }

void TakenBeside::Add(const std::string& name) { changed_ = names_.insert(name).second || changed_; }

void TakenBeside::KeepOnly(const std::set<std::string>& listed) {
    changed_ = std::erase_if(names_, [&](const std::string& name) { return listed.count(name) == 0; }) > 0 || changed_;
}

bool TakenBeside::Save(std::string& why) {
    if (!changed_) {
        return true;
    }
    if (names_.empty()) {
        if (::unlinkat(folderFd_, kTakenBesideFile, 0) == 0 || errno == ENOENT) {
            changed_ = false;
            return true;
        }
        why = SystemErrorText(errno);
        return false;
    }
    if (!WriteAt(folderFd_, kTakenBesideFile, EncodeTakenBeside(names_), why)) {
        return false;
    }
    changed_ = false;
    return true;
}

}  // namespace kept
