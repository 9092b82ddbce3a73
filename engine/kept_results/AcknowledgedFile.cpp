// The memory of acknowledged results in the folder (see the header).
#include "engine/kept_results/AcknowledgedFile.h"

#include <algorithm>
#include <optional>

#include "engine/kept_results/KeptRecord.h"
#include "engine/server/UploadStep.h"
#include "platform/json/Json.h"

namespace kept {

namespace {

// A snapshot with a "kind" key is read as this format only if kind and version both match exactly.
// Without that key, the text is tried as the earlier taken-last form.
constexpr const char* kKindKey = "kind";
constexpr const char* kKind = "acknowledged results";
constexpr const char* kVersionKey = "version";
constexpr int kVersion = 1;
constexpr const char* kIdentitiesKey = "identities";
constexpr const char* kLoginsKey = "logins";
// A journal line: one of these, and when.
constexpr const char* kIdentityKey = "identity";
constexpr const char* kLoginKey = "login";
constexpr const char* kAtKey = "at";
// How an earlier program wrote a login: its machine prefix and this.
constexpr std::string_view kEarlierLogin = "login";
// Room in the file for one entry (a digest, a machine key and a stamp).
constexpr std::size_t kEntryBytes = 256;

// Writes "name":{"key":stamp,...} with escaped keys, and "name":{} for an empty list. Only AtMs is
// written; Order is not.
void EncodeList(std::string& text, const char* name, const TakenMap& list) {
    text += JsonStringText(name) + ":{";
    bool first = true;
    for (const auto& [key, entry] : list) {
        if (!first) {
            text += ',';
        }
        first = false;
        text += JsonStringText(key) + ":" + std::to_string(entry.AtMs);
    }
    text += '}';
}

// The stamps of a list that are plausible, by key.
bool DecodeList(const JsonNode& root, const char* name, TakenMap& list) {
    // False only when the member is missing or not an object. Entries whose stamp is not an
    // integer, or not plausible, are skipped and the rest kept, each with Order 0.
    const auto found = root.find(name);
    if (found == root.end() || !found->is_object()) {
        return false;
    }
    for (const auto& [key, at] : found->items()) {
        if (at.is_number_integer() && PlausibleStamp(at.get<std::int64_t>())) {
            list[key] = Taken{0, at.get<std::int64_t>()};
        }
    }
    return true;
}

}  // namespace

// Keeps the last space. For example, "m1 r7" gives "m1 ", "a b c" gives "a b ", and a text without
// a space gives "".
std::string IdentityPrefix(std::string_view identity) {
    const std::size_t space = identity.rfind(' ');
    return space == std::string_view::npos ? std::string() : std::string(identity.substr(0, space + 1));
}

void AcknowledgedState::AddIdentity(const std::string& identity, std::int64_t atMs) {
    // Keeping the larger stamp makes replaying the same journal lines in any order end in the same
    // state.
    Taken& entry = Identities[identity];
    entry.AtMs = std::max(entry.AtMs, atMs);
}

void AcknowledgedState::AddLogin(const std::string& prefix, std::int64_t atMs) {
    Taken& login = Logins[prefix];
    login.AtMs = std::max(login.AtMs, atMs);
}

void AcknowledgedState::Settle() {
    if (Logins.empty()) {
        return;
    }
    // An identity goes when its machine's login is stamped at or after it. With a login "m1 " at
    // 500, "m1 x" at 400 or 500 goes and at 600 stays. An identity without a space is matched only
    // against a login under "".
    std::erase_if(Identities, [&](const auto& item) {
        const auto login = Logins.find(IdentityPrefix(item.first));
        return login != Logins.end() && item.second.AtMs <= login->second.AtMs;
    });
}

std::string EncodeAcknowledged(const AcknowledgedState& state) {
    std::string text = "{" + JsonStringText(kKindKey) + ":" + JsonStringText(kKind) + "," + JsonStringText(kVersionKey) +
                       ":" + std::to_string(kVersion) + ",";
    EncodeList(text, kIdentitiesKey, state.Identities);
    text += ',';
    EncodeList(text, kLoginsKey, state.Logins);
    return text + "}\n";
}

AcknowledgedFormat DecodeAcknowledged(std::string_view text, AcknowledgedState& state) {
    const std::optional<JsonNode> root = TryParseJson(text);
    if (!root || !root->is_object()) {
        return AcknowledgedFormat::None;
    }
    const auto kind = root->find(kKindKey);
    const auto version = root->find(kVersionKey);
    if (kind != root->end()) {
        // Logins are decoded straight into state. Identities go through a temporary and
        // AddIdentity, so the later stamp rule applies to them before Settle.
        TakenMap identities;
        if (!kind->is_string() || kind->get<std::string>() != kKind || version == root->end() ||
            !version->is_number_integer() || version->get<int>() != kVersion ||
            !DecodeList(*root, kLoginsKey, state.Logins) || !DecodeList(*root, kIdentitiesKey, identities)) {
            return AcknowledgedFormat::None;
        }
        for (const auto& [identity, entry] : identities) {
            state.AddIdentity(identity, entry.AtMs);
        }
        state.Settle();
        return AcknowledgedFormat::Current;
    }
    TakenMap earlier;
    if (!DecodeTaken(text, earlier)) {
        return AcknowledgedFormat::None;
    }
    // A login key must be its prefix followed by exactly "login". "m1 login" has prefix "m1 ", and
    // 3 + 5 = 8 matches its size, so it is a login. "m1 xlogin" gives 8 against 9 and is dropped
    // as neither an identity nor a login. A lone "login" becomes a login under "".
    for (const auto& [key, entry] : earlier) {
        if (!key.ends_with(kEarlierLogin)) {
            state.AddIdentity(key, entry.AtMs);
        } else if (IdentityPrefix(key).size() + kEarlierLogin.size() == key.size()) {
            state.AddLogin(IdentityPrefix(key), entry.AtMs);
        }
    }
    state.Settle();
    return AcknowledgedFormat::Earlier;
}

AcknowledgedFile::AcknowledgedFile(std::size_t maxRemembered, std::chrono::milliseconds span, JournalBounds bounds)
    : JournaledMemory(kAcknowledgedFile, maxRemembered * kEntryBytes, bounds), maxRemembered_(maxRemembered),
      span_(span) {}

// The entries read go into state_; clamping runs before Settle so Settle compares clamped stamps.
// The state is then moved out and state_ cleared, so it holds data only while the files are read
// or written.
AcknowledgedState AcknowledgedFile::Load(int folderFd) {
    Read(folderFd);
    FromNow(WallClockMs());
    state_.Settle();
    AcknowledgedState state = std::move(state_);
    Clear();
    return state;
}

void AcknowledgedFile::FromNow(std::int64_t nowMs) {
    for (TakenMap* list : {&state_.Identities, &state_.Logins}) {
        for (auto& [key, entry] : *list) {
            if (StampAhead(entry.AtMs, nowMs)) {
                // An entry that StampAhead flags against nowMs is set to the earlier of nowMs and
                // the program's first read.
                entry.AtMs = std::min(nowMs, FirstReadMs());
            }
        }
    }
}

void AcknowledgedFile::Remember(const std::string& identity, std::int64_t atMs) {
    // One journal line, {"identity":...,"at":ms}, in the shape ApplyLine reads back.
    Note("{" + JsonStringText(kIdentityKey) + ":" + JsonStringText(identity) + "," + JsonStringText(kAtKey) + ":" +
         std::to_string(atMs) + "}");
}

void AcknowledgedFile::LoginAt(const std::string& prefix, std::int64_t atMs) {
    Note("{" + JsonStringText(kLoginKey) + ":" + JsonStringText(prefix) + "," + JsonStringText(kAtKey) + ":" +
         std::to_string(atMs) + "}");
}

bool AcknowledgedFile::DecodeSnapshot(std::string_view text) {
    switch (DecodeAcknowledged(text, state_)) {
        case AcknowledgedFormat::None:
            return false;
        case AcknowledgedFormat::Current:
            return true;
        case AcknowledgedFormat::Earlier:
            Rewrite();  // in this format from the next write on
            return true;
    }
    // Reached only for a value outside the enum.
    return false;
}

bool AcknowledgedFile::ApplyLine(std::string_view line) {
    const std::optional<JsonNode> root = TryParseJson(line);
    if (!root || !root->is_object()) {
        return false;
    }
    const auto at = root->find(kAtKey);
    // A line needs a plausible integer "at". When both keys are present, the identity is applied
    // and the login is ignored. A line with neither is refused.
    if (at == root->end() || !at->is_number_integer() || !PlausibleStamp(at->get<std::int64_t>())) {
        return false;
    }
    const auto identity = root->find(kIdentityKey);
    const auto login = root->find(kLoginKey);
    if (identity != root->end() && identity->is_string()) {
        state_.AddIdentity(identity->get<std::string>(), at->get<std::int64_t>());
    } else if (login != root->end() && login->is_string()) {
        state_.AddLogin(login->get<std::string>(), at->get<std::int64_t>());
    } else {
        return false;
    }
    return true;
}

std::string AcknowledgedFile::EncodeSnapshot(std::int64_t nowMs) {
    FromNow(nowMs);
    state_.Settle();
    // Each list is passed separately to AgeOut with the span in milliseconds and the cap, after
    // clamping and Settle, so only what they keep is written.
    AgeOut(state_.Identities, nowMs, span_.count(), maxRemembered_);
    AgeOut(state_.Logins, nowMs, span_.count(), maxRemembered_);
    return EncodeAcknowledged(state_);
}

}  // namespace kept
