#pragma once
// Stands in for the host's tessaro.shared.collection_storage.parser_utils (reading a job's
// result files and turning them into the artifacts and datasets of a collection document).

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/shared/collection_storage/models.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::host {

// A job's result files cannot be read or break the result contract.
class CollectionParseError : public ValueError {
 public:
  using ValueError::ValueError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "CollectionParseError"; }
};

// A job's result, read from its directory.
struct ResultFiles {
  std::filesystem::path job_dir;      // absolute, symbolic links resolved
  std::filesystem::path result_path;  // job_dir / "result.json"
  Json result;                        // the decoded "result.json", an object
  Json export_;                       // its "export" record ({} when absent): "format", "path"
  // The export file: "path" of the export record, a name inside the job directory; the
  // result file itself when the record names none.
  std::filesystem::path export_path;
  Json params;  // its "params" record ({} when absent): the job's request parameters
};

struct LoadResultFilesOptions {
  std::string source_name;  // "Google Trends", for messages
};

// Reads the result of the submission's job: `result_path` is the job directory or the path
// of its "result.json", read as the host's JSON (bare NaN and Infinity included).
// CollectionParseError when the file is missing or unreadable, is not UTF-8 JSON with an
// object at the top, or when "export", "params" or the export path break
// the contract: the export path must name an existing file inside the job directory (no
// absolute path, no "..", no symbolic link leading out of it).
ResultFiles load_result_files(const CollectionSubmission& submission, const LoadResultFilesOptions& options);

struct StandardArtifactsOptions {
  std::string default_export_mime_type;
};

// The result file ("result", application/json) and, when it is another file, the export
// file ("export", the given MIME type), each with its size and SHA-256.
std::vector<CollectionArtifact> standard_artifacts(const ResultFiles& files,
                                                   const StandardArtifactsOptions& options);

struct JsonDatasetsOptions {
  std::string source_name;
  std::vector<std::string> business_key_fields;
};

// One dataset from {"sheet_name", "columns", "rows"}: code and sheet the sheet name, name
// "<source name> <sheet name>"; each column's key is the column name when it is made of
// ASCII letters, digits and "_", else a slug of it ("column_<n>" when nothing is left),
// made unique; each row becomes a record keyed by column key, its business key the values
// of the business-key columns it holds, joined by "|" ("row:<n>" when it holds none), its
// hash the SHA-256 of the record's canonical JSON. CollectionParseError for a source that
// is not of that form.
std::vector<CollectionDataset> json_datasets(const Json& source, const JsonDatasetsOptions& options);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessaro::host
