// HTTPS exchanges on libcurl. The easy handle lives as long as the
// connection is open, so libcurl keeps the TLS connection and session between
// exchanges; each exchange sets every option afresh. The trusted authorities
// and the TLS sessions come from the process's shared state (TlsShare.h), so
// a new connection neither parses a CA store nor needs a full handshake.
#include "platform/http/Http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/ServerAddress.h"
#include "platform/http/TlsShare.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// Why an exchange ended when its connection was being stopped.
constexpr const char* ABORTED_REASON = "exchange aborted: the connection is being stopped";

constexpr const char* HTTPS_SCHEME = "https://";
constexpr const char* CONTENT_TYPE_HEADER = "Content-type: application/json";
constexpr const char* ACCEPT_HEADER = "Accept: application/json";
// An empty value stops libcurl from sending "Expect: 100-continue".
constexpr const char* NO_EXPECT_HEADER = "Expect:";

constexpr const char* NO_ADDRESS_REASON =
    "no server connection (the server address is missing or not a host name with an optional port)";

// Why a connection was given no usable address, when it is not the address
// itself ("" then): a program out of open files cannot read its settings,
// and the address comes out empty. The line must say that, not send its
// reader to the settings.
std::string NoAddressCause() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return {};
    }
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
        return "no server connection: " + SystemErrorText(error);
    }
    return {};
}

void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) {
            LogError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
        }
    });
}

// The address setting whole for a log line (scheme, path and all, so the
// line shows what is wrong with it), but an account typed before '@' as
// "***" and control characters as '?'.
std::string SettingForLog(std::string_view address) {
    std::string shown(address);
    if (const auto at = shown.rfind('@'); at != std::string::npos) {
        const auto scheme = shown.substr(0, at).find("://");
        const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
        shown.replace(from, at - from, "***");
    }
    return ControlsMasked(std::move(shown));
}

// The longest part of a redirect's Location a log line shows.
constexpr std::size_t LONGEST_LOCATION_SHOWN = 300;

// Every occurrence of `secret` in `text` as "***".
void MaskAll(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

// Where a redirect answer points, for its log line (LocationForLog), with
// the link's password masked should the path itself echo it.
std::string RedirectLocation(CURL* curl, const std::string& password) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr ||
        header->value == nullptr) {
        return "(no Location)";
    }
    std::string location = LocationForLog(header->value);
    if (location.empty()) return "(no host or path)";
    MaskAll(location, password);
    if (char* escaped = curl_easy_escape(curl, password.data(), static_cast<int>(password.size()))) {
        MaskAll(location, escaped);
        curl_free(escaped);
    }
    return location;
}

constexpr long FIRST_REDIRECT_STATUS = 300;
constexpr long LAST_REDIRECT_STATUS = 399;

// The answer body as it arrives, up to HTTP_MAX_ANSWER_BYTES.
struct AnswerSink {
    std::string body;
    bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<AnswerSink*>(target);
    const size_t bytes = size * count;
    if (bytes > HTTP_MAX_ANSWER_BYTES - sink.body.size()) {
        sink.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;  // ends the transfer
    }
    sink.body.append(data, bytes);
    return bytes;
}

// Watches an exchange for the send and receive limits, which libcurl has no
// options for: "no progress for that long" once the connection stands.
struct ProgressWatch {
    CURL* handle = nullptr;
    curl_off_t bodySize = 0;
    std::chrono::milliseconds sendLimit{0};
    std::chrono::milliseconds receiveLimit{0};
    curl_off_t lastUp = -1;
    curl_off_t lastDown = -1;
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
    bool timedOut = false;
    bool whileSending = false;
    const std::atomic<bool>* abort = nullptr;
    bool aborted = false;
};

int OnProgress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& watch = *static_cast<ProgressWatch*>(data);
    if (watch.abort != nullptr && watch.abort->load()) {
        watch.aborted = true;
        return 1;  // the owner is stopping: end the exchange now
    }
    const auto now = std::chrono::steady_clock::now();
    // Set once the request starts going out, on a new or a kept connection
    // (the connect times stay 0 on a kept one).
    curl_off_t sending = 0;
    curl_easy_getinfo(watch.handle, CURLINFO_PRETRANSFER_TIME_T, &sending);
    if (sending == 0 || uploaded != watch.lastUp || downloaded != watch.lastDown) {
        // Still connecting (the connect limit rules), or data moved.
        watch.lastUp = uploaded;
        watch.lastDown = downloaded;
        watch.lastProgress = now;
        return 0;
    }
    const bool stillSending = uploaded < watch.bodySize;
    const auto limit = stillSending ? watch.sendLimit : watch.receiveLimit;
    if (now - watch.lastProgress >= limit) {
        watch.timedOut = true;
        watch.whileSending = stillSending;
        return 1;  // abort the transfer
    }
    return 0;
}

