// Upload time of the client for a 50 MB file to an HTTP server on loopback, against the curl
// command-line tool's own timing of posting the same multipart form to the same server, round
// by round; and the client's peak memory for a 5 MB and a 50 MB file, which must not grow with
// the size.
//
// Usage: bench_upload [Google Benchmark flags]

#include "tessaro/shared/blobcourier/blobcourier.h"
#include "testing/http/scripted_server.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// Seconds of the steady clock since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct CurlTimes {
  double transfer_s = 0;  // curl's own time_total: resolving, connecting, sending, the reply
  double process_s = 0;   // the whole process, start-up and exit included
};

// Posts `file` with the curl command-line tool as the client's multipart form, and reads
// curl's own timing of the transfer from its standard output.
std::optional<CurlTimes> curl_upload(const fs::path& file, const std::string& url, std::string& error) {
  const std::string file_field = "file=@" + file.string() + ";type=application/octet-stream";
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", "/dev/null",
                                   // The seconds of the transfer, on standard output.
                                   "--write-out", "%{time_total}",
                                   // The client's form.
                                   "--form", "folder=uploads", "--form", "public=0", "--form",
                                   "purpose=bench", "--form", file_field, url};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int timing[2];
  if (::pipe2(timing, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, timing[1], STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(timing[1]);
  std::string written;
  char buffer[64];
  for (ssize_t n; spawned == 0 && (n = ::read(timing[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(timing[0]);
  if (spawned != 0) {
    error = "the curl command-line tool is not installed";
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double process_s = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "curl failed";
    return std::nullopt;
  }
  // Seconds with a '.', whatever curl's locale; this program keeps the "C" locale.
  char* end = nullptr;
  const double transfer_s = std::strtod(written.c_str(), &end);
  if (end == written.c_str() || *end != '\0' || !(transfer_s > 0)) {
    error = "curl wrote no timing: " + written;
    return std::nullopt;
  }
  return CurlTimes{.transfer_s = transfer_s, .process_s = process_s};
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Each round uploads the file once with the client and once with curl, to the same server,
// the side that goes first alternating between rounds. curl's side is curl's own timing of
// its transfer: starting the curl process (tens of milliseconds, most of a small upload) is
// not uploading. The benchmark's time is the client's; the ratio is taken in each round.
void BM_UploadAgainstCurl(benchmark::State& state) {
  const std::int64_t megabytes = state.range(0);
  const fs::path& file = sample_file(megabytes);
  const std::string url = server().url("/v1/file/upload");
  FileUploadClient client({.endpoint = url});
  std::vector<double> client_ms;
  std::vector<double> curl_ms;
  std::vector<double> curl_process_ms;
  std::vector<double> ratios;
  for (auto _ : state) {
    double client_s = 0;
    const auto upload_with_client = [&] {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(client.upload(file, {.purpose = "bench"}));
      client_s = seconds_since(start);
    };
    std::string error;
    const bool client_first = ratios.size() % 2 == 0;
    if (client_first) upload_with_client();
    const std::optional<CurlTimes> curl = curl_upload(file, url, error);
    if (!client_first) upload_with_client();
    if (!curl) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(client_s);
    client_ms.push_back(client_s * 1e3);
    curl_ms.push_back(curl->transfer_s * 1e3);
    curl_process_ms.push_back(curl->process_s * 1e3);
    ratios.push_back(client_s / curl->transfer_s);
  }
  state.SetBytesProcessed(state.iterations() * megabytes * MB);
  state.counters["client_ms"] = median(client_ms);
  state.counters["curl_transfer_ms"] = median(curl_ms);
  state.counters["curl_process_ms"] = median(curl_process_ms);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  for (std::size_t round = 0; round < ratios.size(); ++round) {
    std::fprintf(
        stderr, "round %zu (%s first): client %.1f ms, curl transfer %.1f ms (process %.1f ms), ratio %.3f\n",
        round + 1, round % 2 == 0 ? "client" : "curl", client_ms[round], curl_ms[round],
        curl_process_ms[round], ratios[round]);
  }
}

// First, while the process is fresh: the 50 MB run's peak growth is what it needed beyond the
// 5 MB run.
BENCHMARK(BM_UploadClient)->Name("BM_UploadClient_memory")->Arg(5)->Arg(50)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadAgainstCurl)->Arg(50)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  for (const auto& [size, path] : sample_files) fs::remove(path, ignored);
  return 0;
}
