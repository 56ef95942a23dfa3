#include "tessaro/common/task.h"
#include "tessaro/common/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro {
namespace {

using Log = std::vector<std::string>;

// Not a std::exception, like a request to end the process.
struct ExitRequest {
  int status;
};

Task<int> leaf(Log& log, int value) {
  log.push_back("leaf " + std::to_string(value));
  co_return value;
}

Task<int> sum_of_leaves(Log& log) {
  log.push_back("sum begins");
  const int a = co_await leaf(log, 1);
  const int b = co_await leaf(log, 2);
  log.push_back("sum ends");
  co_return a + b;
}

TEST(Task, StartsOnlyWhenAwaitedAndHandsBackValues) {
  Log log;
  auto task = sum_of_leaves(log);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(run_sync(std::move(task)), 3);
  EXPECT_EQ(log, (Log{"sum begins", "leaf 1", "leaf 2", "sum ends"}));

  // A task that is never awaited never runs.
  log.clear();
  { auto dropped = sum_of_leaves(log); }
  EXPECT_TRUE(log.empty());
}

Task<std::unique_ptr<std::string>> owned_text() { co_return std::make_unique<std::string>("owned"); }

Task<void> void_task(Log& log) {
  auto text = co_await owned_text();
  log.push_back(*text);
}

TEST(Task, CarriesMoveOnlyResultsAndNothing) {
  Log log;
  run_sync(void_task(log));
  EXPECT_EQ(log, (Log{"owned"}));
}

template <class Error>
Task<int> raises(Error error) {
  throw error;
  co_return 0;
}

Task<std::string> catches_runtime_errors() {
  try {
    co_await raises(RuntimeError("inner"));
  } catch (const RuntimeError& error) {
    co_return std::string("caught ") + error.what();
  }
  co_return "not reached";
}

Task<int> passes_through(Task<int> inner) { co_return co_await std::move(inner) + 1; }

TEST(Task, ErrorsOfAnyKindTravelToTheAwaiter) {
  EXPECT_EQ(run_sync(catches_runtime_errors()), "caught inner");
  EXPECT_THROW(run_sync(passes_through(raises(ValueError("v")))), ValueError);
  try {
    run_sync(passes_through(raises(ExitRequest{3})));
    FAIL();
  } catch (const ExitRequest& request) {
    EXPECT_EQ(request.status, 3);
  }
}

Task<std::string> waits_for(ManualEvent& event, Log& log, std::string name) {
  log.push_back(name + " waits");
  co_await event;
  log.push_back(name + " resumed");
  co_return name;
}

Task<std::string> awaits_waiter(ManualEvent& event, Log& log) {
  auto name = co_await waits_for(event, log, "inner");
  log.push_back("outer resumed");
  co_return "outer(" + name + ")";
}

TEST(ManualEvent, ResumesWaitersInOrderWhenSet) {
  ManualEvent event;
  Log log;
  auto first = start(awaits_waiter(event, log));
  auto second = start(waits_for(event, log, "second"));
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  EXPECT_EQ(event.waiting(), 2U);
  EXPECT_THROW((void)first.result(), std::logic_error);

  event.set();
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(first.result(), "outer(inner)");
  EXPECT_EQ(second.result(), "second");
  EXPECT_THROW((void)first.result(), std::logic_error);  // taken once
  EXPECT_EQ(log, (Log{"inner waits", "second waits", "inner resumed", "outer resumed", "second resumed"}));

  // A set event lets waiters through at once; clearing it holds them again.
  log.clear();
  EXPECT_EQ(run_sync(waits_for(event, log, "late")), "late");
  event.clear();
  auto held = start(waits_for(event, log, "held"));
  EXPECT_FALSE(held.done());
  event.set();
  EXPECT_EQ(held.result(), "held");
}

TEST(ManualEvent, AbandonedWaitersStopWaiting) {
  ManualEvent event;
  Log log;
  {
    auto abandoned = start(awaits_waiter(event, log));
    EXPECT_EQ(event.waiting(), 1U);
  }
  EXPECT_EQ(event.waiting(), 0U);
  auto kept = start(waits_for(event, log, "kept"));
  event.set();
  EXPECT_EQ(kept.result(), "kept");
  EXPECT_EQ(log, (Log{"inner waits", "kept waits", "kept resumed"}));

  // A task that outlives the event it waits for can still be abandoned.
  auto orphan = [&] {
    ManualEvent short_lived;
    return start(waits_for(short_lived, log, "orphan"));
  }();
  EXPECT_FALSE(orphan.done());
}

TEST(Task, MisuseIsRefused) {
  ManualEvent never;
  Log log;
  EXPECT_THROW(run_sync(waits_for(never, log, "stuck")), std::logic_error);
  EXPECT_EQ(never.waiting(), 0U);

  auto task = leaf(log, 7);
  auto moved = std::move(task);
  EXPECT_EQ(run_sync(passes_through(std::move(moved))), 8);
  EXPECT_THROW(run_sync(passes_through(std::move(task))), std::logic_error);
  EXPECT_THROW((void)start(std::move(task)), std::logic_error);
}

Task<int> one() { co_return 1; }

Task<long> many_in_a_row(int count) {
  long total = 0;
  for (int i = 0; i < count; ++i) total += co_await one();
  co_return total;
}

Task<long> many_after_a_wait(ManualEvent& event, int count) {
  co_await event;
  co_return co_await many_in_a_row(count);
}

// Awaits that finish at once return to their awaiter instead of nesting, so long runs of
// them do not pile up on the stack, in optimised builds or not.
TEST(Task, LongSequencesOfAwaitsKeepTheStackFlat) {
  constexpr int count = 1'000'000;
  EXPECT_EQ(run_sync(many_in_a_row(count)), count);
  ManualEvent event;
  auto waiting = start(many_after_a_wait(event, count));
  event.set();
  EXPECT_EQ(waiting.result(), count);
}

}  // namespace
}  // namespace tessaro
