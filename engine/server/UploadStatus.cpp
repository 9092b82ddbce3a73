// The table of upload answers (see the header).
#include "engine/server/UploadStatus.h"

#include "engine/server/ExchangeFailureText.h"
#include "engine/server/HttpStatus.h"

#include "engine/settings_model/Settings.h"

using namespace http_status;

// Only the six listed codes in the first group ever give Dropped; every other status is kept or
// taken. Listed codes are matched before the class tests, so kConflict is dropped while an
// unlisted client error falls through to the range test below and is kept.
UploadStatusRule JudgeUploadStatus(long status)
{
    using enum UploadVerdict;
    using enum UploadStatusCheck;
    switch (status) {
    case kBadRequest:
        return {Dropped, "the server refused the result as malformed"};
    case kConflict:
        return {Dropped, "the result conflicts with what the server holds"};
    case kGone:
        return {Dropped, "the visit activity is gone for good"};
    case kContentTooLarge:
        return {Dropped, "the result is too large for the server"};
    case kUriTooLong:
        return {Dropped, "the result's path is too long for the server"};
    case kUnprocessableContent:
        return {Dropped, "the server cannot use the result"};
    case kUnauthorized:
        return {Kept, "the account was refused", Account};
    case kPaymentRequired:
        return {Kept, "the account is not paid up", Account};
    case kForbidden:
        return {Kept, "the account may not do this", Account};
    case kProxyAuthenticationRequired:
        return {Kept, "a proxy in between asks for an account of its own", Address};
    case kNotFound:
        return {Kept, "nothing at that path: a wrong address, or a proxy", Address};
    case kMethodNotAllowed:
    case kMisdirectedRequest:
        return {Kept, "the address does not take it", Address};
    case kRequestTimeout:
    case kLocked:
    case kTooEarly:
    case kTooManyRequests:
        return {Kept, "try later"};
    case kUnavailableForLegalReasons:
        return {Kept, "refused for this place"};
    default:
        break;
    }
    // The class tests use half-open ranges: a status from kSuccessLow up to, but not including,
    // kRedirectLow is Taken, so 204 counts as taken just as 200 does, whatever the body says.
    if (status >= kSuccessLow && status < kRedirectLow)
        return {Taken, "taken"};
    if (status >= kInformationalLow && status < kSuccessLow)
        return {Kept, "no final answer"};
    // A redirect is not followed, so it points at the settings address rather than at the result.
    if (IsRedirect(status))
        return {Kept, "a redirect, which is not followed", Address};
    if (status >= kServerErrorLow && status < kClassesEnd)
        return {Kept, "a server error"};
    if (status >= kClientErrorLow && status < kServerErrorLow)
        // Headers the program sends alike for every result, or a code of no
        // meaning here: nothing says this result is at fault.
        return {Kept, "a refusal that names no fault of the result"};
    // A status outside every class, such as a negative one, is kept rather than dropped, so an
    // answer that cannot be read never loses a result.
    return {Kept, "a status of no known class"};
}

// Starts from the rule's meaning and, only for an Account or Address check, adds the settings keys
// to look at. For example, kUnauthorized on the secondary link gives "the account was refused;
// check " followed by the secondary account keys and the settings file name.
std::string UploadStatusAdvice(long status, LinkServer server)
{
    const UploadStatusRule rule = JudgeUploadStatus(status);
    std::string text = rule.Meaning;
    // Only Secondary picks the second server's keys; Primary and None both name the first server's
    // keys.
    const bool second = server == LinkServer::Secondary;
    switch (rule.Check) {
    case UploadStatusCheck::Account:
        text += "; check " + AccountKeysText(second) + " in " + kSettingsFileName;
        break;
    case UploadStatusCheck::Address:
        text += std::string("; check ") + AddressKey(second) + " in " + kSettingsFileName;
        break;
    case UploadStatusCheck::None:
        break;
    }
    return text;
}
