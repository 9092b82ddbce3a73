// The one line of a failed exchange with a gym server.
#include "engine/server/ExchangeFailureText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

FailedExchange Equipment(long status, AnswerProblem problem = AnswerProblem::None)
{
    FailedExchange failure;
    failure.Server = "gym.example.com";
    failure.Request = "equipment record";
    failure.Method = "GET";
    failure.Path = "mach-api/equipments/?aslogged=1/";
    failure.Status = status;
    failure.Problem = problem;
    return failure;
}

FailedExchange NoAnswer(HttpFailure why, const char* reason)
{
    FailedExchange failure = Equipment(0);
    failure.Failure = why;
    failure.Reason = reason;
    return failure;
}

FailedExchange OnSecondServer(FailedExchange failure)
{
    failure.SecondServer = true;
    failure.Server = "backup.example.com:8443";
    return failure;
}

FailedExchange WithServer(FailedExchange failure, const char* server)
{
    failure.Server = server;
    return failure;
}

FailedExchange Redirected(FailedExchange failure, const char* location)
{
    failure.Location = location;
    return failure;
}

constexpr const char* kSubject = "Server \"gym.example.com\": equipment record (GET mach-api/equipments/?aslogged=1/) ";
constexpr const char* kSecondSubject =
    "Second server \"backup.example.com:8443\": equipment record (GET mach-api/equipments/?aslogged=1/) ";

TEST(FailedExchangeText, NamesServerRequestStatusAndTheSettingToCheck)
{
    const struct {
        const char* what;
        FailedExchange failure;
        std::string expected;
    } cases[] = {
        {"401: the account of that server", Equipment(401),
         std::string(kSubject) + "failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword"},
        {"401 on the second server: its own keys", OnSecondServer(Equipment(401)),
         std::string(kSecondSubject) + "failed: HTTP 401 Unauthorized; check SecondaryUsername and SecondaryPassword"},
        {"403: the account too", Equipment(403),
         std::string(kSubject) + "failed: HTTP 403 Forbidden; check AuthUsername and AuthPassword"},
        {"a refusal in a 200 answer: the account", Equipment(200, AnswerProblem::Refused),
         std::string(kSubject) + "failed: HTTP 200 OK, the server refused it; check AuthUsername and AuthPassword"},
        {"a web page: the address", Equipment(200, AnswerProblem::WebPage),
         std::string(kSubject) + "failed: HTTP 200 OK, the answer is a web page, not JSON; check Address (is it the "
                                 "gym server, not a web site or a network's login page?)"},
        {"no JSON on the second server: its address", OnSecondServer(Equipment(200, AnswerProblem::NotJson)),
         std::string(kSecondSubject) + "failed: HTTP 200 OK, the answer is not JSON; check SecondaryAddress (is it "
                                       "the gym server, not a web site or a network's login page?)"},
        {"a text the parser refused: its reason, never \"not JSON\" for JSON nested too deep",
         [] {
             FailedExchange f = Equipment(200, AnswerProblem::NotJson);
             f.Detail = "nested deeper than 64 levels";
             return f;
         }(),
         std::string(kSubject) + "failed: HTTP 200 OK, the answer cannot be read: nested deeper than 64 levels; check "
                                 "Address (is it the gym server, not a web site or a network's login page?)"},
        {"JSON without the record: nothing to check here", Equipment(200, AnswerProblem::Unexpected),
         std::string(kSubject) + "failed: HTTP 200 OK, the answer does not hold what was asked for"},
        {"a 2xx without a body", Equipment(204, AnswerProblem::NoBody),
         std::string(kSubject) + "failed: HTTP 204 No Content, the answer is empty"},
        {"404: the address", Equipment(404),
         std::string(kSubject) + "failed: HTTP 404 Not Found; check Address (is it the gym server?)"},
        {"a redirect: where it went, and the address", Redirected(Equipment(301), "https://other.example.com/"),
         std::string(kSubject) + "failed: HTTP 301 Moved Permanently, a redirect to https://other.example.com/, not "
                                 "followed; check Address (is it the gym server?)"},
        {"a server error: no setting to blame", Equipment(500),
         std::string(kSubject) + "failed: HTTP 500 Internal Server Error"},
        {"a status without a common name", Equipment(599), std::string(kSubject) + "failed: HTTP 599"},
        {"a certificate: CaCertificateFile",
         NoAnswer(HttpFailure::Certificate, "server certificate not accepted: unable to get local issuer certificate"),
         std::string(kSubject) + "failed: server certificate not accepted: unable to get local issuer certificate; "
                                 "check CaCertificateFile (the PEM file of the authority that signed the server's "
                                 "certificate; empty: the system's authorities)"},
        {"no connection: the address and the server",
         NoAnswer(HttpFailure::ConnectFailed, "no connection: Couldn't connect to server"),
         std::string(kSubject) + "failed: no connection: Couldn't connect to server; check Address (host and port) "
                                 "and that the server is up and reachable from this PC"},
        {"a name not resolved: the host name",
         NoAnswer(HttpFailure::NameNotResolved, "host name not resolved: Could not resolve host: gym.example.com"),
         std::string(kSubject) + "failed: host name not resolved: Could not resolve host: gym.example.com; check "
                                 "Address (the host name) and this PC's name server"},
        {"no server set", WithServer(NoAnswer(HttpFailure::NotConnected, "no server connection"), ""),
         "Server (no address set): equipment record (GET mach-api/equipments/?aslogged=1/) failed: no server "
         "connection; check Address"},
        {"a time-out: no setting to blame", NoAnswer(HttpFailure::Timeout, "no answer for 30000 ms"),
         std::string(kSubject) + "failed: no answer for 30000 ms"},
        {"an account typed into the address never shows",
         WithServer(Equipment(401), "https://gym:S3cret@gym.example.com/api"),
         std::string(kSubject) + "failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailedExchangeText(c.failure), c.expected) << c.what;
    }
}

TEST(FailedExchangeText, AnAnswerTooLargeToReadKeepsItsStatusAndSaysWhy)
{
    FailedExchange failure = Equipment(200);
    failure.Failure = HttpFailure::Transport;
    failure.Reason = "answer body larger than 8388608 bytes, not read further";
    EXPECT_EQ(FailedExchangeText(failure),
              std::string(kSubject) + "failed: HTTP 200 OK, answer body larger than 8388608 bytes, not read further");
}

TEST(UnreadableAnswer, AWebPageOrNoJsonOrNothing)
{
    const struct {
        const char* body;
        AnswerProblem expected;
    } cases[] = {
        {"<html><body>Login</body></html>", AnswerProblem::WebPage},
        {"\r\n  <!DOCTYPE html>", AnswerProblem::WebPage},
        {"Service Unavailable", AnswerProblem::NotJson},
        {"", AnswerProblem::NoBody},
        {" \n", AnswerProblem::NoBody},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnreadableAnswer(c.body), c.expected) << c.body;
    }
}

}  // namespace
