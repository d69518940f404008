/*
 * Collects Google Benchmark results in a map instead of printing them. with_table_stats makes a
 * case report aggregates, and run_gbench runs the cases with a FigureReporter that picks the
 * median, p50 and p99 out of them by name.
 */
#include "bench_gbench.h"

#include "bench_table.h"

namespace quorrin::bench {

namespace {

class FigureReporter : public benchmark::BenchmarkReporter {
public:
    explicit FigureReporter(std::map<std::string, GbenchFigure>* out) : _out(out) {}
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate)
                continue;
            // The adjusted time is in the case's own unit: 2500 in microseconds, divided by 1e6,
            // gives 0.0025 s.
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // The key leaves out benchmark arguments, so each case needs its own function name.
            GbenchFigure& f = (*_out)[run.run_name.function_name];
            if (run.aggregate_name == "median") {
                f.median_s = seconds;
                for (const auto& [name, counter] : run.counters)
                    f.counters[name] = counter.value;
            } else if (run.aggregate_name == "p50") {
                f.p50_s = seconds;
            } else if (run.aggregate_name == "p99") {
                f.p99_s = seconds;
            }
        }
    }

private:
    std::map<std::string, GbenchFigure>* _out;
};

} // namespace

double stat_p50(const std::vector<double>& v) { return percentile(v, 50); }
double stat_p99(const std::vector<double>& v) { return percentile(v, 99); }

benchmark::internal::Benchmark* with_table_stats(benchmark::internal::Benchmark* b, int repetitions)
{
    // Needs at least two repetitions, since the library computes no aggregates from one. The names
    // "p50" and "p99" must match those ReportRuns compares.
    return b->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->ComputeStatistics("p50", stat_p50)
        ->ComputeStatistics("p99", stat_p99);
}

std::map<std::string, GbenchFigure> run_gbench(int argc, char** argv)
{
    std::map<std::string, GbenchFigure> figures;
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter(&figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return figures;
}

} // namespace quorrin::bench