// The sockets libcurl has open for one connection, so that an abort from
// another thread can shut them down: a wait for a server that hangs then
// ends at once instead of at libcurl's next progress call (about a second
// later). A socket is only ever shut down while it is open; none is opened
// once the connection is aborted.
struct LiveSockets {
    explicit LiveSockets(const std::atomic<bool>* abortFlag) : aborted(abortFlag) {}

    const std::atomic<bool>* const aborted;
    std::mutex lock;
    std::vector<curl_socket_t> open;

    void ShutDownAll() {
        std::scoped_lock hold(lock);
        for (const curl_socket_t socket : open) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
};

curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto& live = *static_cast<LiveSockets*>(data);
    std::scoped_lock hold(live.lock);
    if (live.aborted->load()) {
        return CURL_SOCKET_BAD;
    }
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        live.open.push_back(socket);
    }
    return socket;
}

int CloseSocket(void* data, curl_socket_t socket) {
    auto& live = *static_cast<LiveSockets*>(data);
    std::scoped_lock hold(live.lock);
    std::erase(live.open, socket);
    return ::close(socket);
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void Add(const char* line) {
        if (curl_slist* grown = curl_slist_append(list, line)) {
            list = grown;
        }
    }
};

}  // namespace

struct HttpConnection::Impl {
    CURL* handle = nullptr;
    bool open = false;
    // Why Open was refused when it is not the address itself (the program
    // out of open files); empty: the address is missing or unusable.
    std::string noServerReason;
    std::string address;
    std::string user;
    std::string password;
    // Copied from the connection's settings at the start of each exchange.
    std::string caFile;
    HttpTimeouts timeouts;
    // Set by Abort() from any thread, without the connection lock.
    std::atomic<bool> aborted{false};
    // Outlives the handle, whose cached connection closes through it.
    LiveSockets sockets{&aborted};
    // What the handle was last pointed at; released only after the handle.
    std::shared_ptr<const tls_share::Trust> trust;

    ~Impl() {
        ForgetAccount();
        ReleaseHandle();
    }

    void ReleaseHandle() {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
            handle = nullptr;
        }
        trust.reset();
    }

    HttpResult Exchange(std::string_view method, std::string_view path, std::string_view body);

    void ForgetAccount() {
        // Overwrite before release so the password does not linger in freed memory.
        std::fill(password.begin(), password.end(), '\0');
        password.clear();
        user.clear();
        address.clear();
        open = false;
        noServerReason.clear();
    }
};

HttpConnection::HttpConnection() : impl_(std::make_unique<Impl>()) { GlobalInitOnce(); }

HttpConnection::~HttpConnection() = default;

bool HttpConnection::Open(const std::string& address, const std::string& user, const std::string& password) {
    const std::optional<std::string> reached = ServerAddressToReach(address);
    if (!reached) {
        Close();
        {
            std::scoped_lock lock(lock_);
            impl_->noServerReason = NoAddressCause();
        }
        if (!address.empty()) {
            LogWarning("HTTPS: server address \"" + SettingForLog(address) +
                       "\" is not a host name with an optional port");
        }
        return false;
    }
    bool haveHandle = false;
    {
        std::scoped_lock lock(lock_);
        impl_->ForgetAccount();
        if (impl_->handle == nullptr) {
            impl_->handle = curl_easy_init();
        }
        haveHandle = impl_->handle != nullptr;
        notConnectedLogged_ = false;
        if (haveHandle) {
            impl_->address = *reached;
            impl_->user = user;
            impl_->password = password;
            impl_->open = true;
        }
    }
    if (!haveHandle) {
        LogError("HTTPS: libcurl could not make a handle");
    }
    return haveHandle;
}

void HttpConnection::Close() {
    std::scoped_lock lock(lock_);
    notConnectedLogged_ = false;
    impl_->ForgetAccount();
    impl_->ReleaseHandle();
}

bool HttpConnection::IsOpen() const {
    std::scoped_lock lock(lock_);
    return impl_->open;
}

void HttpConnection::SetCaCertificateFile(const std::string& path) {
    std::scoped_lock lock(settingsLock_);
    caFile_ = path;
}

void HttpConnection::SetTimeouts(const HttpTimeouts& timeouts) {
    std::scoped_lock lock(settingsLock_);
    timeouts_ = timeouts;
}

