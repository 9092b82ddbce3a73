// What the server's answer to a result upload (the activity PUT or the visit
// PUT) means for the result: one table for every HTTP status. A result is
// dropped only when the server says it read this result and will never take
// it; an answer about the account, the address, a proxy or time says nothing
// about the result, and the result is kept and tried again on its back-off
// until its tries run out.
#pragma once

#include <string>

#include "engine/server/UploadStep.h"

enum class UploadVerdict {
    Taken,    // 2xx, whatever the body
    Kept,     // tried again after its pause
    Dropped,  // the server will never take this result
};

// What the settings file may hold wrong when a status comes.
enum class UploadStatusCheck {
    None,
    Account,  // the user name and password of the server
    Address,  // the server's address (a wrong path, a proxy in between)
};

struct UploadStatusRule {
    UploadVerdict Verdict = UploadVerdict::Kept;
    // What the status says, for the log line.
    const char* Meaning = "";
    UploadStatusCheck Check = UploadStatusCheck::None;
};

UploadStatusRule JudgeUploadStatus(long status);

// What a status says, and for an answer about the account or the address the
// settings keys to check, by the server the link used: "the account was
// refused; check AuthUsername and AuthPassword in Settings.ini".
std::string UploadStatusAdvice(long status, LinkServer server);
