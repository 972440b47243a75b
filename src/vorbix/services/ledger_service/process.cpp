// The changes in flight, and the attestation's `process` section, which is
// only ever generated from the ledger, never taken from an agent's text.
#include <algorithm>

#include "vorbix/paths.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service/internal.hpp"

namespace vorbix::services::ledger_service {

using internal::member;
using internal::truthy;

namespace {

constexpr std::string_view LEDGER_SUFFIX = ".jsonl";

void add_change_dirs(const stdfs::path& dir, std::set<std::string>& names) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return;
  // If the directory cannot be opened, the error code overload yields an end iterator and no names
  // are added.
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (!name.empty() && name[0] != '.' && entry.is_directory(type_ec)) names.insert(name);
  }
}

void add_ledger_stems(const stdfs::path& dir, std::set<std::string>& names) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // A file named "abc.jsonl" adds "abc". A bare ".jsonl" would add an empty name, so the slug
    // test in in_flight_slugs has to follow.
    if (platform::text::ends_with(name, LEDGER_SUFFIX)) names.insert(name.substr(0, name.size() - LEDGER_SUFFIX.size()));
  }
}

// Only the top level is filtered: nulls nested inside evidence stay, and so does an empty evidence
// object.
Json without_nulls(const Json& flat) {
  Json out = Json::object();
  for (auto it = flat.begin(); it != flat.end(); ++it) {
    if (it.key() == "session_id" || it.value().is_null()) continue;
    out[it.key()] = it.value();
  }
  return out;
}

Json test_entry(const Json& m) {
  const Json evidence = evidence_of(m);
  Json entry = Json::object();
  const Json& cmd = member(evidence, "cmd");
  entry["cmd"] = truthy(cmd) ? cmd : member(m, "cmd");
  // Presence decides here, not truth as for cmd: an exit code of 0 is false in Python's sense, and
  // a truth test would discard it.
  entry["exit"] = evidence.contains("exit") ? evidence["exit"] : member(m, "exit");
  entry["ts"] = member(m, "ts");
  return entry;
}

Json spec_entry(const Json& m) {
  Json spec = Json::object();
  spec["path"] = member(m, "ref");
  spec["hash"] = member(m, "ref_hash");
  spec["approved_at"] = member(m, "ts");
  // Held in a named local because `source` below refers into it.
  const Json evidence = evidence_of(m);
  const Json& source = member(evidence, "source");
  if (truthy(source)) spec["source"] = source;
  return spec;
}

}  // namespace

// The union of change directories and ledger files, so a change with only one of the two still
// counts and one with both is listed once. Names that are not valid slugs and sealed changes are
// left out.
std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root) {
  std::set<std::string> names;
  add_change_dirs(paths::changes_dir(repo_root), names);
  add_ledger_stems(paths::ledger_dir(repo_root), names);
  std::vector<std::string> slugs;
  for (const auto& name : names) {
    if (internal::valid_slug(name) && !is_sealed(repo_root, name)) slugs.push_back(name);
  }
  return slugs;  // a std::set walks in ascending byte order, which is code-point order in UTF-8
}

// Gives nullopt when the ledger has no readable records. A broken chain does not stop the section;
// it is reported through chain_verified.
std::optional<Json> derive_process_section(const stdfs::path& repo_root, std::string_view slug) {
  const auto records = read(repo_root, slug);
  if (records.empty()) return std::nullopt;
  // The chain is checked on the raw records, because the flat form does not carry over their hash
  // and prev_hash.
  const bool chain_verified = verify_chain(records).ok;
  const auto flat = milestones(records);

  Json listed = Json::array();
  Json tests = Json::array();
  std::int64_t review_rounds = 0;
  std::optional<Json> spec;
  for (const auto& m : flat) {
    listed.push_back(without_nulls(m));
    const Json& kind = member(m, "kind");
    if (kind == "tests-run" && is_credited(m)) tests.push_back(test_entry(m));
    // Counts records, not the highest number: rounds 1 and 3 make 2.
    if (kind == "review-round") ++review_rounds;
    // A later approval replaces an earlier one, so the section shows the last in ledger order.
    if (kind == "spec-approved") spec = spec_entry(m);
  }

  Json section = Json::object();
  section["tier"] = "milestone";
  section["slug"] = std::string(slug);
  Json ledger = Json::object();
  ledger["records"] = static_cast<std::int64_t>(records.size());
  ledger["head"] = member(records.back(), "hash");
  ledger["chain_verified"] = chain_verified;
  section["ledger"] = std::move(ledger);
  section["milestones"] = std::move(listed);
  section["review_rounds"] = review_rounds;
  // Tests and spec appear only when there is something to show, whereas milestones and
  // review_rounds are present even when empty or zero.
  if (!tests.empty()) section["tests"] = std::move(tests);
  if (spec) section["spec"] = std::move(*spec);
  return section;
}

}  // namespace vorbix::services::ledger_service
