#pragma once
// Stands in for the host's metadata adapter (tessaro.query.services.planner.metadata_adapter).
//
// The adapter hands out the current account's authorised metadata: dataset rows, field rows,
// select-column rows and an opaque fingerprint of the snapshot. An adapter is one fixed
// snapshot: its rows never change while it lives. Planning only reads it, for the length of
// one planning call, and keeps nothing of it once the call returns.

#include "tessaro/common/json.h"

#include <memory>
#include <string>

namespace tessaro::host {

class MetadataAdapter {
 public:
  MetadataAdapter() = default;
  MetadataAdapter(const MetadataAdapter&) = default;
  MetadataAdapter& operator=(const MetadataAdapter&) = default;
  virtual ~MetadataAdapter() = default;

  // Lists of row maps in a stable order, and any JSON value identifying the metadata version.
  // The references stay valid, and the values unchanged, for as long as the adapter lives,
  // whatever else is called on it in between: a caller may read the datasets, then the
  // fields, and still use the datasets (the field guidance and the card index do). Callers
  // share these values rather than copying them, and measure their depth before any copy or
  // comparison: a host may build them in memory nested as deep as it likes. Implementations
  // must allow these reads from several threads at once.
  [[nodiscard]] virtual const Json& datasets_rows() const = 0;
  [[nodiscard]] virtual const Json& fields_rows() const = 0;
  [[nodiscard]] virtual const Json& select_columns_rows() const = 0;
  [[nodiscard]] virtual const Json& fingerprint() const = 0;
};

// The adapter over one metadata payload, the shape the host's refresh returns:
// {"datasets": [...], "fields": [...], "select_columns": [...], "fingerprint": ...}.
// A missing or null list reads as an empty list and a missing fingerprint as null; any other
// value is handed out as it is, so that readers can refuse rows that are not lists of maps.
// The payload is held immutable (copies of the adapter share it), so every reference it hands
// out lives as long as the adapter, and any number of threads may read it at once.
class PayloadMetadataAdapter final : public MetadataAdapter {
 public:
  // A payload that is not a map raises TypeError("metadata_payload_must_be_object").
  explicit PayloadMetadataAdapter(Json payload);

  [[nodiscard]] const Json& datasets_rows() const override;
  [[nodiscard]] const Json& fields_rows() const override;
  [[nodiscard]] const Json& select_columns_rows() const override;
  [[nodiscard]] const Json& fingerprint() const override;

  [[nodiscard]] const Json& payload() const noexcept { return *payload_; }

 private:
  const Json& rows(const char* key) const;
  // Boxed so that the header needs only the JSON forward declarations.
  std::shared_ptr<const Json> payload_;
};

// Reads a payload file (UTF-8 JSON). A file that cannot be read raises
// OsError("metadata_payload_unreadable"); malformed JSON raises the ValueError of the reader.
Json read_metadata_payload(const std::string& path);

}  // namespace tessaro::host
