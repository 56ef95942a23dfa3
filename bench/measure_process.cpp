// Runs one program and reports what that process alone cost: its wall time from fork to
// reaping, its CPU time and its peak resident memory.
//
// Usage: bench_measure_process PROGRAM [ARGUMENTS...]
// The program's standard input and output are /dev/null; its standard error is this one's.
// Prints one line "<exit status> <wall ns> <cpu us> <peak rss kB> <own peak rss kB>" (the exit
// status -1 when a signal ended it; the last figure is this process's own peak, -1 when it
// cannot be read) and exits 0, or exits 2 when the program could not be run.
//
// Why a program of its own: the peak that wait4 reports for a child counts the memory the
// child held before it called exec, which for a child forked (or spawned) by a big process is
// that big process. Forked from this small one, the figure is the program's own peak as soon
// as it passes this process's peak, which the last column shows.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

long long now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long microseconds(const timeval& time) {
  return static_cast<long long>(time.tv_sec) * 1000000LL + time.tv_usec;
}

// The peak of this process's own memory (VmHWM). Not getrusage's figure, which has the
// image of whatever started this program folded in.
long own_peak_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  long peak = -1;
  char line[256];
  while (peak < 0 && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &peak) != 1) peak = -1;
  }
  std::fclose(status);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_measure_process PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  // Closed by a successful exec; a failed one writes its errno first.
  int exec_failure[2];
  if (pipe2(exec_failure, O_CLOEXEC) != 0) {
    std::perror("bench_measure_process: pipe");
    return 2;
  }
  const long long start = now_ns();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench_measure_process: fork");
    return 2;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(null, STDOUT_FILENO) >= 0) {
      execv(argv[1], argv + 1);
    }
    const int error = errno;
    (void)!write(exec_failure[1], &error, sizeof error);
    _exit(127);
  }
  close(exec_failure[1]);
  int error = 0;
  const bool exec_failed = read(exec_failure[0], &error, sizeof error) == sizeof error;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("bench_measure_process: wait4");
    return 2;
  }
  const long long wall = now_ns() - start;
  if (exec_failed) {
    std::fprintf(stderr, "bench_measure_process: %s: %s\n", argv[1], std::strerror(error));
    return 2;
  }
  std::printf("%d %lld %lld %ld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall,
              microseconds(usage.ru_utime) + microseconds(usage.ru_stime), usage.ru_maxrss, own_peak_kb());
  return std::fflush(stdout) == 0 ? 0 : 2;
}
