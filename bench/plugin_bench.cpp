// Benchmarks of the plug-in's own work per message, without a daemon:
// building a message in the fixed buffer, and taking answer lines off a
// socket.  Run: build/bin/mtacli_bench
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_system.h"
#include "bmi_spamassassin.h"
#include "plugin_system.h"
#include "records.h"
#include "scripted_daemon.h"

namespace {

// A typical message: 2 KiB of header, a body of the given size delivered in
// 4 KiB pieces, as a mail server hands it over.
void BM_AccumulateMessage(benchmark::State &state)
{
    const std::string header(2048, 'h');
    const std::string chunk(4096, 'b');
    const auto body_size = static_cast<size_t>(state.range(0));
    BmiSystem *system = bench_system();
    int64_t kept = 0;
    for (auto _ : state) {
        BmiMessage *message = nullptr;
        bmiInitMessage(system, &message);
        bmiAccumulateTO("postmaster@example.org", nullptr, message);
        bmiEndTO(message);
        bmiAccumulateHeaders(header.data(), static_cast<unsigned>(header.size()), message);
        bmiEndHeaders(message);
        for (size_t sent = 0; sent < body_size; sent += chunk.size())
            bmiAccumulateBody(chunk.data(), static_cast<unsigned>(chunk.size()), message);
        kept = message->length;
        bmiFreeMessage(message);
    }
    // Bytes kept in the buffer: what does not fit the 100000 bytes is
    // dropped at no cost, and counting it would flatter the figure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kept);
}
BENCHMARK(BM_AccumulateMessage)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The four lines of a SYMBOLS answer, read one by one the way
// bmiEndMessage reads them.
void BM_ReadAnswerLines(benchmark::State &state)
{
    const std::string answer = "SPAMD/1.1 0 EX_OK\r\n"
                               "Spam: True ; 1000.0 / 5.0\r\n"
                               "\r\n"
                               "GTUBE,MISSING_DATE,MISSING_MID,NO_RECEIVED,NO_RELAYS\r\n";
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        std::abort();
    char line[1024];
    int32_t length = 0;
    for (auto _ : state) {
        if (write(pair[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            std::abort();
        for (int i = 0; i < 4; i++)
            benchmark::DoNotOptimize(read_status(pair[0], line, &length, 1, 0));
    }
    close(pair[0]);
    close(pair[1]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_ReadAnswerLines);

// One whole message against a fake daemon on loopback that answers at
// once: connect, announcement, 10 KiB message, half-close, four answer
// lines, close.  What it measures is the plug-in's and the socket layer's
// cost per message, the floor under any real daemon's scan time.
void BM_WholeExchange(benchmark::State &state)
{
    using testing_support::ScriptedDaemon;
    ScriptedDaemon::Limits limits;
    limits.connections = 1 << 30;
    limits.lifetime = std::chrono::minutes(10);
    ScriptedDaemon daemon({ScriptedDaemon::read_request(),
                           ScriptedDaemon::send("SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.1 / 5.0\r\n\r\nALL_TRUSTED\r\n")},
                          limits);
    auto options = testing_support::loopback_daemon_options(daemon.port());
    options.push_back("USE_CHECK=0");
    auto system = testing_support::make_system(options);
    if (!system)
        std::abort();
    const std::string header = "Subject: benchmark\r\nFrom: a@example.org\r\n";
    const std::string body(10 << 10, 'b');
    for (auto _ : state) {
        BmiMessage *message = nullptr;
        bmiInitMessage(system.get(), &message);
        bmiAccumulateHeaders(header.data(), static_cast<unsigned>(header.size()), message);
        bmiEndHeaders(message);
        bmiAccumulateBody(body.data(), static_cast<unsigned>(body.size()), message);
        if (bmiEndBody(message) != 0 || bmiEndMessage(message) != 0)
            state.SkipWithError("exchange failed");
        bmiFreeMessage(message);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WholeExchange)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
