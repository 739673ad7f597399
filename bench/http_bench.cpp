// The HTTP client against the in-process test server on 127.0.0.1: body throughput of one
// connection (plain and TLS), and small range requests on one keep-alive connection.
#include "engine/http.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

#include <benchmark/benchmark.h>

namespace wendaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wendaro::test;

// 64 MiB body per iteration.
constexpr std::uint64_t body_size = 64ULL << 20;

// Sums chunk sizes until read_body yields anything but data, whether end or error. A cut-off body
// therefore shows only as a smaller total. Each read is given 5000 ms.
asio::awaitable<std::uint64_t> drain(HttpConnection& connection) {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        BodyRead r = co_await read_body(connection, buffer, 5000ms);
        if (r.kind != BodyRead::Kind::data) co_return total;
        total += r.size;
    }
}

// The server, file and config are built once; each iteration runs a fresh coroutine with a
// ConnectionSlot of its own.
void body_throughput(benchmark::State& state, bool tls) {
    const TestCa& ca = shared_test_ca();
    ServerOptions options;
    if (tls) options.tls = ca.localhost();
    TestServer server(options);
    server.file("/big", FileSpec{.content = Content::seeded(body_size)});
    ClientConfig config = quick_config();
    // With TLS the URL names the host localhost; without TLS it passes an empty host.
    Url target = link(server.url("/big", tls ? "localhost" : ""));
    for (auto _ : state) {
        std::uint64_t got = run_fresh([&]() -> asio::awaitable<std::uint64_t> {
            ConnectionSlot slot;
            auto sent = co_await send_request(std::nullopt, slot, target, config, std::nullopt);
            // A failed send returns 0, which then fails the body_size check below.
            if (!sent) co_return 0;
            co_return co_await drain(*slot);
        });
        if (got != body_size) state.SkipWithError("short body");
    }
    // For example, 5 iterations report 5 × 64 MiB = 320 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void BM_BodyPlain(benchmark::State& state) { body_throughput(state, false); }
void BM_BodyTls(benchmark::State& state) { body_throughput(state, true); }

// 1000 requests of 4 KiB each on one keep-alive connection per iteration.
void BM_SmallRangesKeepAlive(benchmark::State& state) {
    TestServer server;
    // 16 MiB, more than the 1000 × 4096 = 4,096,000 bytes the ranges reach.
    server.file("/f", FileSpec{.content = Content::seeded(16 << 20)});
    Url target = link(server.url("/f"));
    ClientConfig config = quick_config();
    for (auto _ : state) {
        run_fresh([&]() -> asio::awaitable<void> {
            ConnectionSlot slot;
            for (std::uint64_t i = 0; i < 1000; ++i) {
                // Inclusive bounds. For example, i = 2 asks for bytes 8192 to 12287, exactly 4096
                // bytes.
                auto sent = co_await send_request(std::nullopt, slot, target, config,
                                                  RangeSpec{i * 4096, i * 4096 + 4095, std::nullopt});
                if (!sent) co_return;
                // Each body is read to its end before the next request goes out on the same
                // connection.
                co_await drain(*slot);
            }
        });
    }
    // Counts requests, 1000 per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}

BENCHMARK(BM_BodyPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyTls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallRangesKeepAlive)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendaro

BENCHMARK_MAIN();
