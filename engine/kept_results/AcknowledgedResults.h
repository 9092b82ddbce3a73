// The results this program acknowledged to the machines, by identity: the
// machine (its key) and the result frame as the machine sent it. A machine
// that misses an acknowledgement (noise on the cable, a busy data box, a
// restart) sends the very same frame again; that copy is acknowledged again,
// so that the machine stops, and taken nowhere. Two frames that differ in
// any byte are two results.
//
// Remembered for a day from the acknowledgement, at most 10000 (the newest
// stay): a machine sends a result again within seconds of missing its
// acknowledgement, so a day spans a night's shut-down and start. A login
// accepted from that machine ends them sooner: a machine sends its result
// again before a new exercise begins on it, and a second exercise may well
// give the very same bytes (a programme run without a pulse reading). Kept on disk
// ("acknowledged.json" and its journal beside the records, AcknowledgedFile,
// written by the spool's thread after the result's own record) so that a
// stop, a kill or a crash forgets none; a frame record on disk names its
// identity too.
//
// Any thread: the port threads ask it, the spool's thread loads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/TakenLast.h"
#include "platform/sync/Sync.h"

inline constexpr std::chrono::hours kAcknowledgedRememberedFor{24};
inline constexpr std::size_t kMaxAcknowledgedRemembered = 10000;

class AcknowledgedResults {
public:
    struct Bounds {
        std::chrono::milliseconds RememberedFor = kAcknowledgedRememberedFor;
        std::size_t MaxRemembered = kMaxAcknowledgedRemembered;
        // How long a port thread waits for the spool's first read of the
        // folder at the start before it judges on what it has.
        std::chrono::milliseconds FirstLoadWait{3000};
    };

    AcknowledgedResults() : AcknowledgedResults(Bounds{}) {}
    explicit AcknowledgedResults(Bounds bounds) : bounds_(bounds) {}
    AcknowledgedResults(const AcknowledgedResults&) = delete;
    AcknowledgedResults& operator=(const AcknowledgedResults&) = delete;

    // The identity of a result frame of `machine` (its key) on `port` (where
    // its adapter gives it, else its name): the port's and the frame's
    // SHA-256 beside the key, so that the memory holds no card number. Two
    // machines of one key on two ports are two machines.
    static std::string Identity(std::string_view port, std::string_view machine, std::string_view frame);
    // What the identities of that machine on that port begin with.
    static std::string MachinePrefix(std::string_view port, std::string_view machine);

    // A frame acknowledged at `atMs` (wall clock): true when it is new (it is
    // remembered from now on), false when this identity was acknowledged
    // before (`firstAtMs`: when). Waits for Loaded() (bounded) at the start.
    bool Remember(const std::string& identity, std::int64_t atMs, std::int64_t* firstAtMs = nullptr);
    // What an earlier run remembered (or a record on disk names): added to
    // the memory; true when it was not held yet. One acknowledged before its
    // machine's last login is not added (a login marker is kept as the later
    // of the two).
    bool Add(const std::string& identity, std::int64_t atMs);
    // The folder's whole memory, added by the same rules, aged out once at
    // the end (linear in its size, however far past its bound it is).
    void AddAll(const kept::AcknowledgedState& state);
    // The first read of the folder is done (or cannot be done): Remember
    // waits no longer.
    void Loaded();
    // The folder is to be read again (another program beside this one
    // stopped): Remember waits (bounded) for Loaded() once more.
    void Reading();
    // A login was accepted from this machine (MachinePrefix) at `atMs`: it
    // sends no earlier result again, so a result of the same bytes from now
    // on is a new exercise. Its identities are forgotten (how many), and the
    // login is remembered (LoginMarker), so that a record of an earlier
    // result found on disk later does not bring its identity back.
    std::size_t ForgetMachine(const std::string& prefix, std::int64_t atMs);
    // The entry that remembers a machine's last login.
    static std::string LoginMarker(const std::string& prefix) { return prefix + "login"; }
    bool Holds(const std::string& identity) const;
    std::size_t Count() const;
    const Bounds& Limits() const { return bounds_; }

private:
    // Adds an identity (mutex_ held); the oldest go beyond the count.
    void Insert(const std::string& identity, std::int64_t atMs);
    // An entry stamped `atMs` is held (mutex_ held): it may pass the span
    // no sooner than then.
    void Noted(std::int64_t atMs);
    // Those past their span go, looked for only once one may be (mutex_
    // held).
    void AgeOutDue(std::int64_t nowMs);
    // Add without ageing (mutex_ held).
    bool Admit(const std::string& identity, std::int64_t atMs);
    // A machine's login (mutex_ held): the later of two stamps stays.
    void AdmitLogin(const std::string& prefix, std::int64_t atMs);
    // The machine's identities acknowledged up to `upToMs` go (mutex_
    // held); how many.
    std::size_t EraseIdentities(const std::string& prefix, std::int64_t upToMs);

    const Bounds bounds_;
    // Set once the folder was read; a port thread waits for it (bounded).
    ManualResetEvent loaded_;
    mutable std::mutex mutex_;
    // By identity: when it was acknowledged (Order unused).
    kept::TakenMap remembered_;
    // No entry is past its span before this (wall clock, ms).
    std::int64_t ageOutDueMs_ = std::numeric_limits<std::int64_t>::min();
};
