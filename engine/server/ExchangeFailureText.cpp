/*
 * Builds the one-line log entry for a failed exchange with a gym server, and the settings advice
 * that ends it. FailedExchangeText starts from ExchangeSubjectText (which server, request, method
 * and path). With no status it adds the connection layer's reason; otherwise it adds the named
 * HTTP status, a redirect's target, what was wrong with the body and any read failure. Advice then
 * picks the settings to check: by the connection failure when Status is 0, else by the status and
 * the answer problem. UnreadableAnswerAdvice runs the same choice from a bare status and body,
 * sorting the body with UnreadableAnswer.
 */
#include "engine/server/ExchangeFailureText.h"

#include <algorithm>

#include <cctype>

#include "engine/server/HttpStatus.h"
#include "platform/text/Text.h"
#include "engine/settings_model/Settings.h"

namespace {

// A status with its common name; HttpStatusText searches the table in order and falls back to the
// bare number.
struct StatusName {
    long Status;
    const char* Name;
};

// The statuses a gym server, a proxy or a web server in front of it gives.
constexpr StatusName kStatusNames[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

using namespace http_status;

// The switch has no default, so a value outside the enumerators reaches the final return and gives
// an empty text, the same as None.
const char* ProblemText(AnswerProblem problem)
{
    switch (problem) {
    case AnswerProblem::None:
        return "";
    case AnswerProblem::NoBody:
        return "the answer is empty";
    case AnswerProblem::NotJson:
        return "the answer is not JSON";
    case AnswerProblem::WebPage:
        return "the answer is a web page, not JSON";
    case AnswerProblem::Unexpected:
        return "the answer does not hold what was asked for";
    case AnswerProblem::Refused:
        return "the server refused it";
    }
    return "";
}

// The settings to look at for this failure; empty where no setting is
// likely at fault (a server error, a time-out).
std::string Advice(const FailedExchange& f)
{
    const std::string address = AddressKey(f.SecondServer);
    const std::string account = "check " + AccountKeysText(f.SecondServer);
    // With no status, the failure kind picks the setting: a name that did not resolve points at
    // the host name, a refused connection at host and port, a certificate at the CA file;
    // time-outs and transport failures name none.
    if (f.Status == 0) {
        switch (f.Failure) {
        case HttpFailure::NotConnected:
            return "check " + address;
        case HttpFailure::NameNotResolved:
            return "check " + address + " (the host name) and this PC's name server";
        case HttpFailure::ConnectFailed:
            return "check " + address + " (host and port) and that the server is up and reachable from this PC";
        case HttpFailure::Certificate:
            return std::string("check ") + kKeyCaCertificateFile +
                   " (the PEM file of the authority that signed the server's certificate; empty: the system's "
                   "authorities)";
        case HttpFailure::None:
        case HttpFailure::Timeout:
        case HttpFailure::Transport:
            return {};
        }
        return {};
    }
    // Checked before the address cases, so a 401 or 403 names the account keys even when its body
    // was also a web page or no JSON.
    if (f.Problem == AnswerProblem::Refused || f.Status == kUnauthorized || f.Status == kForbidden)
        return account;
    // A 404 or any status from 300 to 399 suggests the address points somewhere other than the gym
    // server.
    if (f.Status == kNotFound || IsRedirect(f.Status))
        return "check " + address + " (is it the gym server?)";
    if (f.Problem == AnswerProblem::WebPage || f.Problem == AnswerProblem::NotJson)
        return "check " + address + " (is it the gym server, not a web site or a network's login page?)";
    return {};
}

}  // namespace

std::string AccountKeysText(bool secondServer)
{
    return std::string(secondServer ? kKeySecondaryUsername : kKeyAuthUsername) + " and " +
           (secondServer ? kKeySecondaryPassword : kKeyAuthPassword);
}

const char* AddressKey(bool secondServer)
{
    return secondServer ? kKeySecondaryAddress : kKeyAddress;
}

// For example 404 gives "404 Not Found", while 418, absent from the table, gives "418".
std::string HttpStatusText(long status)
{
    for (const StatusName& known : kStatusNames) {
        if (known.Status == status)
            return std::to_string(status) + " " + known.Name;
    }
    return std::to_string(status);
}

AnswerProblem UnreadableAnswer(std::string_view body)
{
    // Leading whitespace is skipped, so "\n  <html>" counts as a web page and "{broken" as no
    // JSON; an empty or whitespace-only body is NoBody. The function never returns None.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return AnswerProblem::NoBody;
    return body[first] == '<' ? AnswerProblem::WebPage : AnswerProblem::NotJson;
}

std::string UnreadableAnswerAdvice(bool secondServer, long status, std::string_view body)
{
    // Only SecondServer, Status and Problem are set; Failure stays None, which Advice reads only
    // when Status is 0, and then it returns nothing.
    FailedExchange f;
    f.SecondServer = secondServer;
    f.Status = status;
    f.Problem = UnreadableAnswer(body);
    return Advice(f);
}

std::string ExchangeSubjectText(const FailedExchange& f)
{
    const std::string host = AddressForLog(f.Server);
    std::string line = f.SecondServer ? "Second server " : "Server ";
    // An empty host is written as "(no address set)", not as an empty pair of quotes.
    line += host.empty() ? std::string("(no address set)") : "\"" + host + "\"";
    line += ": " + f.Request + " (" + f.Method + " " + f.Path + ")";
    return line;
}

std::string FailedExchangeText(const FailedExchange& f)
{
    std::string line = ExchangeSubjectText(f) + " failed: ";
    if (f.Status == 0) {
        // Status 0 means no answer arrived: the connection layer's words are shown, or "no answer"
        // when it gave none.
        line += f.Reason.empty() ? std::string("no answer") : f.Reason;
    } else {
        line += "HTTP " + HttpStatusText(f.Status);
        if (IsRedirect(f.Status) && !f.Location.empty())
            line += ", a redirect to " + f.Location + ", not followed";
        if (f.Problem != AnswerProblem::None)
            line += std::string(", ") +
                    (f.Detail.empty() ? std::string(ProblemText(f.Problem)) : "the answer cannot be read: " + f.Detail);
        // An answer whose body could not be read (too large): its status
        // arrived all the same.
        if (f.Failure != HttpFailure::None && !f.Reason.empty())
            line += ", " + f.Reason;
    }
    // Advice is added after a semicolon, and only when it is not empty.
    if (const std::string advice = Advice(f); !advice.empty())
        line += "; " + advice;
    return line;
}
