#pragma once

// Figures of one benchmark scenario and the one table row each prints.
// Every scenario program prints its rows through print_row so that
// scripts/bench.sh can show one table for the whole run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrin::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Median of a sample (0 when empty). Takes a copy: the caller's order stays.
double median(std::vector<double> values);
// Nearest-rank percentile, p in [0, 100] (0 when empty).
double percentile(std::vector<double> values, double p);

// One row: what was measured, its size, the median of several runs in its
// unit, optional p50/p99 of a latency (in seconds), and the baseline that
// the ratio compares with. `ratio` > 1 means faster than the baseline for
// rates, and is written as the program's figure over the baseline's.
struct Row {
    std::string scenario;
    std::string what;
    std::string size;
    double median = 0;
    std::string unit;
    std::optional<double> p50;   // seconds
    std::optional<double> p99;   // seconds
    std::string baseline;        // empty: no baseline
    std::optional<double> ratio;
    std::string target;          // e.g. ">= 0.7x", "<= 64 KB", empty when none
    std::optional<bool> met;

    Row& against(std::string name, double figure_over_baseline)
    {
        baseline = std::move(name);
        ratio = figure_over_baseline;
        return *this;
    }
    Row& aiming(std::string wanted, bool was_met)
    {
        target = std::move(wanted);
        met = was_met;
        return *this;
    }
};

// A row of one figure, its baseline and target added with against() and
// aiming().
Row figure_row(std::string scenario, std::string what, std::string size, double median, std::string unit = "");

// Formats a duration in seconds with a fitting unit (ns, us, ms, s).
std::string format_duration(double seconds);
// Formats a quantity with its unit, choosing k/M prefixes for rates.
std::string format_value(double value, const std::string& unit);

// Prints the header line once per process and then the row, one line each,
// fields separated by " | " and padded.
void print_header();
void print_row(const Row& row);

// Bounded number of runs from QUORRIN_BENCH_RUNS (default `fallback`).
int runs_from_env(int fallback);

} // namespace quorrin::bench
