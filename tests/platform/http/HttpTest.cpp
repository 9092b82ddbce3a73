// The HTTPS client against the local test server: answers of every status
// class, the request as sent, refused and unverifiable servers, time-outs.
#include "tests/support/log/LogCapture.h"
#include "platform/http/Http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "tests/support/https/LocalHttpsServer.h"

namespace {

using namespace std::chrono_literals;

const std::string USER = "gym-user";
const std::string PASSWORD = "S3cr3t!pw";
const std::string BASIC_CREDENTIALS = "Z3ltLXVzZXI6UzNjcjN0IXB3";  // base64 of USER ":" PASSWORD
// Roomy, for loaded machines and sanitizers.
const HttpTimeouts TEST_TIMEOUTS{20s, 20s, 20s};
constexpr auto GENEROUS = 20s;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Base64(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

class HttpsExchange : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Connect(connection, server.Address())); }

    // Whatever a test did, no log line may carry a secret.
    void TearDown() override {
        for (const auto& line : log.Lines()) {
            EXPECT_FALSE(Contains(line, PASSWORD)) << line;
            EXPECT_FALSE(Contains(line, BASIC_CREDENTIALS)) << line;
            EXPECT_FALSE(Contains(line, "Authorization")) << line;
        }
    }

    static bool Connect(HttpConnection& c, const std::string& address, const std::string& caFile = LocalHttpsServer::CaFile()) {
        c.SetCaCertificateFile(caFile);
        c.SetTimeouts(TEST_TIMEOUTS);
        return c.Open(address, USER, PASSWORD);
    }

    bool Logged(const std::string& part) {
        for (const auto& line : log.Lines()) {
            if (Contains(line, part)) {
                return true;
            }
        }
        return false;
    }

    LogCapture log;
    LocalHttpsServer server;
    HttpConnection connection;
};

