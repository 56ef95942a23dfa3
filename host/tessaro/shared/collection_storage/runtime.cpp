/*
 * Keeps collection storage in memory: an outbox of submissions that is unique per job, and a
 * registry of collection sources with their parse and reconcile calls. submit feeds the outbox
 * only between start and stop. process_pending then takes a snapshot of it, parses each pending
 * entry through the source named by its source_system, and marks the entry stored or failed. The
 * runtime and the outbox each guard their own state with their own mutex. The test fault hook is
 * copied under the lock and run outside it.
 */
#include "tessaro/shared/collection_storage/runtime.h"

#include "tessaro/common/errors.h"

#include <algorithm>
#include <exception>

namespace tessaro::host {

bool CollectionOutbox::add(const CollectionSubmission& submission) {
  std::lock_guard lock(mutex_);
  Key key{submission.source_system(), submission.source_job_id(), submission.data_environment()};
  // The key is inserted first. A repeated job returns false and leaves the first entry, with its
  // state, unchanged.
  if (!keys_.insert(std::move(key)).second) return false;
  entries_.push_back(OutboxEntry{submission, OutboxState::pending, {}});
  return true;
}

bool CollectionOutbox::contains(const ContainsOptions& key) const {
  std::lock_guard lock(mutex_);
  return keys_.contains(Key{key.source_system, key.source_job_id, key.data_environment});
}

std::size_t CollectionOutbox::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<OutboxEntry> CollectionOutbox::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate over it without holding the lock while other threads
  // add or mark entries.
  return entries_;
}

bool CollectionOutbox::mark(const CollectionSubmission& submission, OutboxState state, std::string error) {
  std::lock_guard lock(mutex_);
  // Matches on the same three fields as the key. Keys are unique, so at most one entry can match.
  for (auto& entry : entries_) {
    const auto& s = entry.submission;
    if (s.source_system() == submission.source_system() && s.source_job_id() == submission.source_job_id() &&
        s.data_environment() == submission.data_environment()) {
      entry.state = state;
      entry.error = std::move(error);
      return true;
    }
  }
  return false;
}

CollectionStorageRuntime::CollectionStorageRuntime(CollectionStorageSettings settings)
    : settings_(std::move(settings)) {}

// Callers get their own reference, so an outbox they hold stays usable after stop drops the
// runtime's.
std::shared_ptr<CollectionOutbox> CollectionStorageRuntime::outbox() const {
  std::lock_guard lock(mutex_);
  return outbox_;
}

void CollectionStorageRuntime::start() {
  std::lock_guard lock(mutex_);
  // Calling start again keeps the existing outbox and its entries. While storage is disabled the
  // outbox is never created.
  if (settings_.enabled && !outbox_) outbox_ = std::make_shared<CollectionOutbox>();
}

void CollectionStorageRuntime::stop() {
  std::lock_guard lock(mutex_);
  // Entries in the dropped outbox are gone for the runtime. The next start begins with an empty
  // outbox.
  outbox_.reset();
}

bool CollectionStorageRuntime::submit(const CollectionSubmission& submission) {
  // The hook runs before the enabled check, so it can fail a submission even while storage is
  // disabled.
  run_fault_hook("submit", submission.source_job_id());
  if (!settings_.enabled) return false;
  const auto box = outbox();
  if (!box) throw RuntimeError("共享数据沉淀 Outbox 尚未启动");
  // The outbox takes its own lock, and the runtime's lock is not held here.
  return box->add(submission);
}

void CollectionStorageRuntime::throw_missing_adapter() {
  throw ValueError("a collection source needs both a parser and a reconciler");
}

void CollectionStorageRuntime::add_source(RegisteredSource source, const std::string& reconciler_name) {
  run_fault_hook("register_source", source.name);
  // Checked before any lock or record is taken, so a refused pair does not appear in source_calls.
  if (source.name.empty() || source.name != reconciler_name) {
    throw ValueError("parser and reconciler name different sources: '" + source.name + "', '" +
                     reconciler_name + "'");
  }
  std::lock_guard lock(mutex_);
  source_calls_.push_back("register_source:" + source.name);
  // Replacing a source removes the old entry and appends the new one, so the name moves to the end
  // of source_names.
  std::erase_if(sources_, [&](const RegisteredSource& s) { return s.name == source.name; });
  sources_.push_back(std::move(source));
}

void CollectionStorageRuntime::unregister_source(std::string_view name) {
  run_fault_hook("unregister_source", name);
  std::lock_guard lock(mutex_);
  // Recorded even when no source of that name exists.
  source_calls_.push_back("unregister_source:" + std::string(name));
  std::erase_if(sources_, [&](const RegisteredSource& s) { return s.name == name; });
}

std::vector<std::string> CollectionStorageRuntime::source_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& s : sources_) names.push_back(s.name);
  return names;
}

std::optional<RegisteredSource> CollectionStorageRuntime::source(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : sources_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> CollectionStorageRuntime::source_calls() const {
  std::lock_guard lock(mutex_);
  return source_calls_;
}

std::size_t CollectionStorageRuntime::process_pending(
    const std::function<void(const ParsedCollection&)>& store) {
  const auto box = outbox();
  if (!box) return 0;
  std::size_t stored = 0;
  // Iterates over a snapshot, so submissions added during the pass wait for the next one.
  for (const auto& entry : box->entries()) {
    if (entry.state != OutboxState::pending) continue;
    const auto registered = source(entry.submission.source_system());
    // An entry whose source is not registered stays pending and is tried again on a later pass.
    if (!registered) continue;
    try {
      store(registered->parse(entry.submission));
      box->mark(entry.submission, OutboxState::stored);
      ++stored;
    } catch (const std::exception& error) {
      box->mark(entry.submission, OutboxState::failed, error.what());
    }
  }
  return stored;
}

void CollectionStorageRuntime::set_fault_hook(
    std::function<void(std::string_view operation, std::string_view argument)> hook) {
  std::lock_guard lock(mutex_);
  fault_hook_ = std::move(hook);
}

// The hook is copied under the lock and called after it is released. A hook that calls back into
// the runtime therefore does not block on the mutex it would otherwise still hold.
void CollectionStorageRuntime::run_fault_hook(std::string_view operation, std::string_view argument) const {
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = fault_hook_;
  }
  if (hook) hook(operation, argument);
}

}  // namespace tessaro::host
