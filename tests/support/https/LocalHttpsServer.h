// An in-process HTTPS server that plays the gym server in tests: canned
// answers per method and path (path with its query, as sent), a record of
// every request in arrival order, and failures on demand (refused
// connection, hang past a time-out, any status, a body that is not JSON, a
// certificate the client must not trust). It listens on 127.0.0.1 on an
// ephemeral port, with certificates made at test time by TestCertificates.
//
// Usage:
//   LocalHttpsServer server;                       // started, trusted certificate
//   server.SetAnswer("GET", "mach-api/machines/", {200, R"([])"});
//   HttpConnection c; c.SetCaCertificateFile(server.CaFile());
//   c.Open(server.Address(), "user", "pass");
//   ... server.WaitForRequests(1, 10s); server.Requests()[0].Header("Authorization");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Which certificate the server shows.
enum class ServerCertificate {
    Trusted,    // for 127.0.0.1 and localhost, signed by the test CA
    OtherCa,    // same names, signed by an unrelated CA
    Expired,    // signed by the test CA, validity ended
    WrongName,  // signed by the test CA, for another host name only
};

// Key and certificate files made once per test process in a private temp
// folder (removed at exit). Thread-safe.
class TestCertificates {
public:
    static const TestCertificates& Get();

    std::string Folder;
    std::string CaFile;       // the test CA (PEM): trust this one
    std::string OtherCaFile;  // the unrelated CA (PEM)
    // Server certificate and key files for each kind.
    std::string CertFile(ServerCertificate kind) const;
    std::string KeyFile(ServerCertificate kind) const;

private:
    TestCertificates() = default;
    std::map<ServerCertificate, std::pair<std::string, std::string>> servers_;
    friend struct TestCertificatesMaker;
};

// What the server does with a client's connection after an answer.
enum class ServerConnections {
    KeepAlive,  // keeps it for the client's next request (an idle one ends after 1 s)
    // Closes it ("Connection: close"): each worker of the server's small pool
    // is free again at once, so hundreds of clients never wait for one that
    // an idle connection holds.
    CloseEach,
};

// A request as the server received it.
struct RecordedRequest {
    std::string Method;
    std::string Target;  // path with query, leading '/' removed, as sent (not decoded)
    std::multimap<std::string, std::string> Headers;  // names in lower case
    std::string Body;

    // Value of the first header of that name (any case); "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// What the server answers.
struct CannedAnswer {
    CannedAnswer() = default;
    CannedAnswer(int status, std::string body = {}) : Status(status), Body(std::move(body)) {}
    // Adds a header, for chaining: CannedAnswer(301).With("Location", "...").
    CannedAnswer& With(std::string name, std::string value) {
        Headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    CannedAnswer& After(std::chrono::milliseconds delay) {
        Delay = delay;
        return *this;
    }
    // Sends the body one byte per `every` (chunked): a server that trickles,
    // never idle long enough for a no-progress limit.
    CannedAnswer& Trickle(std::chrono::milliseconds every) {
        TrickleEvery = every;
        return *this;
    }

    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
    std::vector<std::pair<std::string, std::string>> Headers;  // e.g. {"Location", "..."}
    // Wait this long before answering (cut short when the server stops): a
    // delay longer than the client's receive limit plays a hanging server.
    std::chrono::milliseconds Delay{0};
    std::chrono::milliseconds TrickleEvery{0};
};

class LocalHttpsServer {
public:
    // Starts listening at once; Address() is usable on return.
    explicit LocalHttpsServer(ServerCertificate certificate = ServerCertificate::Trusted,
                              ServerConnections connections = ServerConnections::KeepAlive);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    int Port() const { return port_; }
    // "127.0.0.1:<port>" (the certificate names 127.0.0.1 and localhost).
    std::string Address() const;
    // The CA that signed a Trusted/Expired/WrongName certificate.
    static std::string CaFile() { return TestCertificates::Get().CaFile; }

    // Answer for method + target (target as the client sends it, without the
    // leading '/', e.g. "mach-api/users/?shortcardrfid=0012"). Replaces any
    // answer or sequence set before for that key.
    void SetAnswer(const std::string& method, const std::string& target, CannedAnswer answer);
    // Answers given one per request in order; the last one is repeated.
    void SetAnswers(const std::string& method, const std::string& target, std::vector<CannedAnswer> answers);
    // For requests with no answer set: by default 404 with body
    // {"detail":"Not found."}.
    void SetDefaultAnswer(CannedAnswer answer);

    // Called on the server's thread as each request arrives, once it is
    // recorded and before it is answered: what the client had done when it
    // sent it (e.g. the files it left) is looked at there. Empty: none.
    // Returns once no call of the one it replaces is under way, so what that
    // one used may go; not to be called from within a call.
    void OnRequest(std::function<void(const RecordedRequest&)> seen);

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    void ClearRequests();
    // Waits until at least `count` requests were recorded; false on time-out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // TLS handshakes that resumed an earlier session instead of a full one.
    std::size_t ResumedHandshakes() const;

    // Stops listening: new connections are refused (hanging answers end).
    // Idempotent. The port is not reused by this object.
    void Stop();
    bool Running() const;

    // A local port that nothing listens on (bound, then closed).
    static int ClosedPort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};
