#pragma once
// Runs a call on a thread with a small stack, so that a recursion over a deep value shows as a
// crash in the test rather than passing on the main thread's larger stack.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace tessaro::tests {

// A stack of the size many hosts give their worker threads.
inline constexpr std::size_t SMALL_STACK_BYTES = std::size_t{1} << 20;

// Calls `call` on a new thread whose stack holds `stack_bytes`, waits for it, and raises on
// this thread whatever it raised.
inline void run_on_small_stack(const std::function<void()>& call,
                               std::size_t stack_bytes = SMALL_STACK_BYTES) {
  struct Job {
    const std::function<void()>* call;
    std::exception_ptr error;
  } job{&call, nullptr};
  const auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      (*j->call)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("pthread_attr_init failed");
  const int sized = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int started = sized == 0 ? pthread_create(&thread, &attr, body, &job) : sized;
  pthread_attr_destroy(&attr);
  if (started != 0) throw std::runtime_error("small-stack thread not started: " + std::to_string(started));
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tessaro::tests
