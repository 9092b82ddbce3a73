// The benchmarks' common run: the programs' log lines silenced (they would
// only garble the table), then Google Benchmark as its own main would run it.
#pragma once

#include <benchmark/benchmark.h>

#include <string_view>

#include "platform/log/Log.h"

inline int RunQuietBenchmarks(int argc, char** argv) {
    SetLogSink([](LogLevel, std::string_view) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
