#pragma once
// The awaitable of the system's coroutines. A `Task` is lazy: its body starts when it is
// awaited (or started from plain code), runs on the thread that resumes it and hands its
// result or error to whoever awaited it. Nothing here starts a thread or takes a lock: every
// coroutine of a task tree runs on the one thread that drives it, and a task that waits for
// something outside (a `ManualEvent`) is resumed by whoever releases that wait.
//
// GCC 12 frees the buffers of an aggregate that is brace-initialised inside the operand of
// `co_await` (`co_await f(Options{...})`) wrongly: build such an argument in a named
// variable first and move it in.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaro {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
  // How the task stands towards the coroutine that awaits it. The awaiter runs the body
  // inside its own await_suspend; a body that finishes there lets the awaiter go on without
  // suspending, so long runs of awaits that finish at once never pile up on the stack (which
  // handing control over by symmetric transfer would, where the compiler makes no tail call).
  enum class Phase : unsigned char { detached, running_inline, finished_inline };

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) const noexcept {
      auto& promise = finished.promise();
      if (promise.phase == Phase::running_inline) {
        promise.phase = Phase::finished_inline;
        return std::noop_coroutine();  // back into the awaiter's await_suspend
      }
      // Finished after a wait: the awaiter is suspended and goes on from here. A task
      // started from plain code has no awaiter and simply stays finished.
      return promise.continuation ? promise.continuation : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  // Whatever the body lets escape, std::exception or not, goes to the awaiting side.
  void unhandled_exception() noexcept { error = std::current_exception(); }

  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  Phase phase = Phase::detached;
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  Task<T> get_return_object() noexcept;

  template <class U>
  requires std::is_constructible_v<T, U&&>
  void return_value(U&& value) { result.emplace(std::forward<U>(value)); }

  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  std::optional<T> result;
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazy coroutine producing a T (or nothing). Move-only; awaited at most once, as an rvalue
// (`co_await task()` or `co_await std::move(task)`). Destroying a task that has not finished
// destroys its coroutine and everything it was awaiting.
template <class T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "a task hands over values, not references");

 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  class Awaiter {
   public:
    explicit Awaiter(Handle handle) noexcept : handle_(handle) {}
    bool await_ready() const {
      if (!handle_) throw std::logic_error("awaiting a task that is empty or already awaited");
      return false;
    }
    // Runs the body at once on this thread. The awaiter goes on without suspending when the
    // body finishes here, and is resumed by the body's end when it waits for something first.
    bool await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      auto& promise = handle_.promise();
      promise.continuation = awaiting;
      promise.phase = detail::TaskPromiseBase::Phase::running_inline;
      handle_.resume();
      if (promise.phase == detail::TaskPromiseBase::Phase::finished_inline) return false;
      promise.phase = detail::TaskPromiseBase::Phase::detached;
      return true;
    }
    T await_resume() const { return handle_.promise().take(); }

   private:
    Handle handle_;
  };

  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend promise_type;
  template <class U>
  friend class StartedTask;

  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Handle release() noexcept { return std::exchange(handle_, {}); }

  Handle handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A task started from plain code: it has run until it finished or until it waits for
// something outside, and is resumed from there by whoever releases that wait. Owns the
// task; destroying it before the end abandons the task.
template <class T>
class [[nodiscard]] StartedTask {
 public:
  explicit StartedTask(Task<T> task) : handle_(task.release()) {
    if (!handle_) throw std::logic_error("starting a task that is empty or already awaited");
    handle_.resume();
  }
  StartedTask(StartedTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  StartedTask& operator=(StartedTask&&) = delete;
  StartedTask(const StartedTask&) = delete;
  StartedTask& operator=(const StartedTask&) = delete;
  ~StartedTask() {
    if (handle_) handle_.destroy();
  }

  [[nodiscard]] bool done() const noexcept { return handle_ && handle_.done(); }

  // The task's result, or the error it ended with. Taken once; std::logic_error while the
  // task is still waiting or once the result has been taken.
  T result() {
    if (!done()) throw std::logic_error("the task has not finished");
    const auto handle = std::exchange(handle_, {});
    struct Destroy {
      typename Task<T>::Handle h;
      ~Destroy() { h.destroy(); }
    } destroy{handle};
    return handle.promise().take();
  }

 private:
  typename Task<T>::Handle handle_;
};

template <class T>
StartedTask<T> start(Task<T> task) {
  return StartedTask<T>(std::move(task));
}

// Runs a task that needs nothing outside to finish and returns its result; std::logic_error
// when it is left waiting.
template <class T>
T run_sync(Task<T> task) {
  return start(std::move(task)).result();
}

// An event that coroutines wait for until plain code (or another coroutine) sets it.
// `set` resumes the waiters at once, on the calling thread, in the order they began to wait;
// a coroutine that awaits a set event goes on without suspending. A waiting coroutine that
// is destroyed stops waiting. The event must outlive the `set` call that resumes its waiters.
class ManualEvent {
 public:
  class Awaiter {
   public:
    explicit Awaiter(ManualEvent& event) noexcept : event_(&event) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (event_ != nullptr && waiting_) std::erase(event_->waiters_, this);
    }

    bool await_ready() const noexcept { return event_->set_; }
    void await_suspend(std::coroutine_handle<> waiter) {
      waiter_ = waiter;
      event_->waiters_.push_back(this);
      waiting_ = true;
    }
    void await_resume() const noexcept {}

   private:
    friend class ManualEvent;
    ManualEvent* event_;
    std::coroutine_handle<> waiter_;
    bool waiting_ = false;
  };

  ManualEvent() = default;
  ManualEvent(const ManualEvent&) = delete;
  ManualEvent& operator=(const ManualEvent&) = delete;
  ~ManualEvent() {
    for (Awaiter* awaiter : waiters_) awaiter->event_ = nullptr;
  }

  [[nodiscard]] bool is_set() const noexcept { return set_; }
  [[nodiscard]] std::size_t waiting() const noexcept { return waiters_.size(); }

  void set() {
    set_ = true;
    // One at a time from the list itself: a resumed waiter may destroy or clear others.
    while (set_ && !waiters_.empty()) {
      Awaiter* next = waiters_.front();
      waiters_.erase(waiters_.begin());
      next->waiting_ = false;
      next->waiter_.resume();
    }
  }

  void clear() noexcept { set_ = false; }

  Awaiter operator co_await() noexcept { return Awaiter{*this}; }

 private:
  bool set_ = false;
  std::vector<Awaiter*> waiters_;
};

}  // namespace tessaro