TEST_F(HttpsExchange, EveryAnswerWithAStatusIsAnAnswerWithItsBody) {
    const std::string elsewhere = "https://" + server.Address() + "/mach-api/elsewhere/";
    struct Row {
        const char* what;
        CannedAnswer answer;
        long status;
        std::string body;
    };
    CannedAnswer html(200, "<html><body>maintenance</body></html>");
    html.ContentType = "text/html";
    const std::vector<Row> rows = {
        {"200 with JSON", {200, R"([{"id":12}])"}, 200, R"([{"id":12}])"},
        {"201 with a body", {201, R"({"id":77})"}, 201, R"({"id":77})"},
        {"204 without a body", {204}, 204, ""},
        {"404 with a body", {404, R"({"detail":"Not found."})"}, 404, R"({"detail":"Not found."})"},
        {"500 with a body", {500, "Server Error"}, 500, "Server Error"},
        {"body that is not JSON", html, 200, "<html><body>maintenance</body></html>"},
        {"301 is not followed", CannedAnswer(301, "moved").With("Location", elsewhere), 301, "moved"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.ClearRequests();
        server.SetAnswer("GET", "mach-api/thing/", row.answer);
        server.SetAnswer("GET", "mach-api/elsewhere/", {200, "followed"});
        const HttpResult result = connection.Exchange("GET", "mach-api/thing/");
        EXPECT_TRUE(result.Ok) << result.Reason;
        EXPECT_EQ(result.Failure, HttpFailure::None);
        EXPECT_EQ(result.StatusCode, row.status);
        EXPECT_EQ(result.Body, row.body);
        EXPECT_TRUE(result.Reason.empty());
        EXPECT_EQ(server.RequestCount(), 1u);
    }
}

// A server that echoes the link's password in a redirect's Location (as
// written or percent-encoded, in any of the ways a server may encode it) has
// only the scheme and host of it logged; the fixture's end checks every line
// for the password as written.
TEST_F(HttpsExchange, ARedirectCarryingThePasswordIsLoggedWithoutIt) {
    const std::string host = "https://" + server.Address();
    const std::string base = host + "/mach-api/elsewhere/";
    const std::string encodings[] = {
        PASSWORD,              // as written
        "S3cr3t%21pw",         // upper-case hex
        "S3cr3t%21pw#S3cr3t",  // and a fragment
    };
    for (const std::string& echoed : encodings) {
        SCOPED_TRACE(echoed);
        const std::string location = base + echoed + "/?pw=" + echoed + "&again=" + echoed;
        server.SetAnswer("GET", "mach-api/thing/", CannedAnswer(302, "moved").With("Location", location));
        const HttpResult result = connection.Exchange("GET", "mach-api/thing/");
        EXPECT_EQ(result.StatusCode, 302);
        EXPECT_EQ(result.Location, host);
        EXPECT_TRUE(Logged("answered 302, a redirect to " + host + ", not followed"))
            << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(Logged("S3cr3t")) << ::testing::PrintToString(log.Lines());
    }
}

// What of a redirect's Location a log line shows: scheme and host only,
// never an account, a path, a query or a fragment, whichever way a secret in
// them is encoded; an account that cannot be told apart from the host shows
// nothing after the scheme.
TEST(LocationForLog, ShowsSchemeAndHostOnly) {
    struct Row {
        const char* location;
        const char* shown;
        const char* shows;
    };
    const Row rows[] = {
        {"https://gym.example/mach-api/users/", "https://gym.example", "a plain address loses its path"},
        {"https://gym.example:8443/login", "https://gym.example:8443", "a port stays"},
        {"https://gym.example/login?pw=Zq7%2fs3cr3t%3fP%20W", "https://gym.example", "lower-case hex in the query"},
        {"https://gym.example/login?pw=Zq7%2Fs3cr3t%3FP+W", "https://gym.example", "form encoding ('+') in the query"},
        {"https://gym.example/login?pw=Zq7/s3cr3t?P W", "https://gym.example", "an unencoded '/' in the query"},
        {"https://gym.example/a2Vsdm86WnE3czNjcjN0/", "https://gym.example", "base64 of user:pass in the path"},
        {"https://gym.example/Basic%20a2Vsdm86WnE3czNjcjN0", "https://gym.example",
         "the Authorization value in the path"},
        {"https://gym.example/Zq7%252Fs3cr3t", "https://gym.example", "double percent-encoding in the path"},
        {"https://gym.example/Zq7%E9s3cr3t", "https://gym.example", "Latin-1 percent-encoding in the path"},
        {"https://gym.example/Zq7%2fS3Cr3T%2F", "https://gym.example", "mixed-case escapes in the path"},
        {"https://kelvo:Zq7/s3cr3t@gym.example/login", "https://(not shown: it may hold an account)",
         "an unencoded '/' in the account"},
        {"https://kelvo:Zq7?s3cr3t@gym.example/login", "https://(not shown: it may hold an account)",
         "an unencoded '?' in the account"},
        {"https://kelvo:Zq7#s3cr3t@gym.example/login", "https://(not shown: it may hold an account)",
         "an unencoded '#' in the account"},
        {"https://kelvo:Zq7s3cr3t@gym.example/login", "https://gym.example", "user-info"},
        {"https://kelvo:Zq7@s3cr3t@gym.example/", "https://gym.example", "user-info holding '@'"},
        {"https://kelvo:Zq7s3cr3t@gym.example", "https://gym.example", "user-info, no path"},
        {"https://gym.example/login?next=/a&pw=Zq7s3cr3t", "https://gym.example", "a query"},
        {"https://gym.example/login#pw=Zq7s3cr3t", "https://gym.example", "a fragment"},
        {"https://gym.example?pw=Zq7s3cr3t#x", "https://gym.example", "a query and a fragment, no path"},
        {"HTTP://[2001:db8::1]:8080/a", "HTTP://[2001:db8::1]:8080", "an IPv6 host"},
        {"//gym.example/login?pw=Zq7s3cr3t", "//gym.example", "no scheme"},
        {"//kelvo:Zq7s3cr3t@gym.example/", "//gym.example", "no scheme, user-info"},
        {"/mach-api/a2Vsdm86WnE3czNjcjN0", "(a path of the same server, not shown)", "a path of this server"},
        {"login#Zq7s3cr3t", "(a path of the same server, not shown)", "a relative path"},
        {"kelvo:Zq7s3cr3t@gym.example/login", "(not shown: it may hold an account)", "an account without '//'"},
        {"mailto:kelvo@gym.example", "(not shown: it may hold an account)", "another kind of address"},
        {"https://kelvo:Zq7s3cr3t/login", "https://(host not shown)", "a host that is none"},
        {"https://gym.ex\x01" "ample/a", "https://(host not shown)", "a control character in the host"},
        {"", "", "no Location at all"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LocationForLog(row.location), row.shown) << row.shows << ": " << row.location;
    }
    const std::string longHost = "https://" + std::string(400, 'a') + ".example/x?pw=Zq7s3cr3t";
    EXPECT_EQ(LocationForLog(longHost), longHost.substr(0, 300) + "...") << "cut to a line's length";
}

// An address typed in full-width characters reaches the server that its
// ASCII form names, whatever the process's locale (libcurl would convert it
// by the locale, and fail in the C locale these tests run in).
TEST_F(HttpsExchange, AFullWidthAddressReachesTheServerItsAsciiFormNames) {
    const std::string fullWidthLocalhost = "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
                                           "\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94";
    HttpConnection byName;
    ASSERT_TRUE(Connect(byName, fullWidthLocalhost + ":" + std::to_string(server.Port())));
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    const HttpResult result = byName.Exchange("GET", "mach-api/machines/");
    EXPECT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(result.Body, "[]");
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Host"), "localhost:" + std::to_string(server.Port()));
}

TEST_F(HttpsExchange, ALongUtf8AnswerArrivesWhole) {
    std::string body = "[";
    while (body.size() < 9000) {
        body += R"({"name":"Müller Ærø 自転車 🚲"},)";
    }
    body += R"({"name":"end"}])";
    server.SetAnswer("GET", "mach-api/users/", {200, body});
    const HttpResult result = connection.Exchange("GET", "mach-api/users/");
    ASSERT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(result.Body, body);
}

TEST_F(HttpsExchange, AnAnswerBeyondTheSizeBoundIsAFailedExchange) {
    struct Row {
        std::size_t size;
        bool taken;
    };
    const Row rows[] = {{HTTP_MAX_ANSWER_BYTES, true}, {HTTP_MAX_ANSWER_BYTES + 1, false},
                        {4 * HTTP_MAX_ANSWER_BYTES, false}};
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        server.SetAnswer("GET", "mach-api/users/", {200, std::string(row.size, ' ')});
        const HttpResult result = connection.Exchange("GET", "mach-api/users/");
        EXPECT_EQ(result.Ok, row.taken) << result.Reason;
        EXPECT_EQ(result.Body.size(), row.taken ? row.size : 0u);
        if (!row.taken) {
            EXPECT_EQ(result.Failure, HttpFailure::Transport);
            EXPECT_TRUE(Logged("answer body larger than " + std::to_string(HTTP_MAX_ANSWER_BYTES) + " bytes"));
        }
        // The connection serves the next exchange.
        EXPECT_EQ(connection.Exchange("GET", "mach-api/machines/").Body, "[]");
    }
}

