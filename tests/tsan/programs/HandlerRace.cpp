// Two requests handled at the same time by a cpp-httplib server, whose
// handler counts in a plain int, on arrival and once both handlers are in: a
// race in a test server's handler. Under ThreadSanitizer it must be reported.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Apart from each other: the sanitizer keeps a few recent accesses per
// 8 bytes, and the waiting loop's reads must not push the count's out.
alignas(64) int handled = 0;  // shared without a lock on purpose
// Relaxed: the sanitizer sees no order through it, so both handlers' counts
// stay unordered while they wait for each other.
alignas(64) std::atomic<int> arrived{0};

void CountRequest(const httplib::Request&, httplib::Response& response) {
    ++handled;
    arrived.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ++handled;
    response.set_content("{}", "application/json");
}

}  // namespace

int main() {
    httplib::Server server;
    server.Get("/count", CountRequest);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        return 2;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto askFor = [port](const char* path) {
        // The server may not be accepting yet: ask again until it answers.
        httplib::Client client("127.0.0.1", port);
        for (int attempt = 0; attempt < 500 && !client.Get(path); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // A first request alone (not found: no handler runs). The library fills
    // statics of its own on it, unseen by the sanitizer, so that the two
    // below race in the handler only.
    askFor("/warm-up");
    auto ask = [&askFor] { askFor("/count"); };
    std::thread first(ask);
    std::thread second(ask);
    first.join();
    second.join();
    server.stop();
    listener.join();
    return arrived.load() == 2 ? 0 : 3;
}