bool HttpConnection::IsUsableAddress(const std::string& address) { return IsServerAddress(address); }

void HttpConnection::Abort() {
    impl_->aborted.store(true);
    impl_->sockets.ShutDownAll();
}

HttpResult HttpConnection::Exchange(std::string_view method, std::string_view path, std::string_view body) {
    std::string where;
    HttpResult result;
    bool log = true;
    {
        std::scoped_lock lock(lock_);
        where = std::string(method) + " " + (impl_->open ? impl_->address : std::string("(no server)")) + "/" +
                std::string(path);
        {
            std::scoped_lock settings(settingsLock_);
            impl_->timeouts = timeouts_;
            impl_->caFile = caFile_;
        }
        result = impl_->Exchange(method, path, body);
        if (result.Failure == HttpFailure::NotConnected) {
            log = !notConnectedLogged_;
            notConnectedLogged_ = true;
        }
    }
    // Logged outside the lock: a sink must never wait on a connection.
    if (!failuresLogged_.load()) {
        return result;
    }
    if (!result.Ok && log) {
        LogWarning("HTTPS " + where + " failed: " + result.Reason);
    }
    if (!result.Location.empty()) {
        LogWarning("HTTPS " + where + " answered " + std::to_string(result.StatusCode) + ", a redirect to " +
                   result.Location + ", not followed");
    }
    return result;
}

HttpResult HttpConnection::Impl::Exchange(std::string_view method, std::string_view path, std::string_view body) {
    HttpResult result;
    const std::string methodText(method);
    if (!open) {
        result.Failure = HttpFailure::NotConnected;
        result.Reason = noServerReason.empty() ? NO_ADDRESS_REASON : noServerReason;
        return result;
    }
    if (aborted.load()) {
        result.Failure = HttpFailure::Transport;
        result.Reason = ABORTED_REASON;
        return result;
    }

    std::string caFileUsed;
    std::string caProblem;
    std::shared_ptr<const tls_share::Trust> trusted = tls_share::TrustFor(caFile, caFileUsed, caProblem);
    if (!trusted) {
        result.Failure = HttpFailure::Certificate;
        result.Reason = "CA certificate file \"" + caFileUsed + "\" cannot be used: " + caProblem;
        return result;
    }

    CURL* const curl = handle;
    curl_easy_reset(curl);  // keeps the open connection and the TLS session
    if (!tls_share::Apply(curl, *trusted)) {
        result.Failure = HttpFailure::Transport;
        result.Reason = "the TLS library does not take the shared certificate store";
        return result;
    }
    trust = std::move(trusted);  // the handle has left the one before

    const std::string url = HTTPS_SCHEME + address + "/" + std::string(path);
    char errorText[CURL_ERROR_SIZE] = {};
    AnswerSink answer;
    HeaderList headers;
    headers.Add(CONTENT_TYPE_HEADER);
    headers.Add(ACCEPT_HEADER);
    headers.Add(NO_EXPECT_HEADER);

    const bool sendsBody = method == "POST" || method == "PUT";
    ProgressWatch watch;
    watch.handle = curl;
    watch.bodySize = sendsBody ? static_cast<curl_off_t>(body.size()) : 0;
    watch.sendLimit = timeouts.Send;
    watch.receiveLimit = timeouts.Receive;
    watch.abort = &aborted;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, HTTP_USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.Whole.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &sockets);

    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (sendsBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method == "PUT") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    // The handle must not keep pointers to this frame's buffers.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

    const std::string detail = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
    if (code != CURLE_OK && aborted.load()) {
        // Its sockets were shut down under it.
        result.Failure = HttpFailure::Transport;
        result.Reason = ABORTED_REASON;
        return result;
    }
    switch (code) {
    case CURLE_OK:
        result.Ok = true;
        result.Failure = HttpFailure::None;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.StatusCode);
        result.Body = std::move(answer.body);
        if (result.StatusCode >= FIRST_REDIRECT_STATUS && result.StatusCode <= LAST_REDIRECT_STATUS) {
            result.Location = RedirectLocation(curl, password);
        }
        return result;
    case CURLE_COULDNT_RESOLVE_HOST:
        result.Failure = HttpFailure::NameNotResolved;
        result.Reason = "host name not resolved: " + detail;
        break;
    case CURLE_COULDNT_CONNECT:
        result.Failure = HttpFailure::ConnectFailed;
        result.Reason = "no connection: " + detail;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        result.Failure = HttpFailure::Certificate;
        result.Reason = "server certificate not accepted: " + detail;
        break;
    case CURLE_OPERATION_TIMEDOUT: {
        result.Failure = HttpFailure::Timeout;
        // Once the request went out only the whole-exchange limit is left.
        curl_off_t sentAfterUs = 0;
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
        const bool whole = sentAfterUs > 0;
        result.Reason = whole ? "the whole exchange took longer than " + std::to_string(timeouts.Whole.count()) +
                                    " ms: " + detail
                              : "time-out: " + detail;
        break;
    }
    case CURLE_WRITE_ERROR:
        if (answer.tooLarge) {
            // The status line came before the body: whether the server took
            // a request is known, though its answer is not read.
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.StatusCode);
            result.Failure = HttpFailure::Transport;
            result.Reason = "answer body larger than " + std::to_string(HTTP_MAX_ANSWER_BYTES) +
                            " bytes, not read further";
            break;
        }
        [[fallthrough]];
    case CURLE_ABORTED_BY_CALLBACK:
        if (watch.aborted) {
            result.Failure = HttpFailure::Transport;
            result.Reason = ABORTED_REASON;
            break;
        }
        if (watch.timedOut) {
            const auto limit = watch.whileSending ? watch.sendLimit : watch.receiveLimit;
            result.Failure = HttpFailure::Timeout;
            result.Reason = std::string(watch.whileSending ? "sending stalled" : "no answer") + " for " +
                            std::to_string(limit.count()) + " ms";
            break;
        }
        [[fallthrough]];
    default:
        result.Failure = HttpFailure::Transport;
        result.Reason = detail;
        break;
    }
    return result;
}

