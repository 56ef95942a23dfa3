#pragma once
// A connection that passes every call to a real one and records it, and can make the n-th
// batch execution of a statement fail: what the tests observe of the repository's calls.

#include "tessaro/shared/collection_storage/rowvault/rowvault.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::testing {

struct CallLog {
  std::vector<std::string> calls;               // "cursor", "commit", "rollback", "close", "cursor.close"
  std::vector<std::size_t> record_batch_sizes;  // rows of each batch insert into collection_records
  int fail_record_batch = 0;                    // 1-based batch insert that raises; 0 for none
  std::function<void(std::string_view statement)> before_execute;
};

class RecordingCursor final : public rowvault::Cursor {
 public:
  RecordingCursor(std::unique_ptr<rowvault::Cursor> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void execute(std::string_view statement, const rowvault::Params& params) override {
    if (log_->before_execute) log_->before_execute(statement);
    inner_->execute(statement, params);
  }
  void executemany(std::string_view statement, std::span<const rowvault::Params> rows) override {
    if (statement.find("INTO collection_records") != std::string_view::npos) {
      log_->record_batch_sizes.push_back(rows.size());
      if (static_cast<int>(log_->record_batch_sizes.size()) == log_->fail_record_batch) {
        throw std::runtime_error("injected failure in record batch");
      }
    }
    inner_->executemany(statement, rows);
  }
  std::optional<rowvault::FetchedRow> fetchone() override { return inner_->fetchone(); }
  [[nodiscard]] std::optional<std::int64_t> lastrowid() const override { return inner_->lastrowid(); }
  void close() override {
    log_->calls.push_back("cursor.close");
    inner_->close();
  }

 private:
  std::unique_ptr<rowvault::Cursor> inner_;
  std::shared_ptr<CallLog> log_;
};

class RecordingConnection : public rowvault::Connection {
 public:
  RecordingConnection(std::unique_ptr<rowvault::Connection> inner, std::shared_ptr<CallLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::unique_ptr<rowvault::Cursor> cursor() override {
    log_->calls.push_back("cursor");
    return std::make_unique<RecordingCursor>(inner_->cursor(), log_);
  }
  void commit() override {
    log_->calls.push_back("commit");
    inner_->commit();
  }
  void rollback() override {
    log_->calls.push_back("rollback");
    inner_->rollback();
  }
  void close() override {
    log_->calls.push_back("close");
    inner_->close();
  }

 private:
  std::unique_ptr<rowvault::Connection> inner_;
  std::shared_ptr<CallLog> log_;
};

}  // namespace tessaro::testing
