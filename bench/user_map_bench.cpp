// Benchmarks of USER_BY_RECIPIENT=map at its bound: start-up on a map of
// 200,000 entries (read, counted, copied and sorted), and the look-up of
// one recipient in it, which every recipient of every message makes: a
// whole address, an address found by its domain, and one that only the
// default names (three binary searches).
#include <benchmark/benchmark.h>

#include <string>

#include "bmi_spamassassin.h"
#include "bmi_spamassassin.hpp"
#include "mtahost.h"
#include "records.h"
#include "test_support.h"
#include "user_map.h"

namespace {

constexpr int kEntries = 200000;

// Half whole addresses, half domains, and the default.
std::string crowded_map()
{
    std::string map;
    for (int i = 0; i < kEntries - 1; i++)
        map += (i % 2 == 0 ? "user" + std::to_string(i) + "@example.com" : "@domain" + std::to_string(i) + ".org") +
               " u" + std::to_string(i) + "\n";
    return map + "* everyone\n";
}

// The map and its options file; the start-up's log lines go nowhere
// while it lives.
class MapSystem {
public:
    MapSystem() : map_path_(dir_.write("users", crowded_map()))
    {
        debug_open_file("/dev/null");
        options_path_ =
            dir_.write("bench.options", "HOST=127.0.0.1\nUSER_BY_RECIPIENT=map\nUSER_MAP_FILE=" + map_path_ + "\n");
    }
    ~MapSystem() { debug_open_file(nullptr); }
    MapSystem(const MapSystem &) = delete;
    MapSystem &operator=(const MapSystem &) = delete;
    const std::string &options() const { return options_path_; }

private:
    testing_support::TempDir dir_;
    std::string map_path_;
    std::string options_path_;
};

void BM_InitSystemWithAMapOf200000Entries(benchmark::State &state)
{
    const MapSystem files;
    for (auto _ : state) {
        BmiSystem *system = nullptr;
        if (bmiInitSystem("bench", files.options().c_str(), &system) != 0) {
            state.SkipWithError("bmiInitSystem failed");
            break;
        }
        bmiFreeSystem(system);
    }
}
BENCHMARK(BM_InitSystemWithAMapOf200000Entries)->Unit(benchmark::kMillisecond);

void BM_LookUpARecipientInAMapOf200000Entries(benchmark::State &state)
{
    const MapSystem files;
    BmiSystem *made = nullptr;
    if (bmiInitSystem("bench", files.options().c_str(), &made) != 0) {
        state.SkipWithError("bmiInitSystem failed");
        return;
    }
    const bmi::System system(made);
    const std::string addresses[] = {"User100000@Example.com", "someone@DOMAIN99999.org", "stranger@elsewhere.net"};
    const std::string &address = addresses[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(mtacli::user_from_map(*system.get(), address));
}
BENCHMARK(BM_LookUpARecipientInAMapOf200000Entries)->Arg(0)->Arg(1)->Arg(2);

} // namespace