TEST_F(HttpsExchange, TheRequestGoesOutAsAsked) {
    const std::string longBody = "{\"data\":\"" + std::string(1200000, 'x') + "\"}";  // over curl's Expect threshold
    struct Row {
        const char* method;
        std::string body;
        std::string sentBody;  // a GET sends none
    };
    const std::vector<Row> rows = {
        {"GET", "", ""},
        {"GET", R"({"ignored":true})", ""},
        {"POST", R"({"user":5,"note":"Grüße"})", R"({"user":5,"note":"Grüße"})"},
        {"POST", "", ""},
        {"PUT", R"({"status":"D"})", R"({"status":"D"})"},
        {"PUT", longBody, longBody},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " with body of " + std::to_string(row.body.size()));
        server.ClearRequests();
        server.SetAnswer(row.method, "mach-api/visits/31/", {200, "{}"});
        const HttpResult result = connection.Exchange(row.method, "mach-api/visits/31/", row.body);
        ASSERT_TRUE(result.Ok) << result.Reason;
        ASSERT_EQ(server.RequestCount(), 1u);
        const RecordedRequest request = server.Requests()[0];
        EXPECT_EQ(request.Method, row.method);
        EXPECT_EQ(request.Target, "mach-api/visits/31/");
        EXPECT_EQ(request.Body, row.sentBody);
        EXPECT_EQ(request.Header("Authorization"), "Basic " + BASIC_CREDENTIALS);
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        EXPECT_EQ(request.Header("Accept"), "application/json");
        EXPECT_EQ(request.Header("User-Agent"), "KELVO Quintar Interface");
        EXPECT_FALSE(request.HasHeader("Expect"));
        if (!row.sentBody.empty()) {
            EXPECT_EQ(request.Header("Content-Length"), std::to_string(row.sentBody.size()));
        }
    }
}

