/*
 * Runs Google Benchmark through a console reporter that also copies each result into a caller's
 * map. run_and_collect initialises the library from argv, runs what the command line selects,
 * shuts the library down and returns the map, keyed by full benchmark name.
 */
#include "common/comparison.hpp"

#include <benchmark/benchmark.h>

namespace zorla::bench {

namespace {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(std::map<std::string, Measurement>& out) : m_out(out) {}

    // Skips aggregate rows and runs with zero iterations. GetAdjustedRealTime is time per
    // iteration in the benchmark's own unit. A repeated name overwrites the earlier entry. The
    // runs are then passed on so the console output is unchanged.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            Measurement measurement;
            measurement.real_ns = run.GetAdjustedRealTime();
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) measurement.bytes_per_second = bytes->second.value;
            m_out[run.benchmark_name()] = measurement;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    // The map must outlive the reporter; run_and_collect keeps both in one scope.
    std::map<std::string, Measurement>& m_out;
};

}  // namespace

std::map<std::string, Measurement> run_and_collect(int argc, char** argv) {
    std::map<std::string, Measurement> results;
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return results;
}

}  // namespace zorla::bench
