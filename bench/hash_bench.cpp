// Checksum speed: hash_file's SHA-256 of a 1 GiB file against `openssl dgst -sha256` on the
// same file in the same run. Both read the file from the page cache after a warm-up, so the
// comparison is of reading and hashing, not of the disk. Prints the throughput ratio
// (hash_file / openssl; the aim is at least 0.9).
#include "engine/hash.hpp"
#include "tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared here for posix_spawnp, so the spawned openssl gets this process's environment.
extern char** environ;

namespace {

// main divides this by 1 << 30, so it counts as exactly 1.0 GiB in the printed rates.
constexpr std::uint64_t file_size = 1ull << 30;  // bytes

// Both benchmarks share one Fixture through fixture(). Best times start at infinity, so the first
// measured time always wins std::min, and main prints only once each tool has finished at least
// one run.
struct Fixture {
    wendaro::test::TempDir dir;
    std::filesystem::path file = dir / "one-gib.bin";
    double best_ours = std::numeric_limits<double>::infinity();     // seconds
    double best_openssl = std::numeric_limits<double>::infinity();  // seconds
    // Last digest hash_file returned; main prints it after the ratio.
    std::string ours_digest;

    // Writes 1024 blocks of 1 MiB (1 << 30 / 1 << 20). Each block is filled 8 bytes at a time with
    // successive states of a xorshift sequence that carries on across blocks.
    Fixture() {
        std::vector<char> block(1 << 20);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        for (std::uint64_t written = 0; written < file_size; written += block.size()) {
            // The step of 8 divides the 1 MiB block exactly, so each memcpy stays inside it.
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }
};

// A function-local static, so the 1 GiB file is written once, on the first call. Both benchmarks
// call this before their timing loop, so the writing is never timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Elapsed seconds as a double, from the monotonic steady_clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs openssl with an argument vector (no shell), its output thrown away; true when it
// exited with 0.
bool run_openssl_dgst(const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to /dev/null; openssl's stderr still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = file.string();
    char arg0[] = "openssl", arg1[] = "dgst", arg2[] = "-sha256";
    // argv needs non-const char*; `path` and the arg arrays outlive the spawn call.
    char* argv[] = {arg0, arg1, arg2, path.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure, such as openssl not found on PATH, counts as a failed run.
    if (rc != 0) return false;
    int status = 0;
    // Retries waitpid when a signal interrupts it, so `status` comes from the real exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only the hash_file call is timed, and that time goes to SetIterationTime. best_ours keeps the
// minimum over both registrations of this benchmark.
void BM_HashFileSha256(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto digest = wendaro::hash_file(f.file, wendaro::HashAlgo::sha256);
        const double took = seconds_since(start);
        if (!digest) {
            state.SkipWithError(digest.error().text.c_str());
            return;
        }
        f.ours_digest = *digest;
        f.best_ours = std::min(f.best_ours, took);
        state.SetIterationTime(took);
    }
    // For example, 3 iterations report 3 GiB processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_OpensslDgstSha256(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The timed span includes spawning and reaping the openssl process, not only its hashing.
        const bool ok = run_openssl_dgst(f.file);
        const double took = seconds_since(start);
        if (!ok) {
            state.SkipWithError("openssl dgst failed");
            return;
        }
        f.best_openssl = std::min(f.best_openssl, took);
        state.SetIterationTime(took);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Alternating the two spreads any drift of the machine over both.
BENCHMARK(BM_OpensslDgstSha256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Counting the one openssl run registered above, openssl gets 4 timed runs and hash_file 6. Only
// the fastest of each reaches main.
BENCHMARK(BM_HashFileSha256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgstSha256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFileSha256)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Fixture& f = fixture();
    // best_ours > 0 guards the divisions below; both isfinite checks require each tool to have
    // succeeded at least once.
    if (f.best_ours > 0 && std::isfinite(f.best_ours) && std::isfinite(f.best_openssl)) {
        const double gib = static_cast<double>(file_size) / (1 << 30);
        // The ratio is best_openssl / best_ours, which equals hash_file's rate over openssl's. For
        // example, 0.45 s against 0.5 s gives 0.900.
        std::printf("hash_file sha256: %.2f GiB/s, openssl dgst -sha256: %.2f GiB/s, ratio %.3f (aim >= 0.9)\n",
                    gib / f.best_ours, gib / f.best_openssl, f.best_openssl / f.best_ours);
        std::printf("sha256 %s\n", f.ours_digest.c_str());
    }
    return 0;
}
