// Own CPU time of a new HTTPS connection's first exchange, as a machine's
// first login pays it: a new link makes a new connection to the server. Each
// sample is a fresh process (this program run again as a child), so that
// nothing the TLS library sets up once per process is warm; the local test
// server runs in this process, so the child's CPU time is the client's
// (the kernel's loopback delivery of what the client sends included, which
// a remote server would take off it). In each child, in this order:
//   startup:     the first connection of the process and its first exchange
//                (the start-up requests);
//   kept:        a further exchange on that kept connection;
//   first_login: the next new connection and its first exchange (the first
//                machine login after a start);
//   later_login: further new connections, median (later machines' logins).
// Each time counts from the connection's construction to the answer in hand,
// so it also holds what the request and answer cost on any connection; the
// *_setup_ms counters take the kept exchange's time off, leaving what the
// new connection itself costs before its request goes out. The target is
// judged on those.
//
// Two sets of trusted authorities: the test CA alone (a gym's own CA file),
// and a system-sized store (the system's CA bundle and the test CA in one
// file), as a server with a public certificate is checked against.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/QuietBenchmarks.h"
#include "platform/http/Http.h"
#include "platform/log/Log.h"
#include "tests/support/https/LocalHttpsServer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* CHILD_FLAG = "--first-exchange-child";
constexpr const char* PATH = "mach-api/users/?shortcardrfid=0012345678";
constexpr int LATER_LOGINS = 5;
constexpr int PROCESSES = 20;
// Target: a new connection's set-up costs under 1 ms own time, for the first
// login as for a later one.
constexpr double OWN_TIME_TARGET_MS = 1.0;

double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Costs {
    double startup = 0;
    double kept = 0;
    double firstLogin = 0;
    double laterLogin = 0;
};

// The child: prints "startup kept first_login later_login" in ms; exit code
// 1 when an exchange failed.
int RunChild(const std::string& address, const std::string& caFile) {
    SetLogSink([](LogLevel, std::string_view) {});
    std::vector<std::unique_ptr<HttpConnection>> links;  // kept open, as links are
    bool allOk = true;
    const auto newConnection = [&] {
        const double start = ProcessCpuMs();
        auto connection = std::make_unique<HttpConnection>();
        connection->SetCaCertificateFile(caFile);
        connection->Open(address, "bench-user", "bench-password");
        allOk = connection->Exchange("GET", PATH).Ok && allOk;
        const double spent = ProcessCpuMs() - start;
        links.push_back(std::move(connection));
        return spent;
    };
    Costs costs;
    costs.startup = newConnection();
    const double keptStart = ProcessCpuMs();
    allOk = links.front()->Exchange("GET", PATH).Ok && allOk;
    costs.kept = ProcessCpuMs() - keptStart;
    costs.firstLogin = newConnection();
    std::vector<double> later;
    for (int i = 0; i < LATER_LOGINS; ++i) {
        later.push_back(newConnection());
    }
    costs.laterLogin = Median(later);
    std::printf("%f %f %f %f\n", costs.startup, costs.kept, costs.firstLogin, costs.laterLogin);
    return allOk ? 0 : 1;
}

std::string SelfPath() {
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::optional<Costs> MeasureInFreshProcess(const std::string& address, const std::string& caFile) {
    const std::string command = "'" + SelfPath() + "' " + CHILD_FLAG + " '" + address + "' '" + caFile + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return std::nullopt;
    }
    Costs costs;
    const int read = std::fscanf(child, "%lf %lf %lf %lf", &costs.startup, &costs.kept, &costs.firstLogin,
                                 &costs.laterLogin);
    const int status = ::pclose(child);
    if (read != 4 || status != 0) {
        return std::nullopt;
    }
    return costs;
}

// The system's CA bundle with the test CA appended; "" when libcurl names no bundle.
std::string SystemSizedCaFile() {
    static const std::string made = [] {
        CURL* handle = curl_easy_init();
        char* bundle = nullptr;
        if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle) != CURLE_OK ||
            bundle == nullptr) {
            if (handle != nullptr) {
                curl_easy_cleanup(handle);
            }
            return std::string();
        }
        const std::string path = TestCertificates::Get().Folder + "/system-and-test-ca.pem";
        std::ofstream out(path, std::ios::binary);
        std::ifstream system(bundle, std::ios::binary);
        std::ifstream test(LocalHttpsServer::CaFile(), std::ios::binary);
        out << system.rdbuf() << "\n" << test.rdbuf();
        curl_easy_cleanup(handle);
        return out ? path : std::string();
    }();
    return made;
}

enum class Store { TestCa, SystemSized };

void BM_NewConnectionFirstExchange(benchmark::State& state, Store store) {
    const std::string caFile = store == Store::TestCa ? LocalHttpsServer::CaFile() : SystemSizedCaFile();
    if (caFile.empty()) {
        state.SkipWithError("no system CA bundle to size the store by");
        return;
    }
    LocalHttpsServer server;
    server.SetDefaultAnswer({200, R"([{"id":7}])"});
    std::vector<double> startup, kept, firstLogin, laterLogin;
    for (auto _ : state) {
        const std::optional<Costs> costs = MeasureInFreshProcess(server.Address(), caFile);
        if (!costs) {
            state.SkipWithError("a child's exchange failed");
            break;
        }
        state.SetIterationTime(costs->firstLogin / 1000);
        startup.push_back(costs->startup);
        kept.push_back(costs->kept);
        firstLogin.push_back(costs->firstLogin);
        laterLogin.push_back(costs->laterLogin);
    }
    const double keptMs = Median(kept);
    const double firstSetup = Median(firstLogin) - keptMs;
    const double laterSetup = Median(laterLogin) - keptMs;
    state.counters["startup_ms"] = Median(startup);
    state.counters["kept_ms"] = keptMs;
    state.counters["first_login_ms"] = Median(firstLogin);
    state.counters["later_login_ms"] = Median(laterLogin);
    state.counters["first_login_setup_ms"] = firstSetup;
    state.counters["later_login_setup_ms"] = laterSetup;
    const bool met = firstSetup < OWN_TIME_TARGET_MS && laterSetup < OWN_TIME_TARGET_MS;
    state.SetLabel(std::string("login set-up < 1 ms own time (medians): ") + (met ? "met" : "MISSED"));
}
BENCHMARK_CAPTURE(BM_NewConnectionFirstExchange, test_ca, Store::TestCa)
    ->Iterations(PROCESSES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NewConnectionFirstExchange, system_sized_store, Store::SystemSized)
    ->Iterations(PROCESSES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == CHILD_FLAG) {
        return RunChild(argv[2], argv[3]);
    }
    return RunQuietBenchmarks(argc, argv);
}
