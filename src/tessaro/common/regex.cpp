#define PCRE2_CODE_UNIT_WIDTH 32
#include "tessaro/common/regex.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

#include <pcre2.h>

namespace tessaro {

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // JIT compilation succeeded: unanchored matches call the JIT code directly, skipping the
  // interpreter's entry checks (anchoring at match time is the interpreter's alone).
  bool jit = false;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// One match-data block per thread, large enough for every pattern (groups are capped at
// compile time), so that matching allocates nothing.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(Match::max_groups, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  // A plain pointer needs no initialisation guard on each of the many calls; the holder
  // behind it frees the block when the thread ends.
  thread_local pcre2_match_data* data = nullptr;
  if (data) return data;
  thread_local ThreadMatchData holder;
  if (!holder.data) throw RuntimeError("regex_out_of_memory");
  data = holder.data;
  return data;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_code_points(std::u32string_view subject) noexcept {
  bool valid = true;
  // No early exit: the loop stays branch-free and vectorises, and invalid text is rare.
  for (const char32_t cp : subject) valid &= cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  return valid;
}

[[noreturn]] void match_failed(int rc) {
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw RuntimeError("regex_match_limit_exceeded");
  }
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, 256);
  std::u32string message(reinterpret_cast<const char32_t*>(buffer));
  throw RuntimeError("regex_match_failed: " + to_utf8(message));
}

}  // namespace

std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if ((next == 'u' || next == 'U')) {
        const std::size_t width = next == 'u' ? 4 : 8;
        bool ok = i + 2 + width <= pattern.size();
        for (std::size_t k = 0; ok && k < width; ++k) ok = is_hex(pattern[i + 2 + k]);
        if (!ok) throw ValueError("invalid_regex: bad \\" + std::string(1, next) + " escape");
        out += "\\x{";
        out += pattern.substr(i + 2, width);
        out += "}";
        i += 1 + width;
        continue;
      }
      if (next == 's') {
        if (in_class) {
          out += SPACE_CLASS_BODY;
        } else {
          out += "[";
          out += SPACE_CLASS_BODY;
          out += "]";
        }
        ++i;
        continue;
      }
      if (next == 'S') {
        if (in_class) throw ValueError("invalid_regex: \\S inside a class");
        out += "[^";
        out += SPACE_CLASS_BODY;
        out += "]";
        ++i;
        continue;
      }
      if (next == 'Z') {
        out += "\\z";
        ++i;
        continue;
      }
      out.push_back(c);
      out.push_back(next);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out.push_back('^');
        ++i;
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

std::string escape_regex(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char32_t cp : to_u32(literal)) {
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
        cp == U'_') {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x{";
      out.push_back(hex[(cp >> 4) & 0xF]);
      out.push_back(hex[cp & 0xF]);
      out += "}";
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

Regex::Regex(std::string_view pattern, unsigned flags) : code_(std::make_unique<Code>()), pattern_(pattern) {
  const std::u32string translated = to_u32(translate_pattern(pattern));
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & ignorecase) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                              &error, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, 256);
    throw ValueError("invalid_regex: " + to_utf8(reinterpret_cast<const char32_t*>(buffer)) + " in " +
                     std::string(pattern));
  }
  uint32_t captures = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > static_cast<uint32_t>(Match::max_groups)) {
    throw ValueError("invalid_regex: too many groups in " + std::string(pattern));
  }
  groups_ = static_cast<int>(captures);
  // Without JIT (no support, no executable memory) the interpreter serves, more slowly.
  code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
  code_->context = pcre2_match_context_create(nullptr);
  if (!code_->context) throw RuntimeError("regex_out_of_memory");
  pcre2_set_match_limit(code_->context, REGEX_MATCH_LIMIT);
  pcre2_set_depth_limit(code_->context, REGEX_MATCH_LIMIT);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Subject::Subject(std::u32string_view text) : text_(text) {
  if (!valid_code_points(text)) throw ValueError("invalid_utf8");
}

Subject Subject::substr(std::size_t pos, std::size_t count) const noexcept {
  if (pos > text_.size()) pos = text_.size();
  return Subject(text_.substr(pos, count), Checked{});
}

int Regex::run_raw(std::u32string_view subject, std::size_t pos, std::size_t length, unsigned options) const {
  pcre2_match_data* data = thread_match_data();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Every subject reaching here was checked (Subject), so PCRE2 need not check it again.
  const int rc = code_->jit && (options & (PCRE2_ANCHORED | PCRE2_ENDANCHORED)) == 0
                     ? pcre2_jit_match(code_->code, text, length, pos, options, data, code_->context)
                     : pcre2_match(code_->code, text, length, pos, options | PCRE2_NO_UTF_CHECK, data,
                                   code_->context);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) match_failed(rc);
  return rc;
}

