// The HTTP statuses the server links name, and the status classes: one list
// for the upload table and the failure lines.
#pragma once

namespace http_status {

// Class bounds: a class runs from its low bound up to the next one.
inline constexpr long kInformationalLow = 100;
inline constexpr long kSuccessLow = 200;
inline constexpr long kRedirectLow = 300;
inline constexpr long kClientErrorLow = 400;
inline constexpr long kServerErrorLow = 500;
inline constexpr long kClassesEnd = 600;

inline constexpr long kBadRequest = 400;
inline constexpr long kUnauthorized = 401;
inline constexpr long kPaymentRequired = 402;
inline constexpr long kForbidden = 403;
inline constexpr long kNotFound = 404;
inline constexpr long kMethodNotAllowed = 405;
inline constexpr long kProxyAuthenticationRequired = 407;
inline constexpr long kRequestTimeout = 408;
inline constexpr long kConflict = 409;
inline constexpr long kGone = 410;
inline constexpr long kContentTooLarge = 413;
inline constexpr long kUriTooLong = 414;
inline constexpr long kMisdirectedRequest = 421;
inline constexpr long kUnprocessableContent = 422;
inline constexpr long kLocked = 423;
inline constexpr long kTooEarly = 425;
inline constexpr long kTooManyRequests = 429;
inline constexpr long kUnavailableForLegalReasons = 451;
// The server or the gateway in front of it is not working now: an outage.
inline constexpr long kBadGateway = 502;
inline constexpr long kServiceUnavailable = 503;
inline constexpr long kGatewayTimeout = 504;

inline constexpr bool IsRedirect(long status)
{
    return status >= kRedirectLow && status < kClientErrorLow;
}

inline constexpr bool IsOutage(long status)
{
    return status == kBadGateway || status == kServiceUnavailable || status == kGatewayTimeout;
}

}  // namespace http_status
