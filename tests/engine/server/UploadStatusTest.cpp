// Every HTTP status the server or a proxy may answer a result upload with,
// and what it means for the result: taken, kept for another try, or dropped
// (only when the server says this result will never be taken).
#include <gtest/gtest.h>

#include <string>

#include "engine/server/UploadStatus.h"

namespace {

struct StatusRange {
    const char* what;
    long from, to;  // both included
    UploadVerdict verdict;
};

// The whole range of three-digit statuses and beyond, class by class; the
// rows further down win over the ones above them.
const StatusRange kRanges[] = {
    {"no status of any class", 0, 99, UploadVerdict::Kept},
    {"1xx: no final answer", 100, 199, UploadVerdict::Kept},
    {"2xx: taken, whatever the body", 200, 299, UploadVerdict::Taken},
    {"3xx: a redirect, never followed (the address)", 300, 399, UploadVerdict::Kept},
    {"4xx that names no fault of the result (headers sent alike for all, unknown codes)", 400, 499,
     UploadVerdict::Kept},
    {"5xx: a server error", 500, 599, UploadVerdict::Kept},
    {"no status of any class", 600, 1000, UploadVerdict::Kept},
    {"400: malformed, it will never be taken", 400, 400, UploadVerdict::Dropped},
    {"409: conflicts with what the server holds", 409, 409, UploadVerdict::Dropped},
    {"410: the visit activity is gone for good", 410, 410, UploadVerdict::Dropped},
    {"413: too large, it will never fit", 413, 413, UploadVerdict::Dropped},
    {"414: its path too long, it will never fit", 414, 414, UploadVerdict::Dropped},
    {"422: unusable content", 422, 422, UploadVerdict::Dropped},
};

UploadVerdict Expected(long status)
{
    UploadVerdict verdict = UploadVerdict::Kept;
    for (const StatusRange& range : kRanges) {
        if (status >= range.from && status <= range.to)
            verdict = range.verdict;
    }
    return verdict;
}

TEST(UploadStatus, EveryStatusHasItsOutcome)
{
    for (long status = -1; status <= 1000; ++status)
        EXPECT_EQ(JudgeUploadStatus(status).Verdict, Expected(status)) << status;
}

TEST(UploadStatus, AnswersAboutTheAccountOrTheAddressKeepTheResult)
{
    // The statuses a changed password, a proxy or a wrong address give, for
    // every result alike: each keeps it.
    for (const long status : {401L, 402L, 403L, 404L, 405L, 407L, 408L, 421L, 423L, 425L, 429L, 451L, 500L, 502L,
                              503L, 504L, 301L, 302L, 307L, 308L, 101L})
        EXPECT_EQ(JudgeUploadStatus(status).Verdict, UploadVerdict::Kept) << status;
}

TEST(UploadStatus, TheLogLineNamesTheSettingsToCheck)
{
    struct Case {
        long status;
        LinkServer server;
        const char* says;
        const char* checks;  // "" none
    };
    const Case cases[] = {
        {401, LinkServer::Primary, "the account was refused", "check AuthUsername and AuthPassword in Settings.ini"},
        {401, LinkServer::Secondary, "the account was refused",
         "check SecondaryUsername and SecondaryPassword in Settings.ini"},
        {403, LinkServer::Primary, "the account may not do this", "check AuthUsername and AuthPassword"},
        {407, LinkServer::Primary, "a proxy in between", "check Address in Settings.ini"},
        {407, LinkServer::Secondary, "a proxy in between", "check SecondaryAddress in Settings.ini"},
        {404, LinkServer::Primary, "a wrong address, or a proxy", "check Address"},
        {302, LinkServer::Primary, "a redirect", "check Address"},
        {503, LinkServer::Primary, "a server error", ""},
        {429, LinkServer::Primary, "try later", ""},
        {422, LinkServer::Primary, "the server cannot use the result", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string advice = UploadStatusAdvice(c.status, c.server);
        EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
        if (*c.checks != '\0') {
            EXPECT_NE(advice.find(c.checks), std::string::npos) << advice;
        } else {
            EXPECT_EQ(advice.find("check"), std::string::npos) << advice;
        }
    }
}

}  // namespace
