/*
 * Turns a finished job's result directory into the artifacts and datasets of a collection
 * document. load_result_files resolves the job directory, decodes result.json and keeps the export
 * path inside that directory. standard_artifacts hashes the files that load_result_files found.
 * json_datasets turns one sheet record into keyed, hashed rows. Bad or unreadable input raises
 * CollectionParseError; a SHA-256 engine that cannot start or fails raises RuntimeError.
 */
#include "tessaro/shared/collection_storage/parser_utils.h"

#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace tessaro::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RESULT_FILE = "result.json";

// Two lower-case digits per byte, high nibble first: 0xAB becomes "ab".
std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Owns one OpenSSL digest context, freed by EVP_MD_CTX_free when the object dies. update may be
// called any number of times; hex_digest finishes the message.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw RuntimeError("SHA-256 unavailable");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw RuntimeError("SHA-256 failed");
  }
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw RuntimeError("SHA-256 failed");
    return hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string display(const fs::path& path) {
  const std::string& text = path.native();
  // A path that is not UTF-8 is replaced by fixed text, so every error message stays UTF-8.
  return is_valid_utf8(text) ? text : std::string("(路径不是 UTF-8)");
}

// True when `path` is `dir` or lies below it; both absolute and free of "." and "..".
bool is_inside(const fs::path& path, const fs::path& dir) {
  // Compares whole components, not string prefixes. With dir /jobs/7, the path /jobs/70/x fails at
  // "70" against "7", and /jobs/7/x passes.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string read_file(const fs::path& path, std::string_view source_name) {
  std::error_code ec;
  // Anything other than a regular file, a directory for example, is reported as missing.
  if (!fs::is_regular_file(path, ec)) {
    throw CollectionParseError(std::string(source_name) + " 结果文件不存在：" + display(path));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading to the end sets both failbit and eofbit, which is success. A stream that never opened
  // has failbit without eofbit and is refused.
  if (!in && !in.eof())
    throw CollectionParseError(std::string(source_name) + " 结果文件无法读取：" + display(path));
  return bytes;
}

// The file's size and SHA-256, read in blocks.
std::pair<std::int64_t, std::string> digest_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CollectionParseError("结果文件无法读取：" + display(path));
  Sha256 sha;
  std::int64_t size = 0;
  // 64 KiB per read, so the file is never held in memory whole.
  char block[1 << 16];
  while (in) {
    in.read(block, sizeof block);
    const auto got = in.gcount();
    // The last, short read sets failbit but still returns bytes, so those bytes are hashed before
    // the loop ends on the next pass.
    if (got <= 0) break;
    sha.update(std::string_view(block, static_cast<std::size_t>(got)));
    size += got;
  }
  // Only badbit marks a real read error; eof and failbit are the normal end.
  if (in.bad()) throw CollectionParseError("结果文件无法读取：" + display(path));
  return {size, sha.hex_digest()};
}

// Resolves the export's "path" member to a regular file inside job_dir. job_dir must already be
// canonical for the comparison to hold.
fs::path confined_export_path(const fs::path& job_dir, const Json& name, std::string_view source_name) {
  const std::string prefix = std::string(source_name) + " 导出文件路径无效：";
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
    throw CollectionParseError(prefix + text_form(name));
  }
  const std::string& text = name.get_ref<const std::string&>();
  // The name is not echoed when it cannot be shown as UTF-8 text.
  if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) throw CollectionParseError(prefix + "?");
  const fs::path relative(text);
  if (relative.is_absolute()) throw CollectionParseError(prefix + text);
  // ".." is refused by name before the file system is touched. Symbolic links are handled by
  // canonical below.
  for (const auto& part : relative) {
    if (part == "..") throw CollectionParseError(prefix + text);
  }
  std::error_code ec;
  // canonical follows every symbolic link and fails when the target does not exist. That failure
  // is reported as a missing export.
  const fs::path resolved = fs::canonical(job_dir / relative, ec);
  if (ec) throw CollectionParseError(std::string(source_name) + " 导出文件不存在：" + text);
  // A link pointing outside job_dir, or a name that resolves to job_dir itself (such as "."), is
  // refused as an invalid path.
  if (!is_inside(resolved, job_dir) || resolved == job_dir) throw CollectionParseError(prefix + text);
  if (!fs::is_regular_file(resolved, ec))
    throw CollectionParseError(std::string(source_name) + " 导出文件不存在：" + text);
  return resolved;
}

