// The record of one kept result as it lies in the folder: its text (a small
// JSON object, one per file) and its reading, and the names of the folder's
// files (whose record or lock a name is). Pure text: no file, no thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/UploadStep.h"

// The visit activity a result is of (its server and activity path): of two
// results with one key, the server is to end with the newer.
std::string VisitActivityKey(const UploadStep& step);

// A record's text, and its reading: none (with the reason) for a text that
// is no complete record, or whose paths are not of the form the program
// writes (a server id and "/"), so that a planted one cannot steer a
// request. The fields shown in log lines come back with their control
// characters masked, and the result's text with its card shown as log lines
// show cards. A record written before the port's device was kept
// reads with none.
std::string EncodeUploadRecord(const UploadStep& step);
std::optional<UploadStep> DecodeUploadRecord(std::string_view text, std::string& why);

namespace kept {

// The latest wall-clock stamp a clock of ours can have written (the end of
// the year 9999, in ms since 1970). A stamp before 1970 or after this is a
// damaged field, so that no arithmetic on stamps can overflow.
inline constexpr std::int64_t kLatestStampMs = 253402300799999;
inline bool PlausibleStamp(std::int64_t stampMs) { return stampMs >= 0 && stampMs <= kLatestStampMs; }
// The same for an order stamp (microseconds, UploadStep::Order).
inline bool PlausibleOrder(std::uint64_t order) {
    return order / 1000 <= static_cast<std::uint64_t>(kLatestStampMs);
}

// A wall-clock stamp further ahead of the clock than this is no proof of
// order or age (the clock was ahead when it was made, and stepped back).
inline constexpr std::int64_t kStampSlackMs = 60 * 1000;
inline bool StampAhead(std::int64_t stampMs, std::int64_t nowMs) { return stampMs > nowMs + kStampSlackMs; }
// The same for an order stamp.
inline bool OrderAhead(std::uint64_t order, std::int64_t nowMs) {
    return nowMs >= 0 && order / 1000 > static_cast<std::uint64_t>(nowMs + kStampSlackMs);
}
// Whether a stamp lies more than `horizonMs` before now (both plausible).
inline bool PastHorizon(std::int64_t stampMs, std::int64_t nowMs, std::int64_t horizonMs) {
    return stampMs < nowMs && nowMs - stampMs > horizonMs;
}

// What the take-over makes of a record's stamps, read at `nowMs`. A record
// is never dropped for its age: a result is tried for a count of tries,
// made only while a program runs (UploadStep::Attempts), however long the
// computer was off. One acknowledged ahead of the clock is stamped now; one
// ordered ahead of it proves no order and counts as left at this run's
// start (`runStartOrder`): older than every result acknowledged in this
// run, as any result an earlier run left is.
struct StampVerdict {
    // A stamp was ahead: the record is to be written again.
    bool AcknowledgedAhead = false;
    bool OrderedAhead = false;
    std::uint64_t OrderWas = 0;  // the order stamped ahead
};
StampVerdict JudgeStamps(UploadStep& step, std::int64_t nowMs, std::uint64_t runStartOrder);

// The highest count of tries a record is read with (a planted count cannot
// overflow the one that counts on).
inline constexpr int kMostTriesRead = 1 << 20;

inline constexpr const char* kRecordSuffix = ".result";
inline constexpr const char* kLockSuffix = ".lock";
inline constexpr const char* kDamagedSuffix = ".damaged";
// A file being written: "." + its name + this.
inline constexpr const char* kTempSuffix = ".tmp";

// The program a record file belongs to: its name up to the last '-'.
std::string OwnerOfRecord(const std::string& name);
// A program's lock file.
std::string LockName(const std::string& owner);

}  // namespace kept