TEST_F(HttpsExchange, OutsideInputInAQueryIsSentPercentEncoded) {
    const std::string target = "mach-api/users/?shortcardrfid=" + PercentEncode("00 12&last=1/../ü");
    EXPECT_EQ(target, "mach-api/users/?shortcardrfid=00%2012%26last%3D1%2F..%2F%C3%BC");
    server.SetAnswer("GET", target, {200, "[]"});
    const HttpResult result = connection.Exchange("GET", target);
    ASSERT_TRUE(result.Ok) << result.Reason;
    EXPECT_EQ(result.StatusCode, 200);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Target, target);
}

TEST_F(HttpsExchange, AReconnectPointsTheConnectionAtTheOtherServer) {
    LocalHttpsServer second;
    server.SetAnswer("GET", "mach-api/machines/", {200, "[1]"});
    second.SetAnswer("GET", "mach-api/machines/", {200, "[2]"});
    EXPECT_EQ(connection.Exchange("GET", "mach-api/machines/").Body, "[1]");
    EXPECT_EQ(connection.Exchange("GET", "mach-api/machines/").Body, "[1]");
    ASSERT_TRUE(connection.Open(second.Address(), USER, PASSWORD));
    EXPECT_EQ(connection.Exchange("GET", "mach-api/machines/").Body, "[2]");
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(second.RequestCount(), 1u);
}

TEST_F(HttpsExchange, AReconnectWaitsForTheRunningExchange) {
    LocalHttpsServer second;
    server.SetAnswer("GET", "mach-api/slow/", CannedAnswer(200, "slow").After(300ms));
    HttpResult inFlight;
    std::thread exchange([&] { inFlight = connection.Exchange("GET", "mach-api/slow/"); });
    ASSERT_TRUE(server.WaitForRequests(1, GENEROUS));
    ASSERT_TRUE(connection.Open(second.Address(), USER, PASSWORD));
    exchange.join();
    EXPECT_TRUE(inFlight.Ok) << inFlight.Reason;
    EXPECT_EQ(inFlight.Body, "slow");
}

TEST_F(HttpsExchange, AStoppedServerRefusesTheNextExchange) {
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    ASSERT_TRUE(connection.Exchange("GET", "mach-api/machines/").Ok);
    server.Stop();
    const HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::ConnectFailed) << result.Reason;
    EXPECT_EQ(result.StatusCode, 0);
    EXPECT_TRUE(Logged("failed"));
}

