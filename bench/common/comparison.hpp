#pragma once

#include <map>
#include <string>

namespace zorla::bench {

/// Runs the registered benchmarks with the console reporter and returns,
/// per benchmark name, its real time per iteration in nanoseconds and its
/// bytes per second (0 when it reported none).
struct Measurement {
    double real_ns = 0.0;
    double bytes_per_second = 0.0;
};
std::map<std::string, Measurement> run_and_collect(int argc, char** argv);

}  // namespace zorla::bench
