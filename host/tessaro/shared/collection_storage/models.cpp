/*
 * Checks a collection submission's fields when it is built, so a CollectionSubmission only exists
 * with fields that passed. The constructor checks the fields in declaration order and raises
 * ValueError for the first one that breaks its rule. validate_data_environment is also public and
 * throws its own message.
 */
#include "tessaro/shared/collection_storage/models.h"

#include "tessaro/common/datetime.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

namespace tessaro::host {
namespace {

[[noreturn]] void refuse(std::string_view field) {
  throw ValueError("invalid collection submission field: " + std::string(field));
}

bool is_lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Valid UTF-8 of 1 (or 0 when allowed) to `max_chars` code points without control characters.
void check_text(std::string_view field, std::string_view value, std::size_t max_chars, bool allow_empty) {
  // UTF-8 is checked first because to_u32 below decodes the value. The limit counts code points,
  // not bytes, so 191 characters may take up to 764 bytes.
  if (!is_valid_utf8(value)) refuse(field);
  if (value.empty() && !allow_empty) refuse(field);
  std::size_t count = 0;
  for (char32_t cp : to_u32(value)) {
    // Refuses C0 controls (below 0x20, tab and newline included), DEL (0x7F) and the C1 range 0x80
    // to 0x9F.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) refuse(field);
    ++count;
  }
  if (count > max_chars) refuse(field);
}

void check_source_system(std::string_view value) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (value.empty() || value.size() > 64 || !letter(value[0])) refuse("source_system");
  for (char c : value) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') refuse("source_system");
  }
}

void check_time(std::string_view field, const std::optional<std::string>& value) {
  if (!value) return;
  std::string text = *value;
  // Each "Z" becomes "+00:00" so a UTC suffix parses like an explicit zero offset. The search
  // resumes at the inserted text, which holds no "Z", so the loop ends. Only the parse is checked:
  // the stored field keeps the text as given.
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
    text.replace(at, 1, "+00:00");
  }
  try {
    (void)parse_iso_datetime(text).utc();
  } catch (const Error&) {
    refuse(field);
  }
}

}  // namespace

void validate_data_environment(std::string_view value) {
  if (value.empty() || value.size() > 32 || !(value[0] >= 'a' && value[0] <= 'z')) {
    // The value is echoed only when it is valid UTF-8, so the message itself stays UTF-8 text.
    throw ValueError("invalid data environment: '" + std::string(is_valid_utf8(value) ? value : "?") + "'");
  }
  for (char c : value) {
    if (!is_lower_alnum(c) && c != '_' && c != '-') {
      throw ValueError("invalid data environment: '" + std::string(is_valid_utf8(value) ? value : "?") + "'");
    }
  }
}

CollectionSubmission::CollectionSubmission(CollectionSubmissionFields fields) : f_(std::move(fields)) {
  check_source_system(f_.source_system);
  check_text("source_job_id", f_.source_job_id, 191, false);
  check_text("producer_service", f_.producer_service, 64, false);
  check_text("scenario", f_.scenario, 128, false);
  check_text("site", f_.site, 32, true);
  validate_data_environment(f_.data_environment);
  if (f_.ingestion_mode != "live" && f_.ingestion_mode != "backfill") refuse("ingestion_mode");
  // Only the form of the path is checked here; nothing on disk is looked at.
  if (f_.result_path.empty() || f_.result_path.find('\0') != std::string::npos ||
      !is_valid_utf8(f_.result_path)) {
    refuse("result_path");
  }
  check_time("started_at", f_.started_at);
  check_time("completed_at", f_.completed_at);
}

}  // namespace tessaro::host