TEST_F(HttpsExchange, AClosedPortIsAFailedExchange) {
    HttpConnection refused;
    ASSERT_TRUE(Connect(refused, "127.0.0.1:" + std::to_string(LocalHttpsServer::ClosedPort())));
    const HttpResult result = refused.Exchange("GET", "mach-api/equipments/?aslogged=1/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::ConnectFailed) << result.Reason;
    EXPECT_FALSE(result.Reason.empty());
}

TEST_F(HttpsExchange, AnUnresolvableHostIsNamedAsSuch) {
    HttpConnection nowhere;
    ASSERT_TRUE(Connect(nowhere, "no-such-host.invalid"));
    const HttpResult result = nowhere.Exchange("GET", "mach-api/machines/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::NameNotResolved) << result.Reason;
    EXPECT_TRUE(Logged("no-such-host.invalid"));
}

TEST_F(HttpsExchange, AServerThatHangsTimesOutOnANewAndOnAKeptConnection) {
    server.SetAnswer("GET", "mach-api/machines/", CannedAnswer(200, "[]").After(120s));
    server.SetAnswer("GET", "mach-api/available_activities/", {200, "[]"});
    connection.SetTimeouts({20s, 20s, 500ms});
    HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::Timeout) << result.Reason;
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(Logged("no answer"));

    // The connection that the next answer came on is kept for the hang.
    ASSERT_TRUE(connection.Exchange("GET", "mach-api/available_activities/").Ok);
    result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(result.Failure, HttpFailure::Timeout) << result.Reason;
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(HttpsExchange, AbortEndsAHangingExchangeAndEveryLaterOne) {
    server.SetAnswer("GET", "mach-api/machines/", CannedAnswer(200, "[]").After(120s));
    connection.SetTimeouts({120s, 120s, 120s});
    std::thread stopper([this] {
        server.WaitForRequests(1, GENEROUS);
        connection.Abort();
    });
    HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    stopper.join();
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::Transport);
    EXPECT_NE(result.Reason.find("aborted"), std::string::npos) << result.Reason;

    result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(result.Failure, HttpFailure::Transport);
    EXPECT_EQ(server.RequestCount(), 1u);  // the later one never went out
}

// Aborted while the server sits on the requests: every exchange ends at
// once, not at libcurl's next progress call (up to a second later), so a
// stop that aborts its links and events at its limit is over by it.
TEST_F(HttpsExchange, AbortEndsHangingExchangesAtOnce) {
    server.SetAnswer("GET", "mach-api/machines/", CannedAnswer(200, "[]").After(120s));
    constexpr std::size_t kConnections = 4;
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::vector<HttpResult> results(kConnections);
    std::vector<std::chrono::steady_clock::time_point> ended(kConnections);
    std::vector<std::thread> exchanges;
    for (std::size_t i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_unique<HttpConnection>());
        ASSERT_TRUE(Connect(*connections.back(), server.Address()));
        connections.back()->SetTimeouts({120s, 120s, 120s});
    }
    for (std::size_t i = 0; i < kConnections; ++i) {
        exchanges.emplace_back([&, i] {
            results[i] = connections[i]->Exchange("GET", "mach-api/machines/");
            ended[i] = std::chrono::steady_clock::now();
        });
    }
    ASSERT_TRUE(server.WaitForRequests(kConnections, GENEROUS));
    // The requests are at the server: each exchange waits for its answer.
    std::this_thread::sleep_for(200ms);
    const auto aborted = std::chrono::steady_clock::now();
    for (auto& connection : connections) {
        connection->Abort();
    }
    for (std::thread& exchange : exchanges) {
        exchange.join();
    }
    for (std::size_t i = 0; i < kConnections; ++i) {
        EXPECT_EQ(results[i].Failure, HttpFailure::Transport) << results[i].Reason;
        EXPECT_NE(results[i].Reason.find("aborted"), std::string::npos) << results[i].Reason;
        EXPECT_LT(ended[i] - aborted, 400ms) << "exchange " << i << " outlived its abort";
    }
}

TEST_F(HttpsExchange, AServerThatTricklesItsAnswerEndsAtTheWholeLimit) {
    // One byte every 50 ms never trips the no-progress limits; the whole
    // answer would take 20 s.
    server.SetAnswer("GET", "mach-api/machines/", CannedAnswer(200, std::string(400, ' ')).Trickle(50ms));
    connection.SetTimeouts({20s, 20s, 20s, 1500ms});
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::Timeout) << result.Reason;
    EXPECT_TRUE(Logged("the whole exchange took longer than 1500 ms"));
}

TEST_F(HttpsExchange, NewLimitsDoNotWaitForARunningExchange) {
    server.SetAnswer("GET", "mach-api/slow/", CannedAnswer(200, "slow").After(3s));
    HttpResult inFlight;
    std::thread exchange([&] { inFlight = connection.Exchange("GET", "mach-api/slow/"); });
    ASSERT_TRUE(server.WaitForRequests(1, GENEROUS));
    const auto start = std::chrono::steady_clock::now();
    connection.SetTimeouts(TEST_TIMEOUTS);
    connection.SetCaCertificateFile(LocalHttpsServer::CaFile());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    exchange.join();
    EXPECT_TRUE(inFlight.Ok) << inFlight.Reason;
}

