// The JSON readers and the four writer forms: whatever is read writes back to a text that
// reads back equal, the size counter agrees with the compact text, nothing holding a NUL byte
// is read, and only the project's errors come out.

#include "fuzz_support.h"
#include "tessaro/common/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using tessaro::Json;
using tessaro::JsonForm;

namespace {

// The reader of stored texts, which also takes bare NaN and Infinity: what it reads is as
// shallow as what the strict reader takes, the stored form writes it, reads back to the same
// text, and the canonical form refuses it only with the project's error.
void check_non_finite_reader(std::string_view text) {
  Json value;
  if (!tessaro::fuzz::completes([&] { value = tessaro::parse_json_allowing_non_finite(text); })) return;
  // No JSON text holds a raw NUL byte: one that is read stopped short of the end.
  tessaro::fuzz::check(text.find('\0') == std::string_view::npos, "read a text holding a NUL byte");
  tessaro::fuzz::check(tessaro::json_nesting_depth(value) <= tessaro::MAX_JSON_DEPTH,
                       "parsed past the depth bound");
  std::string stored;
  if (!tessaro::fuzz::completes([&] { stored = tessaro::write_json(value, JsonForm::spaced); })) {
    tessaro::fuzz::fail("a value read with non-finite words could not be written");
  }
  Json again;
  if (!tessaro::fuzz::completes([&] { again = tessaro::parse_json_allowing_non_finite(stored); })) {
    tessaro::fuzz::fail("a stored text with non-finite words could not be read back");
  }
  // NaN is unequal to itself, so the texts are compared rather than the values.
  tessaro::fuzz::check(tessaro::write_json(again, JsonForm::spaced) == stored,
                       "stored text read back differs");
  tessaro::fuzz::completes([&] { (void)tessaro::write_json(value, JsonForm::sorted_compact); });
}

// The file decoder reads what the host's reader reads, and nothing that starts with a
// byte-order mark.
void check_file_decoder(std::string_view text) {
  Json value;
  if (!tessaro::fuzz::completes([&] { value = tessaro::decode_json_file(text); })) return;
  tessaro::fuzz::check(!text.starts_with("\xEF\xBB\xBF"),
                       "decoded a file that starts with a byte-order mark");
  Json again;
  tessaro::fuzz::check(
      tessaro::fuzz::completes([&] { again = tessaro::parse_json_allowing_non_finite(text); }),
      "decoded a file the host's reader refuses");
  tessaro::fuzz::check(
      tessaro::write_json(again, JsonForm::spaced) == tessaro::write_json(value, JsonForm::spaced),
      "decoded file differs from what the host's reader reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_non_finite_reader(text);
  check_file_decoder(text);
  Json value;
  if (!tessaro::fuzz::completes([&] { value = tessaro::parse_json(text); })) return 0;
  tessaro::fuzz::check(text.find('\0') == std::string_view::npos, "read a text holding a NUL byte");
  tessaro::fuzz::check(tessaro::json_nesting_depth(value) <= tessaro::MAX_JSON_DEPTH,
                       "parsed past the depth bound");

  for (const JsonForm form :
       {JsonForm::compact, JsonForm::spaced, JsonForm::indented, JsonForm::sorted_compact}) {
    std::string written;
    // A parsed value holds valid UTF-8 and finite numbers only, so every form must write it.
    if (!tessaro::fuzz::completes([&] { written = tessaro::write_json(value, form); })) {
      tessaro::fuzz::fail("a parsed value could not be written");
    }
    Json again;
    if (!tessaro::fuzz::completes([&] { again = tessaro::parse_json(written); })) {
      tessaro::fuzz::fail("a written text could not be read back");
    }
    if (form == JsonForm::sorted_compact) {
      tessaro::fuzz::check(tessaro::write_json(again, form) == written, "canonical text not stable");
    } else {
      tessaro::fuzz::check(again == value, "text read back differs");
    }
    if (form == JsonForm::compact) {
      tessaro::fuzz::check(tessaro::compact_json_size(value) == written.size(), "size counter disagrees");
    }
  }
  return 0;
}
