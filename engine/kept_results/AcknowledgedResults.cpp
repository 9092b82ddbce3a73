// The results acknowledged to the machines, by identity (see the header).
#include "engine/kept_results/AcknowledgedResults.h"

#include <openssl/evp.h>

#include <array>

#include "engine/server/UploadStep.h"

std::string AcknowledgedResults::Identity(std::string_view machine, std::string_view frame) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(frame.data(), frame.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        length = 0;  // never seen; the frame itself then tells it apart
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string identity(machine);
    identity += ' ';
    if (length == 0) {
        identity += frame;
        return identity;
    }
    for (unsigned int i = 0; i < length; ++i) {
        identity += kHex[digest[i] >> 4];
        identity += kHex[digest[i] & 0x0f];
    }
    return identity;
}

bool AcknowledgedResults::Remember(const std::string& identity, std::int64_t atMs, std::int64_t* firstAtMs) {
    std::unique_lock lock(mutex_);
    if (!loaded_) {
        // Only before the spool's thread read the folder (at the start, or
        // again after another program beside this one stopped).
        loadedChanged_.wait_for(lock, bounds_.FirstLoadWait, [this] { return loaded_; });
    }
    // Aged out first: an identity past its span is forgotten even when no
    // result came since (a weekend with the gym closed).
    kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    const auto held = remembered_.find(identity);
    if (held != remembered_.end()) {
        if (firstAtMs != nullptr) {
            *firstAtMs = held->second.AtMs;
        }
        return false;
    }
    remembered_[identity] = kept::Taken{0, atMs};
    kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    return true;
}

bool AcknowledgedResults::Add(const std::string& identity, std::int64_t atMs) {
    std::scoped_lock lock(mutex_);
    if (remembered_.count(identity) != 0) {
        return false;
    }
    remembered_[identity] = kept::Taken{0, atMs};
    kept::AgeOut(remembered_, WallClockMs(), bounds_.RememberedFor.count(), bounds_.MaxRemembered);
    return true;
}

void AcknowledgedResults::Loaded() {
    {
        std::scoped_lock lock(mutex_);
        loaded_ = true;
    }
    loadedChanged_.notify_all();
}

void AcknowledgedResults::Reading() {
    std::scoped_lock lock(mutex_);
    loaded_ = false;
}

bool AcknowledgedResults::Holds(const std::string& identity) const {
    std::scoped_lock lock(mutex_);
    return remembered_.count(identity) != 0;
}

std::size_t AcknowledgedResults::Count() const {
    std::scoped_lock lock(mutex_);
    return remembered_.size();
}
