// Ledger records: the canonical form that is hashed, the line form on disk,
// and the three primitives read, verify_chain and append.
#include <algorithm>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/ledger_service/internal.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::services::ledger_service {

using internal::is_int;
using internal::member;
using internal::in_quotes;
using internal::valid_slug;

namespace {

constexpr std::string_view GENESIS = "genesis";

platform::json::DumpOptions canonical_options() {
  auto options = platform::json::DumpOptions::compact();
  options.sort_keys = true;
  return options;
}

std::string provenance_list() {
  std::string out;
  for (auto level : PROVENANCE_LEVELS) {
    if (!out.empty()) out += ", ";
    out += level;
  }
  return out;
}

bool known_provenance(std::string_view value) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), value) != PROVENANCE_LEVELS.end();
}

// The record a line holds; none for a blank line, bad JSON or a value that
// is not an object.
std::optional<Json> parse_record(std::string_view raw) {
  const std::string line = platform::text::strip(raw);
  if (line.empty()) return std::nullopt;
  auto value = platform::json::try_loads(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The lines of the slug's ledger; none when the slug is invalid or the file
// is missing.
std::vector<std::string> ledger_lines(const stdfs::path& repo_root, std::string_view slug) {
  if (!valid_slug(slug)) return {};
  const auto file = paths::ledger_jsonl(repo_root, std::string(slug));
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return {};
  const std::string content = platform::fs::read_bytes(file);
  if (!platform::text::is_valid_utf8(content)) {
    throw UnicodeDecodeError("cannot read " + file.string() + ": not valid UTF-8");
  }
  return platform::text::splitlines(content);
}

struct Tail {
  std::int64_t seq = 1;
  std::string prev_hash{GENESIS};
};

// The last record among `lines`, newest first.
std::optional<Json> last_of(const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto record = parse_record(*line)) return record;
  }
  return std::nullopt;
}

// The last record of the file, read backwards from its end a block at a
// time, so that the cost of an append or of a look at the head does not
// grow with the ledger. The first line of a block that does not start the
// file may be cut, so it is read again with the next block.
std::optional<Json> last_record_in(const stdfs::path& file) {
  std::error_code ec;
  const auto size = stdfs::file_size(file, ec);
  if (ec || size == 0) return std::nullopt;
  constexpr std::uintmax_t kBlock = 4 * 1024;  // a few records; doubled until one is whole
  for (std::uintmax_t span = kBlock;; span *= 2) {
    const std::uintmax_t start = span >= size ? 0 : size - span;
    std::string bytes = platform::fs::read_range(file, start, size - start);
    if (start > 0) {
      const auto first_break = bytes.find('\n');
      bytes.erase(0, first_break == std::string::npos ? bytes.size() : first_break + 1);
    }
    if (!platform::text::is_valid_utf8(bytes)) {
      throw UnicodeDecodeError("cannot read " + file.string() + ": not valid UTF-8");
    }
    if (auto last = last_of(platform::text::splitlines(bytes))) return last;
    if (start == 0) return std::nullopt;
  }
}

// Where the next record continues the chain after `last`; the records are
// counted only when the last one has no usable seq.
Tail chain_tail(const stdfs::path& repo_root, std::string_view slug, const std::optional<Json>& last) {
  Tail tail;
  if (!last) return tail;
  auto last_seq = internal::as_int64(member(*last, "seq"));
  if (last_seq && *last_seq < INT64_MAX) {
    tail.seq = *last_seq + 1;
  } else {
    const auto lines = ledger_lines(repo_root, slug);
    tail.seq = 1 + std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return parse_record(l).has_value(); });
  }
  const Json& last_hash = member(*last, "hash");
  if (last_hash.is_string() && !last_hash.get_ref<const std::string&>().empty()) {
    tail.prev_hash = last_hash.get<std::string>();
  }
  return tail;
}

// A record the writer cannot hash (one nested past its depth limit) was
// never written as it stands, so it breaks the chain like a tampered one.
bool hash_matches(const Json& record, const std::string& hash) noexcept {
  try {
    return hash == detail::_record_hash(record);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace detail {

std::string _utc_now() { return platform::time::utc_now_text(); }

std::string _record_hash(const Json& record) {
  Json body = record;
  if (body.is_object()) body.erase("hash");
  return platform::crypto::sha256_hex(platform::json::dumps(body, canonical_options()));
}

std::optional<std::string> _detect_agent() noexcept {
  try {
    // A milestone is stamped with the agent whose process records it, never
    // with one that a marker file says is installed.
    auto adapter = agents::registry::detect_process_agent();
    if (!adapter) return std::nullopt;
    return std::string(adapter->name());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

std::vector<Json> read(const stdfs::path& repo_root, std::string_view slug) {
  std::vector<Json> records;
  for (const auto& line : ledger_lines(repo_root, slug)) {
    if (auto record = parse_record(line)) records.push_back(std::move(*record));
  }
  return records;
}

std::optional<Json> last_record(const stdfs::path& repo_root, std::string_view slug) {
  if (!valid_slug(slug)) return std::nullopt;
  return last_record_in(paths::ledger_jsonl(repo_root, std::string(slug)));
}

ChainVerdict verify_chain(const std::vector<Json>& records) {
  std::int64_t expected_seq = 1;
  std::string expected_prev(GENESIS);
  for (const auto& record : records) {
    const Json& seq = member(record, "seq");
    const Json& prev = member(record, "prev_hash");
    const Json& hash = member(record, "hash");
    const bool intact = is_int(seq) && seq == expected_seq && prev.is_string() && prev == expected_prev &&
                        hash.is_string() && hash_matches(record, hash.get_ref<const std::string&>());
    if (!intact) {
      return {false, internal::as_int64(seq).value_or(expected_seq)};
    }
    expected_prev = hash.get<std::string>();
    ++expected_seq;
  }
  return {true, std::nullopt};
}

Json append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Json& data,
            const AppendOptions& options) {
  if (!valid_slug(slug)) throw LedgerValidationError("invalid slug: " + in_quotes(slug));
  if (!known_provenance(options.provenance)) {
    throw LedgerValidationError("unknown provenance " + in_quotes(options.provenance) + " (valid: " + provenance_list() +
                                ")");
  }
  const auto file = paths::ledger_jsonl(repo_root, std::string(slug));
  // Fail-open: after the time-out the append goes ahead, and an interleaving
  // that breaks the chain shows in verify_chain.
  utils::filelock::Locked hold(file);

  const auto last = last_record_in(file);
  if (options.skip_if && options.skip_if(last)) return Json();
  const Tail tail = chain_tail(repo_root, slug, last);

  Json record = Json::object();
  record["seq"] = tail.seq;
  record["ts"] = detail::_utc_now();
  record["session_id"] = options.session_id ? Json(*options.session_id) : Json(nullptr);
  std::optional<std::string> agent = options.agent;
  if (!agent || agent->empty()) agent = detail::_detect_agent();
  record["agent"] = agent ? Json(*agent) : Json(nullptr);
  record["event"] = std::string(event);
  record["data"] = data;
  record["provenance"] = options.provenance;
  record["prev_hash"] = tail.prev_hash;
  // Hashing first means a value the writer refuses fails before any byte
  // reaches the file.
  record["hash"] = detail::_record_hash(record);

  platform::fs::append_line(file, platform::json::dumps(record, platform::json::DumpOptions::compact()));
  return record;
}

}  // namespace vorbix::services::ledger_service
