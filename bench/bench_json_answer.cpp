// Cost of reading a server answer, per MB of answer text: the JSON parse
// alone, and the member reader on the same text (parse and read), for an
// answer shaped as a hostile or broken server may send it, a flat list of
// many small objects ("[{},{},...]") or of wide objects, beside a list of
// real-sized members; and an object root of up to 100 k members (a server
// may send its activities or machines so), read alone and by the
// activities reader.
// The answer bound (HTTP_MAX_ANSWER_BYTES, 8 MiB) holds 2.79 M such empty
// objects. The cost must grow with the answer's length, not its square: the
// ms_per_MB counter stays about the same across the sizes, and the target is
// a whole 8 MiB answer read in under a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/QuietBenchmarks.h"
#include "engine/readers/Availableactivitiesparser.h"
#include "engine/readers/Personparser.h"
#include "platform/http/Http.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace {

constexpr double BYTES_PER_MB = 1024.0 * 1024.0;
constexpr double WHOLE_ANSWER_TARGET_MS = 1000.0;

// A list of `bytes` bytes or a little less, of copies of `element`.
std::string ListOf(const std::string& element, std::size_t bytes) {
    std::string text = "[";
    while (text.size() + element.size() + 2 <= bytes) {
        if (text.size() > 1) text += ',';
        text += element;
    }
    text += ']';
    return text;
}

const std::string EMPTY_OBJECT = "{}";
const std::string MEMBER =
    R"({"id":42,"first_name":"Anna","last_name":"Berg","is_active":true,)"
    R"("membership":{"end_date":"2030-01-01","visits_left":null},)"
    R"("card":[{"card_type":1,"id":7,"rfid_number":"04D3C2B1A0","expiry_date":"2030-01-01"}],)"
    R"("physical_attributes":{"max_hr":180,"weight":65000},"profile":{"date_of_birth":"1990-05-01"}})";

using Clock = std::chrono::steady_clock;

// Bytes per second, and the time per MB of answer (ms_per_MB), which stays
// about the same across the sizes when the cost grows with the length.
void Report(benchmark::State& state, std::size_t bytes, Clock::duration spent) {
    const double mb = static_cast<double>(bytes) / BYTES_PER_MB;
    const double ms = std::chrono::duration<double, std::milli>(spent).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB"] = mb;
    state.counters["ms_per_MB"] = ms / static_cast<double>(state.iterations()) / mb;
    state.counters["whole_answer_target_ms"] = WHOLE_ANSWER_TARGET_MS;
}

void BM_ParseFlatList(benchmark::State& state) {
    const std::string text = ListOf(EMPTY_OBJECT, static_cast<std::size_t>(state.range(0)));
    const auto start = Clock::now();
    for (auto _ : state) {
        JsonNode root = ParseJson(text);
        benchmark::DoNotOptimize(root);
    }
    Report(state, text.size(), Clock::now() - start);
}

// Children of each wide object.
constexpr std::size_t WIDE_OBJECT_CHILDREN = 512;

// Wide objects one after another in a list: a shape whose cost could grow
// faster than its length if each child were looked for among its object's
// children so far.
void BM_ParseWideObjects(benchmark::State& state) {
    std::string object = "{";
    for (std::size_t i = 0; i < WIDE_OBJECT_CHILDREN; ++i) {
        object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    object += "}";
    const std::string text = ListOf(object, static_cast<std::size_t>(state.range(0)));
    const auto start = Clock::now();
    for (auto _ : state) {
        JsonNode root = ParseJson(text);
        benchmark::DoNotOptimize(root);
    }
    Report(state, text.size(), Clock::now() - start);
}

// An available activity as a server sends it (about 150 bytes).
std::string Activity(std::int64_t i) {
    const std::string id = std::to_string(1000 + i);
    return R"({"id":)" + id + R"(,"facility":3,"picture":"Row )" + id +
           R"(","all_activity":{"activity_type":14,"machine":)" + id + R"(,"machine_mode":0,"name":"Row","picture":"Row"}})";
}

// A small member value (about 20 bytes with its name): 100 k of them fit
// the answer bound.
std::string SmallMember(std::int64_t i) { return R"({"id":)" + std::to_string(i) + "}"; }

// An object root of `members` values: {"0":{...},"1":{...},...}.
std::string ObjectRoot(std::int64_t members, std::string (*value)(std::int64_t)) {
    std::string text = "{";
    for (std::int64_t i = 0; i < members; ++i) {
        if (i > 0) text += ',';
        text += "\"" + std::to_string(i) + "\":" + value(i);
    }
    return text + "}";
}

void BM_ParseObjectRoot(benchmark::State& state) {
    const std::string text = ObjectRoot(state.range(0), SmallMember);
    const auto start = Clock::now();
    for (auto _ : state) {
        JsonNode root = ParseJson(text);
        benchmark::DoNotOptimize(root);
    }
    Report(state, text.size(), Clock::now() - start);
    state.counters["members"] = static_cast<double>(state.range(0));
}

// Activities of a real size: 50 k of them (7.3 MB) fit the answer bound.
void BM_ReadActivitiesObjectRoot(benchmark::State& state) {
    const std::string text = ObjectRoot(state.range(0), Activity);
    const auto start = Clock::now();
    for (auto _ : state) {
        AvailableActivityTable table;
        benchmark::DoNotOptimize(ParseAvailableActivitiesText(text, table));
    }
    Report(state, text.size(), Clock::now() - start);
    state.counters["members"] = static_cast<double>(state.range(0));
}

void BM_ReadMemberAnswer(benchmark::State& state, const std::string& element) {
    const std::string text = ListOf(element, static_cast<std::size_t>(state.range(0)));
    std::unique_ptr<webPerson> person;
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParsePersonText(person, "04d3c2b1a0", "", /*login_protocol=*/2, text));
    }
    Report(state, text.size(), Clock::now() - start);
}

constexpr std::int64_t SMALL = 1 << 20;
constexpr std::int64_t WHOLE = static_cast<std::int64_t>(HTTP_MAX_ANSWER_BYTES);

BENCHMARK(BM_ParseFlatList)->Arg(SMALL)->Arg(WHOLE / 2)->Arg(WHOLE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObjects)->Arg(SMALL)->Arg(WHOLE / 2)->Arg(WHOLE)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectRoot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadActivitiesObjectRoot)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMemberAnswer, flat_list, EMPTY_OBJECT)
    ->Arg(SMALL)
    ->Arg(WHOLE / 2)
    ->Arg(WHOLE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMemberAnswer, members, MEMBER)->Arg(SMALL)->Arg(WHOLE / 2)->Arg(WHOLE)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return RunQuietBenchmarks(argc, argv);
}