// A peer that takes the TCP connection (the kernel's backlog does) but never
// speaks TLS: the connect limit ends the exchange.
TEST_F(HttpsExchange, APeerThatNeverCompletesTheHandshakeHitsTheConnectLimit) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    HttpConnection silent;
    ASSERT_TRUE(Connect(silent, "127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
    silent.SetTimeouts({500ms, 20s, 20s});
    const HttpResult result = silent.Exchange("GET", "mach-api/machines/");
    ::close(listener);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::Timeout) << result.Reason;
}

TEST_F(HttpsExchange, AnExchangeWithoutAServerIsLoggedOnceUntilTheNextOpen) {
    HttpConnection none;
    none.Open("", USER, PASSWORD);
    const auto failures = [this] {
        std::size_t count = 0;
        for (const auto& line : log.Lines()) {
            count += Contains(line, "no server connection") ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(none.Exchange("GET", "mach-api/equipments/?aslogged=1/").Failure, HttpFailure::NotConnected);
    }
    EXPECT_EQ(failures(), 1u);
    // Pointed at a server and closed again: said once more.
    ASSERT_TRUE(Connect(none, server.Address()));
    none.Close();
    none.Exchange("GET", "mach-api/machines/");
    none.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(failures(), 2u);
}

TEST_F(HttpsExchange, WithoutAnOpenConnectionNothingIsSent) {
    HttpConnection closed;
    HttpResult result = closed.Exchange("GET", "mach-api/machines/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::NotConnected);

    connection.Close();
    EXPECT_FALSE(connection.IsOpen());
    result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(result.Failure, HttpFailure::NotConnected);
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The line quotes the setting whole, so that a scheme or a path typed into
// it shows; only an account before '@' is masked.
TEST(HttpConnectionOpen, ARefusedAddressIsLoggedWholeButForItsAccount) {
    struct Row {
        const char* address;
        const char* logged;  // what the log line shows of it
    };
    const Row rows[] = {
        {"user:secret@gym.example.com", "\"***@gym.example.com\""},
        {"user:sec/ret@gym.example.com:8443", "\"***@gym.example.com:8443\""},
        {"user:sec@ret@gym.example.com", "\"***@gym.example.com\""},
        {"https://user:secret@gym.example.com/api", "\"https://***@gym.example.com/api\""},
        {"https://gym.example.com:8443", "\"https://gym.example.com:8443\""},
        {"gym.example.com/evil", "\"gym.example.com/evil\""},
        {"gym example.com", "\"gym example.com\""},
    };
    for (const Row& row : rows) {
        LogCapture log;
        HttpConnection connection;
        EXPECT_FALSE(connection.Open(row.address, USER, PASSWORD)) << row.address;
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << row.address;
        EXPECT_TRUE(Contains(lines[0], row.logged)) << lines[0];
        EXPECT_FALSE(Contains(lines[0], "sec")) << lines[0];
        EXPECT_FALSE(Contains(lines[0], "user")) << lines[0];
    }
}

TEST(HttpConnectionOpen, TakesOnlyAHostWithAnOptionalPort) {
    struct Row {
        const char* address;
        bool accepted;
    };
    const Row rows[] = {
        {"gym.example.com", true}, {"127.0.0.1:8443", true}, {"[::1]:443", true},
        {"", false},          {"gym.example.com/evil", false}, {"user@gym.example.com", false},
        {"gym?x=1", false},   {"gym#frag", false},             {"gym example", false},
        {"gym\\x", false},    {"gym\r\nHost: x", false},
        // As the Settings page's Save judges them: one rule for both.
        {"192.168.1.300", false}, {"[:::::]", false}, {"fitness-m\xC3\xBCller.de", true},
        {"server.example.com.", true},
    };
    LogCapture log;
    for (const Row& row : rows) {
        HttpConnection connection;
        EXPECT_EQ(connection.Open(row.address, USER, PASSWORD), row.accepted) << row.address;
        EXPECT_EQ(connection.IsOpen(), row.accepted) << row.address;
    }
}

// Certificates are always checked; nothing is retried with the checks off.
class UntrustedServer : public ::testing::TestWithParam<ServerCertificate> {};

TEST_P(UntrustedServer, FailsWithACertificateReasonAndSendsNothing) {
    LogCapture log;
    LocalHttpsServer server(GetParam());
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    HttpConnection connection;
    connection.SetCaCertificateFile(LocalHttpsServer::CaFile());
    connection.SetTimeouts(TEST_TIMEOUTS);
    ASSERT_TRUE(connection.Open(server.Address(), USER, PASSWORD));
    const HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Failure, HttpFailure::Certificate) << result.Reason;
    EXPECT_TRUE(Contains(result.Reason, "certificate")) << result.Reason;
    EXPECT_EQ(server.RequestCount(), 0u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "certificate")) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Kinds, UntrustedServer,
                         ::testing::Values(ServerCertificate::OtherCa, ServerCertificate::Expired,
                                           ServerCertificate::WrongName),
                         [](const auto& info) {
                             switch (info.param) {
                             case ServerCertificate::OtherCa: return std::string("OtherCa");
                             case ServerCertificate::Expired: return std::string("Expired");
                             case ServerCertificate::WrongName: return std::string("WrongName");
                             default: return std::string("Trusted");
                             }
                         });

TEST(CaCertificateFile, TheTestCaIsNotTrustedWithoutIt) {
    LogCapture log;
    LocalHttpsServer server;
    HttpConnection connection;
    connection.SetTimeouts(TEST_TIMEOUTS);  // system store only
    ASSERT_TRUE(connection.Open(server.Address(), USER, PASSWORD));
    const HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(result.Failure, HttpFailure::Certificate) << result.Reason;
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CaCertificateFile, AMissingFileIsACertificateFailureNamingIt) {
    LogCapture log;
    LocalHttpsServer server;
    HttpConnection connection;
    connection.SetTimeouts(TEST_TIMEOUTS);
    const std::string missing = TestCertificates::Get().Folder + "/no-such-ca.pem";
    connection.SetCaCertificateFile(missing);
    ASSERT_TRUE(connection.Open(server.Address(), USER, PASSWORD));
    const HttpResult result = connection.Exchange("GET", "mach-api/machines/");
    EXPECT_EQ(result.Failure, HttpFailure::Certificate) << result.Reason;
    EXPECT_TRUE(Contains(result.Reason, missing)) << result.Reason;
    EXPECT_EQ(server.RequestCount(), 0u);
}

// What the connections of one process share: TLS sessions and the
// trusted authorities, kept apart per CA setting; each connection keeps its
// own server, account and certificate checks.
class SharedTls : public ::testing::Test {
protected:
    // A file of its own holding `pem`, put in place by rename as an
    // administrator's tool would.
    std::string WriteCaFile(const std::string& name, const std::string& pem) {
        const std::string path = TestCertificates::Get().Folder + "/" + name;
        const std::string staged = path + ".new";
        std::ofstream(staged, std::ios::binary) << pem;
        std::filesystem::rename(staged, path);
        return path;
    }

    static std::string Pem(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static HttpResult FirstExchange(const std::string& caFile, const std::string& address,
                                    const std::string& user = USER) {
        HttpConnection connection;
        connection.SetCaCertificateFile(caFile);
        connection.SetTimeouts(TEST_TIMEOUTS);
        if (!connection.Open(address, user, PASSWORD)) {
            return {};
        }
        return connection.Exchange("GET", "mach-api/machines/");
    }

    LogCapture log;
    LocalHttpsServer server;
};

TEST_F(SharedTls, ANewConnectionResumesTheSessionOfAnEarlierOne) {
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    ASSERT_TRUE(FirstExchange(LocalHttpsServer::CaFile(), server.Address()).Ok);
    const std::size_t resumedBefore = server.ResumedHandshakes();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(FirstExchange(LocalHttpsServer::CaFile(), server.Address()).Ok);
    }
    EXPECT_EQ(server.ResumedHandshakes(), resumedBefore + 3);
}

TEST_F(SharedTls, ASessionIsNeverResumedUnderAnotherCaSetting) {
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    ASSERT_TRUE(FirstExchange(LocalHttpsServer::CaFile(), server.Address()).Ok);
    const std::size_t resumed = server.ResumedHandshakes();
    const std::string both =
        WriteCaFile("both-cas.pem", Pem(TestCertificates::Get().OtherCaFile) + Pem(LocalHttpsServer::CaFile()));
    struct Row {
        const char* what;
        std::string caFile;
        bool trusted;
    };
    const Row rows[] = {
        {"the system store", "", false},
        {"an unrelated CA", TestCertificates::Get().OtherCaFile, false},
        {"another file that trusts the server too", both, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t requests = server.RequestCount();
        const HttpResult result = FirstExchange(row.caFile, server.Address());
        EXPECT_EQ(result.Ok, row.trusted) << result.Reason;
        if (!row.trusted) {
            EXPECT_EQ(result.Failure, HttpFailure::Certificate) << result.Reason;
        }
        EXPECT_EQ(server.RequestCount(), requests + (row.trusted ? 1 : 0));
        EXPECT_EQ(server.ResumedHandshakes(), resumed) << "a full handshake, checked against this setting";
    }
}

TEST_F(SharedTls, ACaFileReplacedOnDiskHoldsForTheNextConnection) {
    server.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    const std::string testCa = Pem(LocalHttpsServer::CaFile());
    const std::string otherCa = Pem(TestCertificates::Get().OtherCaFile);
    const std::string file = WriteCaFile("gym-ca.pem", testCa);
    ASSERT_TRUE(FirstExchange(file, server.Address()).Ok);
    WriteCaFile("gym-ca.pem", otherCa);
    const HttpResult refused = FirstExchange(file, server.Address());
    EXPECT_EQ(refused.Failure, HttpFailure::Certificate) << refused.Reason;
    WriteCaFile("gym-ca.pem", testCa);
    EXPECT_TRUE(FirstExchange(file, server.Address()).Ok);
    std::filesystem::remove(file);
    const HttpResult missing = FirstExchange(file, server.Address());
    EXPECT_EQ(missing.Failure, HttpFailure::Certificate) << missing.Reason;
    EXPECT_TRUE(Contains(missing.Reason, file)) << missing.Reason;
}

TEST_F(SharedTls, ConnectionsOnManyThreadsKeepTheirOwnServerAndAccount) {
    LocalHttpsServer second;
    constexpr int THREADS = 8;
    constexpr int EXCHANGES = 6;
    std::vector<HttpResult> failures;
    std::mutex failuresLock;
    std::vector<std::thread> links;
    for (int t = 0; t < THREADS; ++t) {
        links.emplace_back([&, t] {
            HttpConnection connection;
            connection.SetCaCertificateFile(LocalHttpsServer::CaFile());
            connection.SetTimeouts(TEST_TIMEOUTS);
            const LocalHttpsServer& target = t % 2 == 0 ? server : second;
            connection.Open(target.Address(), "user-" + std::to_string(t), PASSWORD);
            for (int i = 0; i < EXCHANGES; ++i) {
                HttpResult result = connection.Exchange("GET", "mach-api/link/" + std::to_string(t) + "/");
                if (!result.Ok) {
                    std::scoped_lock lock(failuresLock);
                    failures.push_back(std::move(result));
                }
            }
        });
    }
    for (auto& link : links) {
        link.join();
    }
    for (const auto& failure : failures) {
        ADD_FAILURE() << failure.Reason;
    }
    // Every request went to its own connection's server, with its own account.
    for (const LocalHttpsServer* target : {&server, &second}) {
        const auto requests = target->Requests();
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(THREADS / 2 * EXCHANGES));
        for (const auto& request : requests) {
            const int t = std::stoi(request.Target.substr(std::string("mach-api/link/").size()));
            EXPECT_EQ(t % 2, target == &server ? 0 : 1) << request.Target;
            const std::string account = "user-" + std::to_string(t) + ":" + PASSWORD;
            EXPECT_EQ(request.Header("Authorization"), "Basic " + Base64(account)) << request.Target;
        }
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"0012345678", "0012345678"},
        {"a b", "a%20b"},
        {"1&userid=2", "1%26userid%3D2"},
        {"../x/?#", "..%2Fx%2F%3F%23"},
        {"+%", "%2B%25"},
        {"ü", "%C3%BC"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PercentEncode(row.in), row.out) << row.in;
    }
}

}  // namespace
