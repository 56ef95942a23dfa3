#pragma once
// Counting fakes for the plan builder's tests: an adapter that logs every read and can be
// made to fail one, and small metadata payloads.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::askbrief::testing {

// Every read goes into a log shared by all adapters made from one `Log`, so a test sees the
// order of reads across the caller's adapter and the rebuilt one.
using Log = std::shared_ptr<std::vector<std::string>>;

inline Log new_log() { return std::make_shared<std::vector<std::string>>(); }

class CountingAdapter final : public host::MetadataAdapter {
 public:
  CountingAdapter(Json payload, Log log, std::string name = "adapter")
      : inner_(std::move(payload)), log_(std::move(log)), name_(std::move(name)) {}

  const Json& datasets_rows() const override { return record("datasets_rows"), inner_.datasets_rows(); }
  const Json& fields_rows() const override { return record("fields_rows"), inner_.fields_rows(); }
  const Json& select_columns_rows() const override {
    return record("select_columns_rows"), inner_.select_columns_rows();
  }
  const Json& fingerprint() const override { return record("fingerprint"), inner_.fingerprint(); }

  // The read named `operation` raises RuntimeError("adapter_failed:<operation>").
  void fail_on(std::string operation) { fail_on_ = std::move(operation); }

 private:
  void record(const std::string& operation) const {
    log_->push_back(name_ + "." + operation);
    if (operation == fail_on_) throw RuntimeError("adapter_failed:" + operation);
  }

  host::PayloadMetadataAdapter inner_;
  Log log_;
  std::string name_;
  std::string fail_on_;
};

// The number of entries of `log` equal to `entry`.
inline int count_of(const Log& log, const std::string& entry) {
  int n = 0;
  for (const std::string& e : *log) n += e == entry ? 1 : 0;
  return n;
}

// A payload of one ordinary dataset "ds_demo" with one dimension field, or less.
inline Json demo_payload(bool with_datasets = true, bool with_fields = true) {
  Json payload = Json::object();
  payload["datasets"] = Json::array();
  payload["fields"] = Json::array();
  if (with_datasets) {
    payload["datasets"].push_back({{"dataset_alias", "ds_demo"},
                                   {"dataset_name", "demo_set"},
                                   {"description", "演示数据集"},
                                   {"table_id", 1},
                                   {"dataset_category", "normal"}});
  }
  if (with_fields) {
    payload["fields"].push_back({{"dataset_alias", "ds_demo"},
                                 {"dataset_name", "demo_set"},
                                 {"field_name", "stat_date"},
                                 {"verbose_name", "日期"},
                                 {"field_type", "dimension"}});
  }
  payload["fingerprint"] = "demo:v1";
  return payload;
}

}  // namespace tessaro::askbrief::testing
