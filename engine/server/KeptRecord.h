// The record of one kept result as it lies in the folder: its text (a small
// JSON object, one per file) and its reading, and the names of the folder's
// files (whose record or lock a name is). Pure text: no file, no thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/server/UploadStep.h"

// The visit activity a result is of (its server and activity path): of two
// results with one key, the server is to end with the newer.
std::string VisitActivityKey(const UploadStep& step);

// A record's text, and its reading: none (with the reason) for a text that
// is no complete record.
std::string EncodeUploadRecord(const UploadStep& step);
std::optional<UploadStep> DecodeUploadRecord(std::string_view text, std::string& why);

namespace kept {

inline constexpr const char* kRecordSuffix = ".result";
inline constexpr const char* kLockSuffix = ".lock";
inline constexpr const char* kDamagedSuffix = ".damaged";
// A file being written: "." + its name + this.
inline constexpr const char* kTempSuffix = ".tmp";

// The program a record file belongs to: its name up to the last '-'.
std::string OwnerOfRecord(const std::string& name);
// A program's lock file.
std::string LockName(const std::string& owner);
// This program's name in the folder: unique among programs that run at the
// same time or one after another.
std::string MakeOwnerName();

}  // namespace kept