std::string AddressForLog(std::string_view address) {
    // Whatever comes before the last '@' may be an account; a password may
    // itself hold '/', ':' or '@'.
    if (const auto at = address.rfind('@'); at != std::string_view::npos) {
        address.remove_prefix(at + 1);
    }
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    return ControlsMasked(std::string(address.substr(0, address.find_first_of("/?#"))));
}

namespace {

constexpr std::string_view SCHEME_END = "://";
constexpr std::string_view NETWORK_PATH_START = "//";
constexpr const char* NOT_SHOWN = "(not shown: it may hold an account)";
constexpr const char* SAME_SERVER = "(a path of the same server, not shown)";

// RFC 3986 scheme: a letter, then letters, digits, '+', '-' or '.'.
bool IsScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// A host as a URL names it (a name, an IPv4 or a bracketed IPv6 address),
// with an optional port of digits.
bool IsHostAndPort(std::string_view text) {
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view address = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
        const bool addressOk = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        return addressOk && std::all_of(port.begin(), port.end(), isDigit);
    }
    std::string_view host = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    }
    const bool nameOk = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~' ||
               c == '%';
    });
    return nameOk && std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::string LocationForLog(std::string_view location) {
    if (location.empty()) return {};
    std::string shown;
    std::string_view rest = location;
    const auto firstDelimiter = location.find_first_of("/?#");
    if (const auto scheme = location.find(SCHEME_END);
        scheme != std::string_view::npos && scheme < firstDelimiter && IsScheme(location.substr(0, scheme))) {
        shown = std::string(location.substr(0, scheme + SCHEME_END.size()));
        rest.remove_prefix(scheme + SCHEME_END.size());
    } else if (location.starts_with(NETWORK_PATH_START)) {
        shown = std::string(NETWORK_PATH_START);
        rest.remove_prefix(NETWORK_PATH_START.size());
    } else if (location.substr(0, firstDelimiter).find(':') != std::string_view::npos) {
        // Another kind of address ("mailto:", or an account without "//").
        return NOT_SHOWN;
    } else {
        // A place on the same server: its path may carry anything.
        return SAME_SERVER;
    }
    const auto end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, end);
    rest.remove_prefix(host.size());
    // An account ends at the last '@' before the host; one that also stands
    // after it means an account holding '/', '?' or '#' may have been cut at
    // the wrong place, and nothing after the scheme is safe. The path, the
    // query and the fragment may carry anything (an account in any
    // encoding), so they are never shown.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (rest.find('@') != std::string_view::npos) return ControlsMasked(shown + NOT_SHOWN);
    if (!IsHostAndPort(host)) return ControlsMasked(shown + "(host not shown)");
    shown += host;
    if (shown.size() > LONGEST_LOCATION_SHOWN) {
        shown.resize(LONGEST_LOCATION_SHOWN);
        shown += "...";
    }
    return ControlsMasked(std::move(shown));
}

std::string PercentEncode(std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX_DIGITS[c >> 4];
            encoded += HEX_DIGITS[c & 0x0F];
        }
    }
    return encoded;
}
