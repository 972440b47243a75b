/*
 * Keeps a log with one JSON object per line, which append extends and read loads whole. append
 * settles the id, kind and text in memory, creates the directory, and only then takes the file
 * lock, so the lock covers a single line write. read takes no lock and parses each line on its
 * own, so one bad line does not hide the others.
 */
#include "vorbix/services/attention_service.hpp"

#include <algorithm>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::services::attention_service {

namespace text = platform::text;

std::string _utc_now() { return platform::time::utc_now_text(); }

Json append(const std::filesystem::path& repo_root, const AppendArgs& args) {
  std::string id = text::replace_all(platform::crypto::uuid4(), "-", "");
  const bool known = std::find(KINDS.begin(), KINDS.end(), args.kind) != KINDS.end();
  Json record{{"id", std::move(id)},
              {"session_id", args.session_id ? Json(*args.session_id) : Json(nullptr)},
              {"agent", args.agent ? Json(*args.agent) : Json(nullptr)},
              {"kind", known ? args.kind : std::string("question")},
              {"text", text::prefix(args.text, TEXT_CAP)},
              {"created_at", _utc_now()}};
  const auto path = paths::attention_jsonl(repo_root);
  platform::fs::make_dirs(path.parent_path());
  const std::string line = platform::json::dumps(record, platform::json::DumpOptions::compact());
  {
    // The inner block ends the lock as soon as the line is on file, before the record is returned.
    utils::filelock::Locked lock(path);
    platform::fs::append_line(path, line);
  }
  return record;
}

std::vector<Json> read(const std::filesystem::path& repo_root) {
  const auto path = paths::attention_jsonl(repo_root);
  if (!platform::fs::exists_no_follow(path)) return {};
  const std::string bytes = platform::fs::read_bytes(path);
  // The whole text is checked before the first line is parsed, so one bad byte fails the read
  // instead of costing a line.
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError("attention log is not UTF-8: " + path.string());
  std::vector<Json> records;
  for (const auto& line : text::splitlines(bytes)) {
    const std::string stripped = text::strip(line);
    if (stripped.empty()) continue;
    auto value = platform::json::try_loads(stripped);
    if (value && value->is_object()) records.push_back(std::move(*value));
  }
  return records;
}

}  // namespace vorbix::services::attention_service