std::optional<Match> Regex::run(std::u32string_view subject, std::size_t pos, std::size_t length,
                                unsigned options) const {
  if (pos > length) return std::nullopt;
  const int rc = run_raw(subject, pos, length, options);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  Match m;
  m.subject_ = subject.data();
  m.count_ = groups_ + 1;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(thread_match_data());
  for (int g = 0; g < m.count_; ++g) {
    const auto gi = static_cast<std::size_t>(g);
    if (g < rc && ovector[2 * gi] != PCRE2_UNSET) {
      m.spans_[gi] = {ovector[2 * gi], ovector[2 * gi + 1]};
    } else {
      m.spans_[gi] = {Match::npos, Match::npos};
    }
  }
  return m;
}

std::optional<Match> Regex::search(const Subject& subject, std::size_t pos, std::size_t endpos) const {
  const std::size_t length = endpos < subject.size() ? endpos : subject.size();
  return run(subject.view(), pos, length, 0);
}

std::optional<Match> Regex::match(const Subject& subject, std::size_t pos) const {
  return run(subject.view(), pos, subject.size(), PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(const Subject& subject, std::size_t pos) const {
  return run(subject.view(), pos, subject.size(), PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool Regex::contains(const Subject& subject, std::size_t pos) const {
  if (pos > subject.size()) return false;
  return run_raw(subject.view(), pos, subject.size(), 0) != PCRE2_ERROR_NOMATCH;
}

void Regex::scan(const Subject& subject, const std::function<bool(const Match&)>& visit) const {
  std::size_t pos = 0;
  unsigned options = 0;
  while (pos <= subject.size()) {
    // After an empty match the next one may start at the same place only when it is not
    // empty; PCRE2_NOTEMPTY_ATSTART says exactly that and then moves on by itself.
    std::optional<Match> m = run(subject.view(), pos, subject.size(), options);
    if (!m || !visit(*m)) return;
    pos = m->end();
    options = m->end() == m->start() ? PCRE2_NOTEMPTY_ATSTART : 0u;
  }
}

std::vector<Match> Regex::find_all(const Subject& subject) const {
  std::vector<Match> out;
  scan(subject, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::u32string Regex::replace(const Subject& subject, const std::function<std::u32string(const Match&)>& make,
                              std::size_t count) const {
  const std::u32string_view text = subject.view();
  std::u32string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t done = 0;
  scan(subject, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    out += make(m);
    copied = m.end();
    ++done;
    return count == 0 || done < count;
  });
  out.append(text.substr(copied));
  return out;
}

std::u32string Regex::replace(const Subject& subject, std::u32string_view literal, std::size_t count) const {
  const std::u32string_view text = subject.view();
  std::u32string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t done = 0;
  scan(subject, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    out.append(literal);
    copied = m.end();
    ++done;
    return count == 0 || done < count;
  });
  out.append(text.substr(copied));
  return out;
}

std::optional<Match> Regex::search(std::u32string_view subject, std::size_t pos, std::size_t endpos) const {
  return search(Subject(subject), pos, endpos);
}

std::optional<Match> Regex::match(std::u32string_view subject, std::size_t pos) const {
  return match(Subject(subject), pos);
}

std::optional<Match> Regex::fullmatch(std::u32string_view subject, std::size_t pos) const {
  return fullmatch(Subject(subject), pos);
}

void Regex::scan(std::u32string_view subject, const std::function<bool(const Match&)>& visit) const {
  scan(Subject(subject), visit);
}

std::vector<Match> Regex::find_all(std::u32string_view subject) const { return find_all(Subject(subject)); }

std::u32string Regex::replace(std::u32string_view subject,
                              const std::function<std::u32string(const Match&)>& make,
                              std::size_t count) const {
  return replace(Subject(subject), make, count);
}

std::u32string Regex::replace(std::u32string_view subject, std::u32string_view literal,
                              std::size_t count) const {
  return replace(Subject(subject), literal, count);
}

bool Regex::contains(std::string_view utf8) const {
  const std::u32string subject = to_u32(utf8);
  return contains(Subject(subject));
}

bool Match::has(int group) const noexcept {
  return group >= 0 && group < count_ && spans_[static_cast<std::size_t>(group)].first != npos;
}

std::u32string_view Match::view(int group) const noexcept {
  if (!has(group)) return {};
  const auto& span = spans_[static_cast<std::size_t>(group)];
  return std::u32string_view(subject_ + span.first, span.second - span.first);
}

std::string Match::str(int group) const { return to_utf8(view(group)); }

std::optional<std::string> Match::opt_str(int group) const {
  if (!has(group)) return std::nullopt;
  return str(group);
}

}  // namespace tessaro
