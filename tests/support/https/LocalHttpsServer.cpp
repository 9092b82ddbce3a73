// The local gym-server stand-in on cpp-httplib (Debian's compiled library).
#include "tests/support/https/LocalHttpsServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

constexpr const char* LISTEN_HOST = "127.0.0.1";
constexpr const char* NOT_FOUND_BODY = R"({"detail":"Not found."})";
// Short, so that Stop does not wait long for a client's idle connection.
constexpr time_t KEEP_ALIVE_SECONDS = 1;
constexpr auto START_LIMIT = std::chrono::seconds(10);
// Answered before routing, never recorded (see the constructor).
constexpr const char* WARM_UP_PATH = "/local-https-server-warm-up";

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// For example "GET mach-api/machines/", the key of answers.
std::string Key(const std::string& method, const std::string& target) { return method + " " + target; }

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    // Handle stores header names in lower case, so lookups ignore case; an absent header gives an
    // empty string, which HasHeader tells apart from an empty value.
    const auto found = Headers.find(Lower(name));
    return found == Headers.end() ? std::string() : found->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return Headers.count(Lower(name)) != 0; }

struct LocalHttpsServer::Impl {
    explicit Impl(ServerCertificate certificate)
        : server(TestCertificates::Get().CertFile(certificate).c_str(),
                 TestCertificates::Get().KeyFile(certificate).c_str()) {}

    httplib::SSLServer server;
    std::thread listener;
    // Filled by the socket-options callback while the constructor binds, so that listen can be
    // called again on it.
    socket_t listenSocket = -1;

    // Guards every field below it; mutable so that const readers such as Requests can lock.
    mutable std::mutex lock;
    mutable std::condition_variable changed;  // a request arrived, or stopping
    bool stopping = false;
    std::vector<RecordedRequest> requests;
    struct Sequence {
        std::vector<CannedAnswer> answers;
        // Counts answers given; it can pass the end, and Handle clamps it to the last answer.
        std::size_t next = 0;
    };
    std::map<std::string, Sequence> answers;
    CannedAnswer fallback{404, NOT_FOUND_BODY};
    std::function<void(const RecordedRequest&)> onRequest;
    int callsUnderWay = 0;  // of onRequest, outside the lock

    void Handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.Method = req.method;
        // The leading slash is dropped, so targets match constants such as "mach-api/machines/";
        // the query string stays part of the target.
        record.Target = req.target.empty() || req.target[0] != '/' ? req.target : req.target.substr(1);
        for (const auto& [name, value] : req.headers) {
            record.Headers.emplace(Lower(name), value);
        }
        record.Body = req.body;

        CannedAnswer answer;
        {
            std::unique_lock guard(lock);
            const auto found = answers.find(Key(record.Method, record.Target));
            // A target with no answers set, or with an empty list, gets the fallback (404 unless
            // SetDefaultAnswer changed it).
            if (found == answers.end() || found->second.answers.empty()) {
                answer = fallback;
            } else {
                auto& sequence = found->second;
                // With two answers, the first and second requests get them in turn, and every
                // later one gets the second again.
                answer = sequence.answers[std::min(sequence.next, sequence.answers.size() - 1)];
                ++sequence.next;
            }
            // A copy, so the callback runs outside the lock even if OnRequest replaces it
            // meanwhile.
            std::function<void(const RecordedRequest&)> seen = onRequest;
            if (seen) {
                // Recorded before, answered after it.
                const RecordedRequest arrived = record;
                requests.push_back(std::move(record));
                ++callsUnderWay;
                // Unlocked so the callback may call Requests or other locking methods;
                // callsUnderWay lets OnRequest wait for it to finish.
                guard.unlock();
                seen(arrived);
                guard.lock();
                --callsUnderWay;
            } else {
                requests.push_back(std::move(record));
            }
            // Wakes WaitForRequests and any OnRequest waiting on callsUnderWay.
            changed.notify_all();
            if (answer.Delay.count() > 0) {
                // The delay is a wait on the condition variable, not a sleep, so Stop cuts it
                // short; the lock is released while it waits.
                changed.wait_for(guard, answer.Delay, [this] { return stopping; });
            }
        }
        res.status = answer.Status;
        for (const auto& [name, value] : answer.Headers) {
            res.set_header(name.c_str(), value);
        }
        if (answer.TrickleEvery.count() > 0) {
            // Sends one byte per call, waiting `every` before each; offset is the number of bytes
            // already sent, and the end of the body finishes the reply.
            res.set_chunked_content_provider(
                answer.ContentType, [this, body = answer.Body, every = answer.TrickleEvery](
                                        std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    std::unique_lock guard(lock);
                    // wait_for returns true only when stopping was set within the wait.
                    if (changed.wait_for(guard, every, [this] { return stopping; })) {
                        return false;  // stopping: end the connection
                    }
                    guard.unlock();
                    return sink.write(body.data() + offset, 1);
                });
        } else if (!answer.Body.empty()) {
            // An empty body with no trickle sets no content: only the status and headers go out.
            res.set_content(answer.Body, answer.ContentType.c_str());
        }
    }
};

