// Upload rate of the client for a 50 MB file to an HTTP server on loopback, against the curl
// command-line tool posting the same multipart form to the same server in the same run; and
// the client's peak memory for a 5 MB and a 50 MB file, which must not grow with the size.
//
// Usage: bench_upload [Google Benchmark flags]

#include "testing/http/scripted_server.h"
#include "tessaro/shared/blobcourier/blobcourier.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaro::blobcourier::FileUploadClient;
using tessaro::testing::Action;
using tessaro::testing::ScriptedServer;

constexpr std::int64_t MB = 1024 * 1024;

std::map<std::int64_t, fs::path> sample_files;

// A file of `megabytes` MB of pseudo-random bytes, made once per size.
const fs::path& sample_file(std::int64_t megabytes) {
  auto [it, fresh] = sample_files.try_emplace(megabytes);
  if (fresh) {
    it->second = fs::temp_directory_path() /
                 ("bench-upload-" + std::to_string(::getpid()) + "-" + std::to_string(megabytes) + "mb.bin");
    std::ofstream out(it->second, std::ios::binary);
    std::mt19937_64 random(megabytes);
    std::vector<std::uint64_t> block(MB / sizeof(std::uint64_t));
    for (std::int64_t i = 0; i < megabytes; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(MB));
    }
  }
  return it->second;
}

ScriptedServer& server() {
  static ScriptedServer instance(
      {}, {.keep_bodies = false,
           .fallback = Action::reply(200, R"({"code":0,"data":{"url":"https://cdn.example/f/1"}})")});
  return instance;
}

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_UploadClient(benchmark::State& state) {
  const std::int64_t megabytes = state.range(0);
  const fs::path& file = sample_file(megabytes);
  FileUploadClient client({.endpoint = server().url("/v1/file/upload")});
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.upload(file, {.purpose = "bench"}));
  }
  state.SetBytesProcessed(state.iterations() * megabytes * MB);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
}

void BM_CurlCommandLine(benchmark::State& state) {
  const std::int64_t megabytes = state.range(0);
  const fs::path& file = sample_file(megabytes);
  const std::string url = server().url("/v1/file/upload");
  const std::string file_field = "file=@" + file.string() + ";type=application/octet-stream";
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null",
                                   "--form", "folder=uploads", "--form", "public=0", "--form", "purpose=bench",
                                   "--form", file_field, url};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("the curl command-line tool is not installed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * megabytes * MB);
}

// First, while the process is fresh: the 50 MB run's peak growth is what it needed beyond the
// 5 MB run.
BENCHMARK(BM_UploadClient)->Name("BM_UploadClient_memory")->Arg(5)->Arg(50)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadClient)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  for (const auto& [size, path] : sample_files) fs::remove(path, ignored);
  return 0;
}
