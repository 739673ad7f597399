// Link parsing and naming: what every redirect hop and every added download pays.
#include "engine/name.hpp"
#include "platform/base/url.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_ParseAsciiLink(benchmark::State& state) {
    for (auto _ : state) {
        // A plain ASCII link with a port, a multi-segment path and a two-field query.
        auto url =
            wendaro::parse_url("https://downloads.example.com:8443/pub/releases/v1.2/file-name.tar.gz?token=abc&x=1");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseAsciiLink);

void BM_ParseInternationalLink(benchmark::State& state) {
    for (auto _ : state) {
        // Escaped non-ASCII bytes in both host and path, plus spaces in the path.
        auto url = wendaro::parse_url(
            "http://b\xC3\xBC"
            "cher.example/\xC3\xA4 b/c d.pdf");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseInternationalLink);

void BM_ResolveRedirect(benchmark::State& state) {
    const auto base = wendaro::parse_url("http://h/d/e/f/a?q").value();
    for (auto _ : state) {
        // A relative reference with two ".." segments and a "." segment, resolved against the base
        // parsed once above.
        auto url = wendaro::parse_url("../../b/./c?x", &base);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ResolveRedirect);

void BM_SanitizeLongName(benchmark::State& state) {
    // 309 bytes: 150 'a', a three-byte escaped sequence, "<>", 150 'b' and ".iso".
    const std::string name = std::string(150, 'a') + "\xE2\x80\x8B<>" + std::string(150, 'b') + ".iso";
    for (auto _ : state) benchmark::DoNotOptimize(wendaro::sanitize_file_name(name));
}
BENCHMARK(BM_SanitizeLongName);

}  // namespace

BENCHMARK_MAIN();
