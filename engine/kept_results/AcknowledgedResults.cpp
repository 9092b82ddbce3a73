// The results acknowledged to the machines, by identity (see the header).
#include "engine/kept_results/AcknowledgedResults.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>

#include "engine/server/UploadStep.h"

namespace {

// The SHA-256 of a text in hexadecimal; the text itself should the digest
// fail (never seen), so that two texts stay two.
std::string Digest(std::string_view text, std::size_t hexDigits) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length == 0) {
        return std::string(text);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length && hex.size() < hexDigits; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

// A port is told apart by a short digest of where it is: enough for the
// ports of one computer, and no path in the file.
constexpr std::size_t kPortDigits = 16;
constexpr std::size_t kFrameDigits = 64;

}  // namespace

std::string AcknowledgedResults::MachinePrefix(std::string_view port, std::string_view machine) {
    return Digest(port, kPortDigits) + " " + std::string(machine) + " ";
}

std::string AcknowledgedResults::Identity(std::string_view port, std::string_view machine, std::string_view frame) {
    return MachinePrefix(port, machine) + Digest(frame, kFrameDigits);
}

void AcknowledgedResults::Insert(const std::string& identity, std::int64_t atMs) {
    remembered_[identity] = kept::Taken{0, atMs};
    Noted(atMs);
    if (remembered_.size() > bounds_.MaxRemembered) {
        kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    }
}

void AcknowledgedResults::Noted(std::int64_t atMs) {
    const std::int64_t span = bounds_.RememberedFor.count();
    // Never past the horizon before then (a stamp far in the past is due at once).
    const std::int64_t due = atMs > std::numeric_limits<std::int64_t>::max() - span - 1
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : atMs + span + 1;
    ageOutDueMs_ = std::min(ageOutDueMs_, due);
}

void AcknowledgedResults::AgeOutDue(std::int64_t nowMs) {
    // Every entry is younger than the span until the oldest passes it: the
    // whole memory is looked through only then, not at each frame of a
    // class's end.
    if (nowMs < ageOutDueMs_) {
        return;
    }
    kept::AgeOut(remembered_, nowMs, bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    ageOutDueMs_ = std::numeric_limits<std::int64_t>::max();
    for (const auto& [key, entry] : remembered_) {
        Noted(entry.AtMs);
    }
}

bool AcknowledgedResults::Remember(const std::string& identity, std::int64_t atMs, std::int64_t* firstAtMs) {
    // Only before the spool's thread read the folder (at the start, or again
    // after another program beside this one stopped).
    loaded_.WaitFor(static_cast<std::uint32_t>(bounds_.FirstLoadWait.count()));
    std::scoped_lock lock(mutex_);
    // Aged out first: an identity past its span is forgotten even when no
    // result came since (a weekend with the gym closed).
    AgeOutDue(WallClockMs());
    const auto held = remembered_.find(identity);
    if (held != remembered_.end()) {
        if (firstAtMs != nullptr) {
            *firstAtMs = held->second.AtMs;
        }
        return false;
    }
    Insert(identity, atMs);
    return true;
}

bool AcknowledgedResults::Add(const std::string& identity, std::int64_t atMs) {
    std::scoped_lock lock(mutex_);
    const std::string prefix = kept::IdentityPrefix(identity);
    if (identity == LoginMarker(prefix)) {
        AdmitLogin(prefix, atMs);
        return true;
    }
    if (!Admit(identity, atMs)) {
        return false;
    }
    if (remembered_.size() > bounds_.MaxRemembered) {
        // Aged by span at the next Remember.
        kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    }
    return true;
}

void AcknowledgedResults::AddAll(const kept::AcknowledgedState& state) {
    std::scoped_lock lock(mutex_);
    for (const auto& [prefix, login] : state.Logins) {
        AdmitLogin(prefix, login.AtMs);
    }
    for (const auto& [identity, entry] : state.Identities) {
        Admit(identity, entry.AtMs);
    }
    kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
}

void AcknowledgedResults::AdmitLogin(const std::string& prefix, std::int64_t atMs) {
    const std::string marker = LoginMarker(prefix);
    kept::Taken& entry = remembered_[marker];
    entry.AtMs = std::max(entry.AtMs, atMs);
    Noted(entry.AtMs);
    // A login another program accepted since this one read the folder ends
    // the machine's identities this one holds from that read, as a login
    // here does: its next result may give the very same bytes.
    EraseIdentities(prefix, entry.AtMs);
}

std::size_t AcknowledgedResults::EraseIdentities(const std::string& prefix, std::int64_t upToMs) {
    const std::string marker = LoginMarker(prefix);
    std::size_t erased = 0;
    for (auto it = remembered_.lower_bound(prefix); it != remembered_.end() && it->first.rfind(prefix, 0) == 0;) {
        if (it->first != marker && it->second.AtMs <= upToMs) {
            it = remembered_.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}

bool AcknowledgedResults::Admit(const std::string& identity, std::int64_t atMs) {
    if (const auto login = remembered_.find(LoginMarker(kept::IdentityPrefix(identity)));
        login != remembered_.end() && login->second.AtMs >= atMs) {
        return false;  // its machine began a new exercise since
    }
    if (!remembered_.try_emplace(identity, kept::Taken{0, atMs}).second) {
        return false;
    }
    Noted(atMs);
    return true;
}

std::size_t AcknowledgedResults::ForgetMachine(const std::string& prefix, std::int64_t atMs) {
    std::scoped_lock lock(mutex_);
    const std::size_t forgotten = EraseIdentities(prefix, std::numeric_limits<std::int64_t>::max());
    // Also when none was held: a record of an earlier result found later
    // (taken over from another program) must not bring its identity back.
    remembered_[LoginMarker(prefix)] = kept::Taken{0, atMs};
    Noted(atMs);
    return forgotten;
}

void AcknowledgedResults::Loaded() { loaded_.Set(); }

void AcknowledgedResults::Reading() { loaded_.Reset(); }

bool AcknowledgedResults::Holds(const std::string& identity) const {
    std::scoped_lock lock(mutex_);
    return remembered_.count(identity) != 0;
}

std::size_t AcknowledgedResults::Count() const {
    std::scoped_lock lock(mutex_);
    return remembered_.size();
}
