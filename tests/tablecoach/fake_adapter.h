/*
 * Wraps a PayloadMetadataAdapter so tests can see which of its four reads ran and in what order.
 * Each override logs its own name and only then delegates. A read named with fail_on therefore
 * throws a RuntimeError carrying that name, yet still shows up in calls().
 */
#pragma once
// A metadata adapter over a payload that records which operations were called, in order,
// and can be told to fail one of them.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tests/support/errors.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessaro::tests {

class RecordingAdapter final : public host::MetadataAdapter {
 public:
  explicit RecordingAdapter(Json payload) : inner_(std::move(payload)) {}

  const Json& datasets_rows() const override {
    record("datasets_rows");
    return inner_.datasets_rows();
  }
  const Json& fields_rows() const override {
    record("fields_rows");
    return inner_.fields_rows();
  }
  const Json& select_columns_rows() const override {
    record("select_columns_rows");
    return inner_.select_columns_rows();
  }
  const Json& fingerprint() const override {
    record("fingerprint");
    return inner_.fingerprint();
  }

  std::vector<std::string> calls() const { return calls_; }
  void fail_on(std::string operation) { fail_on_ = std::move(operation); }

 private:
  void record(const std::string& operation) const {
    calls_.push_back(operation);
    if (operation == fail_on_) throw RuntimeError("adapter_failed:" + operation);
  }

  host::PayloadMetadataAdapter inner_;
  // Mutable because every logging override is const. calls() hands back a copy, so a list a test
  // takes stays fixed while later reads keep appending.
  mutable std::vector<std::string> calls_;
  std::string fail_on_;
};

}  // namespace tessaro::tests
