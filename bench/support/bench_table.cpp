/*
 * Reduces samples to a median or percentile, formats figures with units and prints them as padded
 * table rows on stdout. print_row calls print_header first, so a program that prints only rows
 * still gets its header once. The header and the rows repeat the same column widths and must be
 * changed together.
 */
#include "bench_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorrin::bench {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count averages the middle two: 1, 2, 4, 9 gives 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1. For 10 values p = 50 gives rank 5, index 4, and p = 99 rounds 9.9 up to
    // rank 10, index 9. p = 0 gives rank 0, which is taken as the smallest value.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

Row figure_row(std::string scenario, std::string what, std::string size, double median, std::string unit)
{
    Row row;
    row.scenario = std::move(scenario);
    row.what = std::move(what);
    row.size = std::move(size);
    row.median = median;
    row.unit = std::move(unit);
    return row;
}

std::string format_duration(double seconds)
{
    char buf[64];
    // The magnitude picks the unit and the sign is kept. 0.00025 prints as "250.0 us" and 0 as "0
    // ns".
    const double a = std::fabs(seconds);
    if (a < 1e-6)
        std::snprintf(buf, sizeof buf, "%.0f ns", seconds * 1e9);
    else if (a < 1e-3)
        std::snprintf(buf, sizeof buf, "%.1f us", seconds * 1e6);
    else if (a < 1)
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    return buf;
}

std::string format_value(double value, const std::string& unit)
{
    if (unit == "s")
        return format_duration(value);
    char buf[64];
    // Sizes and ratios keep their unit unscaled. Other units gain a prefix from 10000 up: 12500
    // with "B/s" prints "12.5 kB/s", while 9999 stays whole.
    if (unit == "KB" || unit == "x")
        std::snprintf(buf, sizeof buf, "%.1f %s", value, unit.c_str());
    else if (std::fabs(value) >= 1e6)
        std::snprintf(buf, sizeof buf, "%.2f M%s", value / 1e6, unit.c_str());
    else if (std::fabs(value) >= 1e4)
        std::snprintf(buf, sizeof buf, "%.1f k%s", value / 1e3, unit.c_str());
    else
        std::snprintf(buf, sizeof buf, "%.0f %s", value, unit.c_str());
    return buf;
}

void print_header()
{
    static bool printed = false;
    // Any non-empty value suppresses the header, "0" included.
    const char* quiet = std::getenv("QUORRIN_BENCH_NO_HEADER");
    if (printed || (quiet && *quiet))
        return;
    printed = true;
    std::printf("%-8s | %-56s | %-26s | %-14s | %-10s | %-10s | %-30s | %-7s | %s\n", "scenario",
                "what", "size", "median", "p50", "p99", "baseline", "ratio", "target");
    std::fflush(stdout);
}

void print_row(const Row& row)
{
    print_header();
    const std::string p50 = row.p50 ? format_duration(*row.p50) : "-";
    const std::string p99 = row.p99 ? format_duration(*row.p99) : "-";
    char ratio[32] = "-";
    if (row.ratio)
        std::snprintf(ratio, sizeof ratio, "%.2fx", *row.ratio);
    std::string target = row.target.empty() ? "-" : row.target;
    if (row.met)
        target += *row.met ? " MET" : " MISSED";
    std::printf("%-8s | %-56s | %-26s | %-14s | %-10s | %-10s | %-30s | %-7s | %s\n",
                row.scenario.c_str(), row.what.c_str(), row.size.c_str(),
                format_value(row.median, row.unit).c_str(), p50.c_str(), p99.c_str(),
                row.baseline.empty() ? "-" : row.baseline.c_str(), ratio, target.c_str());
    // Stdout is fully buffered when piped, so without the flush a row would appear late.
    std::fflush(stdout);
}

int runs_from_env(int fallback)
{
    if (const char* text = std::getenv("QUORRIN_BENCH_RUNS")) {
        const int n = std::atoi(text);
        // Out of range means the fallback, not the nearest bound: 51 is ignored, and so is text
        // without a leading number, which atoi reads as 0.
        if (n >= 1 && n <= 50)
            return n;
    }
    return fallback;
}

} // namespace quorrin::bench
