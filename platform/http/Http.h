// HTTPS client for the server link: one synchronous exchange at a time per
// connection, on a libcurl easy handle kept for the connection's life.
// The request goes to "https://" + address + "/" + path (port 443 unless the
// address is "host:port"), with Basic authentication, the user agent
// "KELVO Quintar Interface", "Content-type: application/json" and
// "Accept: application/json", no proxy, no redirect followed and no
// "Expect: 100-continue". Certificates are always verified (no retry with the
// checks off); a CA file (PEM) may be named to trust a gym's own CA.
// Connections of one process that trust the same authorities share the
// parsed store and their TLS sessions, so that a new connection costs about
// what a kept one does; each keeps its own server, account and TCP connection.
// A failed exchange is logged with its reason; the password and the
// Authorization header never reach a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Why an exchange failed.
enum class HttpFailure {
    None,             // an answer arrived (any status)
    NotConnected,     // Open failed or was never called
    NameNotResolved,  // the host name could not be resolved
    ConnectFailed,    // refused, unreachable, or no TCP connection in time
    Certificate,      // the server's certificate could not be verified
    Timeout,          // connect, send or receive limit passed
    Transport,        // any other TLS or transfer failure
};

struct HttpResult {
    // True when an HTTP answer arrived, whatever its status and body.
    bool Ok = false;
    HttpFailure Failure = HttpFailure::NotConnected;
    // The answer's status code (200, 204, 404, ...); 0 when none arrived.
    // Also set for an answer whose body was larger than
    // HTTP_MAX_ANSWER_BYTES (Ok false): its status line arrived.
    long StatusCode = 0;
    // The whole answer body, as received (UTF-8 by the server's contract);
    // never more than HTTP_MAX_ANSWER_BYTES.
    std::string Body;
    // Why it failed, for log lines; empty on success. Holds no secret.
    std::string Reason;
    // For a redirect (3xx), which is never followed: where it pointed, as
    // logged (LocationForLog); empty otherwise.
    std::string Location;
};

struct HttpTimeouts {
    // TCP connect and TLS handshake, name resolution included.
    std::chrono::milliseconds Connect{60000};
    // Longest time without progress while sending the request.
    std::chrono::milliseconds Send{30000};
    // Longest time without progress while waiting for or reading the answer.
    std::chrono::milliseconds Receive{30000};
    // Longest time for the whole exchange, connect included: a server that
    // trickles its answer byte by byte never passes the two limits above.
    std::chrono::milliseconds Whole{90000};
};

inline constexpr const char* HTTP_USER_AGENT = "KELVO Quintar Interface";

// The largest answer body read. The largest real answers (a gym's
// activities or machines list, a day's programmes) run to some hundred KB;
// a body beyond this is no answer of the gym server's, and is not held in
// memory: the exchange fails (Transport) and says so.
inline constexpr std::size_t HTTP_MAX_ANSWER_BYTES = std::size_t{8} << 20;  // 8 MiB

// One connection to one server. All members are safe to call from any thread:
// Exchange, Open and Close are serialised, so a reconnect waits for a running
// exchange to end; SetTimeouts, SetCaCertificateFile and Abort never wait for
// one (they count from the next exchange).
class HttpConnection {
public:
    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Points the connection at a server and account. Returns false (and the
    // connection is closed) when the address is empty or is not a plain
    // "host" or "host:port" (no '/', '@', '?', '#', '\\', blanks or controls).
    // Nothing goes over the network here.
    bool Open(const std::string& address, const std::string& user, const std::string& password);
    // What Open accepts as an address, without opening anything or logging.
    static bool IsUsableAddress(const std::string& address);
    // Forgets server and account; exchanges fail with NotConnected until Open.
    void Close();
    bool IsOpen() const;

    // PEM file of the authorities to trust; empty = the system store.
    void SetCaCertificateFile(const std::string& path);
    void SetTimeouts(const HttpTimeouts& timeouts);
    // Whether Exchange logs a failure and a redirect itself (the default);
    // off for an owner that logs them with more to say (which request, what
    // to check) and keeps a failure that repeats from flooding the log.
    void SetFailuresLogged(bool logged) { failuresLogged_.store(logged); }

    // One exchange: method "GET", "POST" or "PUT" (others sent as given);
    // `path` is relative, without a leading "/", already percent-encoded where
    // it carries outside input. The body is sent only with POST and PUT.
    // Blocks until the answer is read or the exchange failed; a failure is
    // logged (one warning line with the reason) before it returns, unless
    // switched off.
    HttpResult Exchange(std::string_view method, std::string_view path, std::string_view body = {});

    // From any thread: ends a running exchange at once and fails every later
    // one (Transport, "aborted"), so that an owner that is stopping never
    // waits out the time-outs of a server that hangs.
    void Abort();

private:
    struct Impl;
    mutable std::mutex lock_;
    // An exchange without a server is logged once until the next Open: the
    // owner may retry every second.
    bool notConnectedLogged_ = false;
    std::atomic<bool> failuresLogged_{true};
    // Guards the limits and the CA file apart, so that setting them never
    // waits for a running exchange.
    mutable std::mutex settingsLock_;
    HttpTimeouts timeouts_;
    std::string caFile_;
    std::unique_ptr<Impl> impl_;
};

// The host part of a server address as typed, for log lines and memos: no
// "user:password@", scheme, path, query or control character, so that a
// password typed into the address never reaches a log.
std::string AddressForLog(std::string_view address);

// A redirect's Location for a log line: its scheme and host (and port) only,
// never an account, a path, a query or a fragment, which a server may fill
// with anything (a password echoed in any encoding). A place on the same
// server (a path alone) says so without the path. When an account cannot be
// told apart from what follows it (an '@' after the host), only the scheme
// is shown. Control characters as '?', cut to a line's length.
std::string LocationForLog(std::string_view location);

// Percent-encodes every byte outside RFC 3986's unreserved set
// (A-Z a-z 0-9 - . _ ~), upper-case hex: for card numbers and ids put into a
// path or a query value.
std::string PercentEncode(std::string_view text);