// Keeps a name made only of letters, digits and "_" exactly as it is, case included. Otherwise it
// builds a slug: ASCII letters and digits are lowered, and every run of other bytes becomes one
// "_".
std::string column_key(const std::string& name, std::size_t position) {
  bool plain = !name.empty();
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  }
  if (plain) return name;
  std::string key;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Non-ASCII bytes never count as letters here, so "销量" leaves an empty key. At position 3 it
    // becomes "column_3".
    if (u < 0x80 && std::isalnum(u)) {
      key += static_cast<char>(std::tolower(u));
    } else if (!key.empty() && key.back() != '_') {
      key += '_';
    }
  }
  while (!key.empty() && key.back() == '_') key.pop_back();
  return key.empty() ? "column_" + std::to_string(position) : key;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

ResultFiles load_result_files(const CollectionSubmission& submission, const LoadResultFilesOptions& options) {
  const std::string& source = options.source_name;
  std::error_code ec;
  // A relative result_path is taken against the current working directory.
  fs::path given = fs::absolute(fs::path(submission.result_path()), ec);
  if (ec) throw CollectionParseError(source + " 结果文件不存在：" + submission.result_path());
  fs::path job_dir = given;
  // A path that is not a directory must be named result.json. Its parent is taken as the job
  // directory whether or not the file exists; read_file checks that later.
  if (!fs::is_directory(given, ec)) {
    if (given.filename() != RESULT_FILE)
      throw CollectionParseError(source + " 结果文件不存在：" + display(given));
    job_dir = given.parent_path();
  }
  // The canonical job directory is what confined_export_path compares export paths against.
  job_dir = fs::canonical(job_dir, ec);
  if (ec) throw CollectionParseError(source + " 结果文件不存在：" + display(given));

  ResultFiles files;
  files.job_dir = job_dir;
  files.result_path = job_dir / RESULT_FILE;
  const std::string bytes = read_file(files.result_path, source);
  try {
    // The back-fill reads result files with the same function, so both refuse the same ones.
    files.result = decode_json_file(bytes);
  } catch (const ValueError& e) {
    // Only decode_json_file's "invalid_utf8" text gets the not-UTF-8 message; any other ValueError
    // is reported as bad JSON with its text.
    if (std::string_view(e.what()) == "invalid_utf8")
      throw CollectionParseError(source + " result.json 不是 UTF-8 文本");
    throw CollectionParseError(source + " result.json 不是有效的 JSON：" + e.what());
  }
  if (!files.result.is_object()) throw CollectionParseError(source + " result.json 顶层必须是对象");

  files.export_ = member_or_null(files.result, "export");
  // A null or absent "export" is treated as an empty record. It then names no path, so export_path
  // falls back to the result file.
  if (files.export_.is_null()) files.export_ = Json::object();
  if (!files.export_.is_object()) throw CollectionParseError(source + " result.json export 必须是对象");
  const Json* export_name = find_member(files.export_, "path");
  // A null "path" counts as absent. The result file then stands in as the export, and
  // standard_artifacts reports only one file.
  files.export_path = export_name && !export_name->is_null()
                          ? confined_export_path(job_dir, *export_name, source)
                          : files.result_path;

  files.params = member_or_null(files.result, "params");
  if (files.params.is_null()) files.params = Json::object();
  if (!files.params.is_object()) throw CollectionParseError(source + " result.json params 必须是对象");
  return files;
}

std::vector<CollectionArtifact> standard_artifacts(const ResultFiles& files,
                                                   const StandardArtifactsOptions& options) {
  std::vector<CollectionArtifact> artifacts;
  // Each added file is read and hashed in full when it is added.
  auto add = [&](std::string type, const fs::path& path, std::string mime_type) {
    auto [size, sha] = digest_file(path);
    artifacts.push_back(CollectionArtifact{.artifact_type = std::move(type),
                                           .filename = path.filename().string(),
                                           .path = path,
                                           .mime_type = std::move(mime_type),
                                           .size_bytes = size,
                                           .sha256 = std::move(sha)});
  };
  add("result", files.result_path, "application/json");
  // The export artifact is added only when its path differs from the result path, so a job without
  // an export yields one artifact.
  if (files.export_path != files.result_path)
    add("export", files.export_path, options.default_export_mime_type);
  return artifacts;
}

