// The JSON reader and the four writer forms: whatever is read writes back to a text that
// reads back equal, the size counter agrees with the compact text, and only the project's
// errors come out.

#include "fuzz_support.h"
#include "tessaro/common/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using tessaro::Json;
using tessaro::JsonForm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  if (!tessaro::fuzz::completes([&] { value = tessaro::parse_json(text); })) return 0;
  tessaro::fuzz::check(tessaro::json_nesting_depth(value) <= tessaro::MAX_JSON_DEPTH, "parsed past the depth bound");

  for (const JsonForm form : {JsonForm::compact, JsonForm::spaced, JsonForm::indented, JsonForm::sorted_compact}) {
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
