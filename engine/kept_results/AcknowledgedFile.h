// "acknowledged.json" beside the records: the identities of the results
// acknowledged to the machines (AcknowledgedResults.h) and the last login
// at each machine, which ends its earlier identities. A snapshot of its own
// format and a journal beside it (JournaledMemory); a file an earlier
// program wrote in the taken-last form (identities as visit activities,
// logins as "<machine> login") is read once and written anew in this one.
// Only the spool's thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/kept_results/JournaledMemory.h"
#include "engine/kept_results/TakenLast.h"

namespace kept {

// Each entry's Order is unused; AtMs is when the result was acknowledged,
// or when the machine's last login was accepted.
struct AcknowledgedState {
    TakenMap Identities;
    TakenMap Logins;  // by machine prefix (AcknowledgedResults::MachinePrefix)

    // The later stamp of each wins, whatever the order they come in.
    void AddIdentity(const std::string& identity, std::int64_t atMs);
    void AddLogin(const std::string& prefix, std::int64_t atMs);
    // Each machine's identities acknowledged before its last login go: one
    // pass, however many logins were added.
    void Settle();
};

// What an identity's machine prefix is (all up to its last space).
std::string IdentityPrefix(std::string_view identity);

enum class AcknowledgedFormat { None, Current, Earlier };
std::string EncodeAcknowledged(const AcknowledgedState& state);
// None when the text is neither form; entries of the wrong shape, or with a
// stamp no clock can have written, are left out.
AcknowledgedFormat DecodeAcknowledged(std::string_view text, AcknowledgedState& state);

class AcknowledgedFile : public JournaledMemory {
public:
    AcknowledgedFile(std::size_t maxRemembered, std::chrono::milliseconds span, JournalBounds bounds = {});

    // The folder's memory (and what waits for Flush); a stamp ahead of the
    // clock counts from this program's first read of it.
    AcknowledgedState Load(int folderFd);
    // On disk at the next Flush.
    void Remember(const std::string& identity, std::int64_t atMs);
    void LoginAt(const std::string& prefix, std::int64_t atMs);

private:
    void Clear() override { state_ = {}; }
    bool DecodeSnapshot(std::string_view text) override;
    bool ApplyLine(std::string_view line) override;
    std::string EncodeSnapshot(std::int64_t nowMs) override;
    void FromNow(std::int64_t nowMs);

    const std::size_t maxRemembered_;
    const std::chrono::milliseconds span_;
    AcknowledgedState state_;  // while the files are read or written only
};

}  // namespace kept
