#pragma once
// The archived record of a commit, `attestations/<sha>.yaml`.
#include <filesystem>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::records {

// The most an archived record or the pending attestation holds: a larger
// file is none that vorbix or an agent wrote.
inline constexpr std::size_t RECORD_MOST_BYTES = 4 << 20;
// The bytes of an archived record or of the pending attestation, read as
// data (platform/fs: no link followed, no FIFO waited on, a regular file of
// at most RECORD_MOST_BYTES). Throws FileNotFoundError when it is missing,
// OSError (after one warning line naming it) for anything else.
std::string read_record_file(const std::filesystem::path& file);

// Where the record of `commit` is kept in the archive folder.
std::filesystem::path archived_record_path(const std::filesystem::path& attestations_dir, const std::string& commit);
// The folder beside the archive folder where records are written before
// they are renamed into it (".attestations.tmp"), so that the archive
// folder, one file per commit, is never listed to sweep temporaries.
std::filesystem::path archived_record_temps(const std::filesystem::path& attestations_dir);

// A record's text: one YAML document, key order kept, non-ASCII text as
// escapes inside double quotes.
std::string archived_record_text(const Json& record);

// A record's (or the pending attestation's) text as a value (an empty map
// for "" or an unset document); unquoted timestamps keep their kind. Throws
// ValueError on invalid YAML: the agent's text must stay in its file, never
// be filed as an empty record.
Json parse_record(std::string_view content);

}  // namespace vorbix::records
