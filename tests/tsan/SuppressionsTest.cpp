// Races of our own code stay visible under the suppressions `make tsan`
// passes: a race between our functions called through OpenSSL, and one in a
// test server's handler, are each reported. The suppressions drop only what
// the uninstrumented libraries do inside themselves.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct ProgramRun {
    int exitCode = -1;
    std::string output;
};

[[maybe_unused]] ProgramRun UnderMakeTsanSuppressions(const std::string& program) {
    const std::string command = "TSAN_OPTIONS='halt_on_error=1:exitcode=66:suppressions=" +
                                std::string(KELVO_TSAN_SUPPRESSIONS) + "' '" + program + "' 2>&1";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct RaceCase {
    const char* name;
    const char* program;
    const char* ourFunction;  // named in the report
};

void PrintTo(const RaceCase& race, std::ostream* out) { *out << race.name; }

class OurRacesAreReported : public testing::TestWithParam<RaceCase> {};

TEST_P(OurRacesAreReported, UnderTheSuppressionsOfMakeTsan) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only meaningful in a ThreadSanitizer build";
#else
    const RaceCase& race = GetParam();
    const ProgramRun run = UnderMakeTsanSuppressions(race.program);
    EXPECT_EQ(run.exitCode, 66) << run.output;
    EXPECT_NE(run.output.find("ThreadSanitizer: data race"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(race.ourFunction), std::string::npos) << run.output;
#endif
}

INSTANTIATE_TEST_SUITE_P(Races, OurRacesAreReported,
                         testing::Values(RaceCase{"ThroughAnOpensslSort", KELVO_SORT_RACE, "CountingCompare"},
                                         RaceCase{"InATestServerHandler", KELVO_HANDLER_RACE, "CountRequest"}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

}  // namespace