LocalHttpsServer::LocalHttpsServer(ServerCertificate certificate, ServerConnections connections)
    : impl_(std::make_unique<Impl>(certificate)) {
    auto& server = impl_->server;
    // is_valid is false when the certificate or key could not be loaded.
    if (!server.is_valid()) {
        throw std::runtime_error("LocalHttpsServer: certificate or key not usable");
    }
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
    // The pattern matches every path, so each of the five methods reaches Handle.
    const std::string any = ".*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Delete(any, handler);
    server.Patch(any, handler);
    // Answered with 204 before routing, so the warm-up request is neither recorded nor uses up an
    // answer.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path != WARM_UP_PATH) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    if (connections == ServerConnections::CloseEach) {
        // One request per connection: each connection is closed after its answer.
        server.set_keep_alive_max_count(1);
    }
    server.set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        // Keeps the default options and remembers the socket, so listen can be called again below.
        impl_->listenSocket = sock;
    });
    // bind_to_any_port asks the system for a free port and returns it, or a value of zero or less
    // on failure.
    port_ = server.bind_to_any_port(LISTEN_HOST);
    if (port_ <= 0) {
        throw std::runtime_error("LocalHttpsServer: cannot bind a local port");
    }
    // Debian's httplib listens with a backlog of 5: a burst of clients beyond
    // it waits a second for their connection request to be sent again.
    // Listening again on the same socket only raises the backlog.
    if (impl_->listenSocket >= 0) {
        ::listen(impl_->listenSocket, SOMAXCONN);
    }
    // listen_after_bind blocks until stop, so it runs on its own thread, which Stop joins.
    impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
    const auto limit = std::chrono::steady_clock::now() + START_LIMIT;
    // Waits at most START_LIMIT for the listener to start; after that the constructor goes on
    // either way.
    while (!server.is_running() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // cpp-httplib fills function-local statics while it reads its first
    // request, on whichever pool thread takes it, behind a guard that
    // ThreadSanitizer cannot see in the uninstrumented library: two pool
    // threads would read as racing. One exchange here, once per process,
    // orders every later request after that filling through the sockets,
    // which the sanitizer does follow.
    static std::once_flag warmedUp;
    std::call_once(warmedUp, [this] {
        // The client skips certificate checks, as it only needs one exchange with this server.
        httplib::SSLClient client(LISTEN_HOST, port_);
        client.enable_server_certificate_verification(false);
        (void)client.Get(WARM_UP_PATH);
    });
}

// Stop joins the listener thread, so that thread never runs after impl_ is gone.
LocalHttpsServer::~LocalHttpsServer() { Stop(); }

std::string LocalHttpsServer::Address() const { return std::string(LISTEN_HOST) + ":" + std::to_string(port_); }

void LocalHttpsServer::SetAnswer(const std::string& method, const std::string& target, CannedAnswer answer) {
    SetAnswers(method, target, {std::move(answer)});
}

void LocalHttpsServer::SetAnswers(const std::string& method, const std::string& target,
                                  std::vector<CannedAnswer> answers) {
    std::scoped_lock guard(impl_->lock);
    // Replacing a sequence also resets its position, so the new answers start from the first.
    impl_->answers[Key(method, target)] = Impl::Sequence{std::move(answers), 0};
}

void LocalHttpsServer::SetDefaultAnswer(CannedAnswer answer) {
    std::scoped_lock guard(impl_->lock);
    impl_->fallback = std::move(answer);
}

void LocalHttpsServer::OnRequest(std::function<void(const RecordedRequest&)> seen) {
    std::unique_lock guard(impl_->lock);
    impl_->onRequest = std::move(seen);
    // After return no call of the previous callback is still running, and later requests see only
    // the new one.
    impl_->changed.wait(guard, [this] { return impl_->callsUnderWay == 0; });
}

std::vector<RecordedRequest> LocalHttpsServer::Requests() const {
    std::scoped_lock guard(impl_->lock);
    // A copy, so callers read it without holding the lock.
    return impl_->requests;
}

std::size_t LocalHttpsServer::RequestCount() const {
    std::scoped_lock guard(impl_->lock);
    return impl_->requests.size();
}

void LocalHttpsServer::ClearRequests() {
    std::scoped_lock guard(impl_->lock);
    impl_->requests.clear();
}

bool LocalHttpsServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(impl_->lock);
    // False when the count is not reached within the timeout; ClearRequests lowers the count that
    // this waits for.
    return impl_->changed.wait_for(guard, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t LocalHttpsServer::ResumedHandshakes() const {
    // Counts resumed TLS sessions as the session-cache hits of the server's context.
    return static_cast<std::size_t>(SSL_CTX_sess_hits(impl_->server.ssl_context()));
}

void LocalHttpsServer::Stop() {
    {
        std::scoped_lock guard(impl_->lock);
        // Setting stopping wakes delayed answers and trickles, so server.stop need not wait for
        // them.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    if (impl_->listener.joinable()) {
        impl_->listener.join();
    }
}

bool LocalHttpsServer::Running() const { return impl_->server.is_running(); }

int LocalHttpsServer::ClosedPort() {
    // Binds port 0 on loopback to get a free port, then closes the socket, so nothing listens
    // there; any failure gives 0.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(sock);
    return port;
}
