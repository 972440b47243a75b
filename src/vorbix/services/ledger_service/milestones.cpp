// Milestone marking with its write-time validation, and the flat milestone
// form in which every reader sees milestones.
#include <algorithm>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/services/ledger_service/internal.hpp"
#include "vorbix/tools/_io_utils.hpp"

namespace vorbix::services::ledger_service {

using internal::as_int64;
using internal::member;
using internal::py_str;
using internal::in_quotes;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.ledger_service"); }

std::string kind_list() {
  std::string out;
  for (auto kind : MILESTONE_KINDS) {
    if (!out.empty()) out += ", ";
    out += kind;
  }
  return out;
}

bool known_kind(std::string_view kind) {
  return std::find(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end(), kind) != MILESTONE_KINDS.end();
}

// The highest round among the slug's review-round milestones, found by reading the whole ledger.
// Records without a round that fits in 64 bits are passed over, and a ledger with no rounds gives
// 0, so the first accepted round is at least 1.
std::int64_t last_review_round(const stdfs::path& repo_root, std::string_view slug) {
  std::int64_t last = 0;
  for (const auto& record : read(repo_root, slug)) {
    const Json& data = member(record, "data");
    if (!data.is_object() || member(data, "kind") != "review-round") continue;
    if (auto round = as_int64(member(data, "round"))) last = std::max(last, *round);
  }
  return last;
}

// The resolved path, or the resolver's refusal text.
stdfs::path checked_ref(const stdfs::path& repo_root, const std::string& ref) {
  // The resolver yields either a path or its refusal text, so the refusal must be ruled out before
  // the path is taken; std::get would throw on the other alternative.
  auto resolved = tools::_io_utils::resolve_safe_path(ref, repo_root);
  if (auto* refusal = std::get_if<std::string>(&resolved)) throw LedgerValidationError("invalid ref: " + *refusal);
  const auto path = std::get<stdfs::path>(resolved);
  std::error_code ec;
  if (!stdfs::exists(path, ec)) throw LedgerValidationError("ref does not exist: " + ref);
  // A directory passes the existence test but has no bytes to hash.
  if (stdfs::is_directory(path, ec)) throw LedgerValidationError("ref is not a file: " + ref);
  return path;
}

}  // namespace

namespace detail {

std::string _file_sha256(const stdfs::path& path) { return platform::crypto::sha256_hex(platform::fs::read_bytes(path)); }

}  // namespace detail

// Returns an object for every input: evidence that is missing, null or of another type becomes {}.
// Callers can therefore look up members without testing the type first.
Json evidence_of(const Json& milestone) noexcept {
  try {
    const Json& evidence = member(milestone, "evidence");
    if (evidence.is_object()) return evidence;
  } catch (...) {
  }
  return Json::object();
}

// Validates the kind, ref and round before handing over to append, so a refused milestone adds no
// record. The slug and provenance are checked by append itself. The result is the written record,
// or null when skip_if declines it.
Json mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  if (!known_kind(kind)) {
    throw LedgerValidationError("unknown milestone kind " + in_quotes(kind) + " (valid: " + kind_list() + ")");
  }
  Json data = Json::object();
  data["kind"] = std::string(kind);
  if (options.ref) {
    const auto path = checked_ref(repo_root, *options.ref);
    // The ref is stored as the caller spelled it, while the hash covers the bytes of the file it
    // resolved to.
    data["ref"] = *options.ref;
    data["ref_hash"] = detail::_file_sha256(path);
  }
  if (options.round) {
    const std::int64_t round = *options.round;
    if (kind == "review-round") {
      const std::int64_t last = last_review_round(repo_root, slug);
      // With a last round of 2, another 2 is refused, while 3 or 5 passes, since gaps are allowed.
      // Other kinds store their round without this test.
      if (round <= last) {
        throw LedgerValidationError("review round must be monotonic: got " + std::to_string(round) + ", last was " +
                                    std::to_string(last));
      }
    }
    data["round"] = round;
  }
  // Evidence that is empty, such as {}, is not stored; readers still get {} for it through
  // evidence_of.
  if (options.evidence && internal::truthy(*options.evidence)) {
    data["evidence"] = *options.evidence;
  }
  return append(repo_root, slug, "milestone", data,
                AppendOptions{options.agent, options.session_id, options.provenance, options.skip_if});
}

std::vector<Json> milestones(const std::vector<Json>& records) {
  std::vector<Json> out;
  for (const auto& record : records) {
    if (member(record, "event") != "milestone") continue;
    const Json& raw = member(record, "data");
    if (raw.is_object()) {
      const Json& kind = member(raw, "kind");
      // A missing or null kind passes and stays in the list; only a kind of another type, such as
      // a number, drops the record.
      if (!kind.is_null() && !kind.is_string()) {
        logger().debug("Ledger record seq={} dropped: non-string kind", py_str(member(record, "seq")));
        continue;
      }
    } else if (!raw.is_null()) {
      logger().debug("Ledger record seq={} dropped: data is not an object", py_str(member(record, "seq")));
      continue;
    }
    // The data members form the base and the record's own fields are laid over them, so a "ts" or
    // "seq" inside data cannot mask the record's. Null data gives a milestone with just these
    // added fields.
    Json flat = raw.is_object() ? raw : Json::object();
    flat["evidence"] = evidence_of(raw);
    flat["ts"] = member(record, "ts");
    flat["seq"] = member(record, "seq");
    flat["session_id"] = member(record, "session_id");
    const Json& provenance = member(record, "provenance");
    flat["provenance"] = provenance.is_null() ? Json(std::string(DEFAULT_PROVENANCE)) : provenance;
    out.push_back(std::move(flat));
  }
  return out;
}

}  // namespace vorbix::services::ledger_service
