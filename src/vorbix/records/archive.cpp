// The archived record's text, both ways.
#include "vorbix/records/archive.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records {

std::string read_record_file(const std::filesystem::path& file) {
  return platform::fs::read_data(file, RECORD_MOST_BYTES);
}

std::filesystem::path archived_record_path(const std::filesystem::path& attestations_dir, const std::string& commit) {
  return attestations_dir / (commit + ".yaml");
}

// Names a hidden sibling of the archive folder. A path with a trailing slash has an empty
// filename(), so its parent is taken first: "x/attestations/" and "x/attestations" both give
// "x/.attestations.tmp".
std::filesystem::path archived_record_temps(const std::filesystem::path& attestations_dir) {
  const std::filesystem::path dir =
      attestations_dir.filename().empty() ? attestations_dir.parent_path() : attestations_dir;
  return dir.parent_path() / ("." + dir.filename().string() + ".tmp");
}

std::string archived_record_text(const Json& record) {
  platform::yaml::EmitOptions options;
  options.allow_unicode = false;
  return platform::yaml::dump(record, options);
}

Json parse_record(std::string_view content) {
  // The delimiters go first, so that a closing "---" is not read as the start of another document.
  const std::string text = strip_yaml_delimiters(content);
  Json value = platform::yaml::load(text, {.timestamps = true});
  // Only an unset document becomes a map. A list or a scalar is returned as loaded, so callers
  // must check the kind.
  if (!is_set(&value)) return Json::object();
  return value;
}

}  // namespace vorbix::records
