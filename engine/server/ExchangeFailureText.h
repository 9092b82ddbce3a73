// The log line of a failed exchange with a gym server: which server, which
// request, what came back (the HTTP status, or why no answer came), and the
// settings key to check where one is likely at fault (a 401: that server's
// username and password; a certificate: CaCertificateFile). One formatter
// for every request, so that the lines read alike.
#pragma once

#include <string>
#include <string_view>

#include "engine/settings_model/LogNames.h"
#include "platform/http/Http.h"

// What was wrong with an answer that arrived.
enum class AnswerProblem {
    None,        // its status says it all
    NoBody,      // a body was needed
    NotJson,     // the body is no JSON
    WebPage,     // the body is an HTML page (a web site, a network's login page)
    Unexpected,  // JSON, but not what was asked for
    Refused,     // the server refused the request in its answer
};

struct FailedExchange {
    // The server's address as set (only its host part is shown); empty when
    // none is set.
    std::string Server;
    // The second server: its own keys are named.
    bool SecondServer = false;
    // What was asked, in words ("equipment record"), and how.
    std::string Request;
    std::string Method;
    std::string Path;
    // The answer's HTTP status; 0 when no answer arrived.
    long Status = 0;
    // Why no answer arrived (Status 0), and the connection layer's words.
    HttpFailure Failure = HttpFailure::None;
    std::string Reason;
    // What was wrong with an answer that did arrive.
    AnswerProblem Problem = AnswerProblem::None;
    // Why a body that is no web page could not be read (the parser's words:
    // "nested deeper than 64 levels" is JSON all the same).
    std::string Detail;
    // Where a redirect (3xx) pointed, as the connection layer shows it.
    std::string Location;
};

// One line, e.g.
//   Server "gym.example.com": equipment record (GET mach-api/equipments/?aslogged=1/)
//   failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword
// Holds no password: the address is cut to its host part.
std::string FailedExchangeText(const FailedExchange& failure);

// The server and the request alone:
//   Server "gym.example.com": equipment record (GET mach-api/equipments/?aslogged=1/)
std::string ExchangeSubjectText(const FailedExchange& failure);

// The settings to check for an answer of this status whose body could not be
// read (a web site's or a network's login page: the server's address), e.g.
// "check Address (is it the gym server, ...)"; empty where none is likely at
// fault.
std::string UnreadableAnswerAdvice(bool secondServer, long status, std::string_view body);

// An answer body that could not be read: a web page or no JSON at all.
AnswerProblem UnreadableAnswer(std::string_view body);

// The settings keys of a server's account ("AuthUsername and AuthPassword")
// and of its address, by the server a link used: one wording for every line
// that asks to check them.
std::string AccountKeysText(bool secondServer);
const char* AddressKey(bool secondServer);

// "401 Unauthorized", or the number alone for a status without a common name.
std::string HttpStatusText(long status);
