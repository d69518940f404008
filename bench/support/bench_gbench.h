#pragma once

// Runs the registered Google Benchmark cases and turns each case's median
// (and its p50/p99 over repetitions) into figures for table rows.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorrin::bench {

struct GbenchFigure {
    double median_s = 0;   // real time per iteration
    double p50_s = 0;
    double p99_s = 0;
    std::map<std::string, double> counters;   // medians of user counters
};

// Statistics to register with ComputeStatistics("p50"/"p99", ...).
double stat_p50(const std::vector<double>& v);
double stat_p99(const std::vector<double>& v);

// Applies the settings every case of ours uses: repetitions, aggregates
// only, real time, and the two percentiles.
benchmark::internal::Benchmark* with_table_stats(benchmark::internal::Benchmark* b, int repetitions);

// Runs every registered benchmark (argv passes Google Benchmark's own
// options through) and returns the figures by benchmark name.
std::map<std::string, GbenchFigure> run_gbench(int argc, char** argv);

} // namespace quorrin::bench
