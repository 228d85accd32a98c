// Benchmarks of start-up on options files that are far from typical: one
// line of 10 MB, and one key repeated 100,000 times.  Each iteration is a
// whole bmiInitSystem and bmiFreeSystem on a file already written, so the
// figure is the plug-in's and the options reader's cost, the disk cache
// warm.  Both must stay well under a second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bmi_spamassassin.h"
#include "mtahost.h"
#include "test_support.h"

namespace {

// The reader's complaint about the cut value would be written on every
// iteration; it goes nowhere while the benchmark runs.
class SilentLog {
public:
    SilentLog() { debug_open_file("/dev/null"); }
    ~SilentLog() { debug_open_file(nullptr); }
    SilentLog(const SilentLog &) = delete;
    SilentLog &operator=(const SilentLog &) = delete;
};

void start_and_stop(benchmark::State &state, const std::string &content)
{
    const testing_support::TempDir dir;
    const std::string path = dir.write("bench.options", content);
    const SilentLog silent;
    for (auto _ : state) {
        BmiSystem *system = nullptr;
        if (bmiInitSystem("bench", path.c_str(), &system) != 0) {
            state.SkipWithError("bmiInitSystem failed");
            break;
        }
        bmiFreeSystem(system);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}

void BM_InitSystemWithATenMegabyteLine(benchmark::State &state)
{
    start_and_stop(state, "HOST=127.0.0.1\nVERDICT=" + std::string(10 * 1024 * 1024, 'v') + "\nTIMEOUT=9\n");
}
BENCHMARK(BM_InitSystemWithATenMegabyteLine)->Unit(benchmark::kMillisecond);

void BM_InitSystemWithAKeyRepeated100000Times(benchmark::State &state)
{
    std::string content = "HOST=127.0.0.1\n";
    for (int i = 0; i < 100000; i++)
        content += "TIMEOUT=" + std::to_string(i) + "\n";
    start_and_stop(state, content);
}
BENCHMARK(BM_InitSystemWithAKeyRepeated100000Times)->Unit(benchmark::kMillisecond);

} // namespace