std::vector<CollectionDataset> json_datasets(const Json& source, const JsonDatasetsOptions& options) {
  const Json* sheet = find_member(source, "sheet_name");
  const Json* columns = find_member(source, "columns");
  const Json* rows = find_member(source, "rows");
  // Extra members of the source are ignored; only these three are read.
  if (!sheet || !sheet->is_string() || !columns || !columns->is_array() || !rows || !rows->is_array()) {
    throw CollectionParseError(options.source_name + " 数据集必须包含 sheet_name、columns 和 rows");
  }
  const std::string& sheet_name = sheet->get_ref<const std::string&>();
  CollectionDataset dataset{.dataset_code = sheet_name,
                            .dataset_name = options.source_name + " " + sheet_name,
                            .source_sheet = sheet_name};
  std::unordered_set<std::string> keys;
  // Per slug, the next number to try for a column whose slug is taken: numbers tried before
  // are still taken, so many columns of one slug cost no more than as many distinct ones.
  std::unordered_map<std::string, std::size_t> next_number;
  std::vector<std::size_t> business_columns;
  // Keys are made unique in column order. For columns "a b", "a-b" and "a_b", all three slug to
  // "a_b". The first keeps "a_b", the second gets "a_b_2", and the third resumes at 3 and gets
  // "a_b_3".
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const Json& name = (*columns)[i];
    if (!name.is_string()) throw CollectionParseError(options.source_name + " 列名必须是文本");
    const std::string& text = name.get_ref<const std::string&>();
    const std::string slug = column_key(text, i + 1);
    std::string key = slug;
    if (keys.contains(key)) {
      std::size_t& n = next_number.try_emplace(slug, 2).first->second;
      do {
        key = slug + "_" + std::to_string(n++);
      } while (keys.contains(key));
    }
    keys.insert(key);
    dataset.columns.emplace_back(text, key);
  }
  // Business-key columns follow the order of business_key_fields. A name matching several columns
  // adds each of them, and a name matching none adds nothing.
  for (const auto& field : options.business_key_fields) {
    for (std::size_t i = 0; i < dataset.columns.size(); ++i) {
      if (dataset.columns[i].first == field) business_columns.push_back(i);
    }
  }
  dataset.records.reserve(rows->size());
  std::int64_t number = 0;
  for (const auto& row : *rows) {
    ++number;
    // Rows are counted from 1 before the check, so the message names the failing row's 1-based
    // position.
    if (!row.is_array() || row.size() != dataset.columns.size()) {
      throw CollectionParseError(options.source_name + " 第 " + std::to_string(number) + " 行与列数不符");
    }
    CollectionRecord record{.row_number = number};
    // The column keys are unique, so each member is appended as it is: the record's own
    // insertion would first search its members for the key, once per column.
    auto& members = record.payload.get_ref<Json::object_t&>();
    members.reserve(dataset.columns.size());
    for (std::size_t i = 0; i < dataset.columns.size(); ++i)
      members.emplace_back(dataset.columns[i].second, row[i]);
    std::string business_key;
    for (const std::size_t i : business_columns) {
      // Null values are left out of the key. With fields ["asin", "date"], a row with asin "B0"
      // and a null date gets business key "B0".
      if (row[i].is_null()) continue;
      if (!business_key.empty()) business_key += '|';
      business_key += text_form(row[i]);
    }
    // A row whose business-key values are all null, or a dataset with no business-key fields,
    // falls back to its position, as in "row:4".
    record.business_key = business_key.empty() ? "row:" + std::to_string(number) : business_key;
    // The hash is taken over the JsonForm::sorted_compact text, not the payload's insertion order.
    record.record_hash = sha256_hex(write_json(record.payload, JsonForm::sorted_compact));
    dataset.records.push_back(std::move(record));
  }
  // Not a braced list, whose elements would be copied: the records are moved.
  std::vector<CollectionDataset> datasets;
  datasets.push_back(std::move(dataset));
  return datasets;
}

}  // namespace tessaro::host
