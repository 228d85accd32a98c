// What counting costs one request: count_connected at the connect and
// count_request_end at the answer, as every message pays them, on one
// thread and on 15 at once against one daemon (a pool of one: without the
// shards of counters.h every thread's additions would land on the same
// cache lines).  Run: build/bin/mtacli_bench --benchmark_filter=Count
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_system.h"
#include "counters.h"
#include "records.h"

namespace {

void BM_CountOneRequest(benchmark::State &state)
{
    BmiSystem *system = bench_system();
    BmiMessage message;
    std::memset(&message, 0, sizeof message);
    message.system = system;
    std::memcpy(message.verdict.body, "Spam-Test: False ; 1.0 / 5.0", 29);
    message.verdict.length = 28;
    for (auto _ : state) {
        mtacli::count_connected(message, system->pool[0], 1);
        mtacli::count_request_end(message, mtacli::RequestEnd::answered);
    }
    benchmark::DoNotOptimize(system->counters.shards[0][0].messages_clean);
}
BENCHMARK(BM_CountOneRequest)->Threads(1)->Threads(15)->UseRealTime();

} // namespace
