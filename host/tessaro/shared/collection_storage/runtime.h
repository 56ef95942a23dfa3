#pragma once
// Stands in for the host's tessaro.shared.collection_storage.runtime (the storage runtime,
// its outbox and the registered collection sources), kept in memory.

#include "tessaro/shared/collection_storage/models.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tessaro::host {

struct CollectionStorageSettings {
  bool enabled = true;
  // Null when the host configured none.
  std::optional<DataEnvironment> data_environment = std::nullopt;
};

// Named arguments of `CollectionOutbox::contains`.
struct ContainsOptions {
  std::string source_system;
  std::string source_job_id;
  DataEnvironment data_environment;
};

enum class OutboxState { pending, stored, failed };

struct OutboxEntry {
  CollectionSubmission submission;
  OutboxState state = OutboxState::pending;
  std::string error;  // what the last failed attempt raised
};

// The submissions waiting for the storage worker, unique over (source system, source job
// id, data environment): a repeated submission of a job is absorbed. Safe to share between
// threads.
class CollectionOutbox {
 public:
  CollectionOutbox() = default;
  virtual ~CollectionOutbox() = default;
  CollectionOutbox(const CollectionOutbox&) = delete;
  CollectionOutbox& operator=(const CollectionOutbox&) = delete;

  // Adds the submission; false when the outbox already holds its job.
  virtual bool add(const CollectionSubmission& submission);
  virtual bool contains(const ContainsOptions& key) const;

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::vector<OutboxEntry> entries() const;
  // Sets the state of the entry of `submission`'s job; false when there is none.
  bool mark(const CollectionSubmission& submission, OutboxState state, std::string error = {});

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mutex_;
  std::vector<OutboxEntry> entries_;
  std::set<Key> keys_;
};

// Named arguments of a source's back-fill pass.
struct ReconcileRequest {
  std::string cutover_at;
  std::int64_t cursor = 0;
  std::int64_t limit = 100;
};

// A source as the runtime holds it: its name, its two adapters as registered (each a
// std::shared_ptr of the adapter's own type) and the calls the storage worker makes.
struct RegisteredSource {
  std::string name;
  std::any parser;
  std::any reconciler;
  std::function<ParsedCollection(const CollectionSubmission&)> parse;
  std::function<ReconciliationBatch(const ReconcileRequest&)> reconcile;
};

// The storage runtime the MCP host shares: its settings, the outbox once started, the
// submission entry and the registry of collection sources. Safe to share between threads.
class CollectionStorageRuntime {
 public:
  explicit CollectionStorageRuntime(CollectionStorageSettings settings = {});
  virtual ~CollectionStorageRuntime() = default;
  CollectionStorageRuntime(const CollectionStorageRuntime&) = delete;
  CollectionStorageRuntime& operator=(const CollectionStorageRuntime&) = delete;

  [[nodiscard]] const CollectionStorageSettings& settings() const noexcept { return settings_; }
  // Null until `start` (and always null while storage is disabled).
  [[nodiscard]] std::shared_ptr<CollectionOutbox> outbox() const;

  // Opens the outbox when storage is enabled; a second call keeps the open one.
  void start();
  // Drops the outbox; submissions are refused again until the next start.
  void stop();

  // Hands the submission to the outbox. True when the outbox took it as a new job, false
  // when it already held the job or storage is disabled. RuntimeError
  // "共享数据沉淀 Outbox 尚未启动" while storage is enabled and not started.
  virtual bool submit(const CollectionSubmission& submission);

  // Registers a collection source from its parser and back-fill reconciler, both with a
  // `source_system` naming the source ("keepa") and agreeing on it (ValueError otherwise);
  // the parser offers `parse(submission)`, the reconciler `reconcile({.cutover_at, .cursor,
  // .limit})`. A source registered again under the same name replaces the earlier one.
  template <class Parser, class Reconciler>
  void register_source(std::shared_ptr<Parser> parser, std::shared_ptr<Reconciler> reconciler) {
    if (!parser || !reconciler) throw_missing_adapter();
    RegisteredSource source;
    source.name = std::string(parser->source_system);
    const std::string reconciler_name(reconciler->source_system);
    source.parse = [parser](const CollectionSubmission& submission) { return parser->parse(submission); };
    source.reconcile = [reconciler](const ReconcileRequest& request) {
      return reconciler->reconcile(
          {.cutover_at = request.cutover_at, .cursor = request.cursor, .limit = request.limit});
    };
    source.parser = std::move(parser);
    source.reconciler = std::move(reconciler);
    add_source(std::move(source), reconciler_name);
  }
  // Removes the source of that name; nothing happens when none is registered.
  void unregister_source(std::string_view name);

  [[nodiscard]] std::vector<std::string> source_names() const;
  [[nodiscard]] std::optional<RegisteredSource> source(std::string_view name) const;
  // Every register_source and unregister_source call that reached the registry, in order,
  // as "register_source:<name>" and "unregister_source:<name>".
  [[nodiscard]] std::vector<std::string> source_calls() const;

  // One pass of the storage worker: every pending outbox entry whose source is registered
  // is parsed by that source and handed to `store`; entries that pass are marked stored,
  // entries whose parse or store raises are marked failed with the error's text. Returns
  // the number stored.
  std::size_t process_pending(const std::function<void(const ParsedCollection&)>& store);

  // Tests only: called first in submit, register_source and unregister_source with the
  // operation's name and its job id or source name; what it raises fails that call.
  void set_fault_hook(std::function<void(std::string_view operation, std::string_view argument)> hook);

 private:
  [[noreturn]] static void throw_missing_adapter();
  void add_source(RegisteredSource source, const std::string& reconciler_name);
  void run_fault_hook(std::string_view operation, std::string_view argument) const;

  const CollectionStorageSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<CollectionOutbox> outbox_;
  std::vector<RegisteredSource> sources_;
  std::vector<std::string> source_calls_;
  std::function<void(std::string_view, std::string_view)> fault_hook_;
};

}  // namespace tessaro::host
