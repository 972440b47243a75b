// `vorbix attest` itself: the flags checked against the staged changes and
// the shared field rules, then the pending file written in one step.
#include <set>

#include "vorbix/commands/attest.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::attest {

namespace out = vorbix::display::output;
namespace shared = vorbix::shared_services::shared;
using platform::value_text::truthy;

namespace {

// Each failed check prints its own error first and then ends here, so the exception carries
// nothing but status 1. Being [[noreturn]], it also lets a catch block in a value-returning
// function end without a return.
[[noreturn]] void refuse() { throw CommandExit{1}; }

// The flag's JSON value, or none when it is absent or empty.
std::optional<Json> parse_json_flag(const std::optional<std::string>& value, const std::string& flag) {
  // An empty flag is passed over without an error. The text null does parse, so --provenance null
  // gets past this line and is refused later for not being an object.
  if (!value || value->empty()) return std::nullopt;
  try {
    return platform::json::loads(*value);
  } catch (const std::exception& e) {
    // The parser's message may quote the flag's text, so it is escaped before the console reads it
    // as markup.
    out::error("Invalid " + flag + " JSON: " + out::escape(e.what()));
    refuse();
  }
}

// Only the exact value "1" counts: VORBIX_NO_VERIFY=true leaves the rules on. This switches off
// the shared field rules alone; the hash, JSON and provenance checks still run.
bool verification_off(bool no_verify) {
  return no_verify || platform::process::getenv("VORBIX_NO_VERIFY").value_or("") == "1";
}

// substr takes what there is, so a hash shorter than 16 characters is shown whole, still followed
// by the dots. The provided hash is the user's own text, hence the escape.
std::string head16(const std::string& hash) { return out::escape(hash.substr(0, 16)) + "..."; }

// The flag that fills each field the rules speak of.
constexpr std::pair<std::string_view, std::string_view> kFieldFlags[] = {
    {"staged_diff_hash", "--staged-diff-hash"}, {"timestamp", "--timestamp"}, {"agent_model", "--model"},
    {"provenance", "--provenance"},             {"task_type", "--task-type"}, {"rules", "--rules"},
    {"changes", "--arch-changes"},              {"summary", "--summary"},
};

std::optional<std::string_view> flag_of(std::string_view word) {
  // Keeps the part before the first delimiter: "provenance.type" gives "provenance" and "summary:"
  // gives "summary". Without a delimiter the search returns npos and the whole word is kept.
  const std::string_view root = word.substr(0, word.find_first_of(".[:,"));
  for (const auto& [field, flag] : kFieldFlags)
    if (root == field) return flag;
  return std::nullopt;
}

// A field rule's message as the flags' user reads it: the first field it
// names is shown with the flag that sets it.
std::string in_flag_terms(const std::string& message) {
  constexpr std::string_view kMissing = "Missing required field: ";
  if (message.starts_with(kMissing)) {
    const std::string_view field = std::string_view(message).substr(kMissing.size());
    if (const auto flag = flag_of(field)) {
      // The field's path is added only when it says more than the flag does: "summary" gives
      // "Missing required flag: --summary", while "provenance.type" gives "Missing required flag:
      // --provenance — provenance.type".
      return "Missing required flag: " + std::string(*flag) +
             (field.find_first_of(".[ ") == std::string_view::npos ? "" : " — " + std::string(field));
    }
    // A field that no flag sets keeps the rule's own wording.
    return message;
  }
  // The first word that names a known field decides the flag, and the message stays whole behind
  // it: "summary: too short" becomes "--summary: summary: too short".
  for (const std::string& word : platform::text::split_whitespace(message)) {
    if (const auto flag = flag_of(word)) return std::string(*flag) + ": " + message;
  }
  return message;
}

}  // namespace

void write_pending_attestation(const Path& repo_root, const Json& attestation) {
  platform::yaml::EmitOptions options;
  options.allow_unicode = false;
  // The closing marker is joined straight onto the dump, so the dump has to end in a line break
  // for the marker to stand on a line of its own.
  const std::string text = "---\n" + platform::yaml::dump(attestation, options) + "---\n";
  platform::fs::WriteOptions write;
  write.mode = std::filesystem::perms(0644);
  write.replace_link = shared::untracked_record;
  platform::fs::write_atomic(paths::commit_attestation(repo_root), text, write);
}

void attest(const AttestOptions& o) {
  // Answered before the required flags and the repository are looked at, so the example needs
  // neither.
  if (o.show_example) {
    out::console().print_plain(platform::text::rstrip(hooks::scripts::example_attestation()));
    return;
  }
  // Collected rather than refused one at a time, so a single run names every missing flag. A flag
  // given as an empty string counts as present here and is left to the later checks.
  std::vector<std::string> missing;
  if (!o.staged_diff_hash) missing.emplace_back("--staged-diff-hash");
  if (!o.model) missing.emplace_back("--model");
  if (!o.summary) missing.emplace_back("--summary");
  if (!missing.empty()) {
    out::error("Missing required flags: " + platform::text::join(missing, ", "));
    refuse();
  }

  // From here on the hash, model and summary flags are known to hold a value, which the
  // dereferences of staged_diff_hash below rely on.
  const Path repo_root = shared::get_repo_root();
  std::string current;
  try {
    current = shared::get_staged_diff_hash(repo_root);
  } catch (const std::exception& e) {
    out::error("Cannot hash the staged changes: " + out::escape(e.what()));
    refuse();
  }
  // A commit that stages its own paths was refused with the hash of its own
  // index: that hash attests it, whatever the repository's index holds.
  const bool own_index = *o.staged_diff_hash != current && shared::own_index_hash_noted(repo_root, *o.staged_diff_hash);
  // Checked ahead of the match: the hash of nothing matches an empty index.
  if (!own_index && (current == records::EMPTY_DIFF_HASH || *o.staged_diff_hash == records::EMPTY_DIFF_HASH)) {
    out::error(std::string(records::NOTHING_STAGED));
    refuse();
  }
  // The full hashes are compared; only their first 16 characters are printed, so two that differ
  // further on look alike in these lines.
  if (!own_index && *o.staged_diff_hash != current) {
    out::error("Diff hash mismatch — staged changes have changed since hash was computed");
    out::console().print("  Provided: " + head16(*o.staged_diff_hash));
    out::console().print("  Current:  " + head16(current));
    refuse();
  }

  // Built before the pending file is dealt with, so a bad flag ends the command while an earlier
  // attestation still waits untouched.
  const Json attestation = _statement_from_flags(o, repo_root);
  // A tracked file there is the team's: never written over.
  if (shared::is_tracked(repo_root, paths::commit_attestation(repo_root))) {
    out::error("git tracks .vorbix/.commit-attestation.yaml, so vorbix writes no attestation over it; untrack it: "
               "git rm --cached .vorbix/.commit-attestation.yaml");
    refuse();
  }
  // The one waiting is a commit's whose record is not written yet (a full
  // disk): it waits under that commit, or this one is not written over it.
  if (const auto owner = services::sync_service::unrecorded_commit_of_pending(repo_root, *o.staged_diff_hash)) {
    // A value here is the reason the earlier attestation could not be kept, and it stops the
    // command before the write below could replace that one. None means it was kept and the run
    // goes on.
    if (const auto why = services::sync_service::keep_pending_attestation(repo_root, *owner)) {
      out::error("The pending attestation is commit " + owner->substr(0, 12) +
                 "'s, which has no record yet (" + out::escape(*why) + "): run vorbix sync, then attest again");
      refuse();
    }
    out::info("The attestation of commit " + owner->substr(0, 12) +
              " waits for its record beside this one; vorbix sync files it");
  }
  // Comes after the last refusal, so a run that fails a check never writes its own statement.
  write_pending_attestation(repo_root, attestation);
  out::success("Created " + out::escape(paths::commit_attestation(repo_root).lexically_relative(repo_root).string()));
  out::info("  Run 'git commit' — the pre-commit hook will verify the hash.");
}

// Parses the three JSON flags first, then fills the object field by field and runs the shared
// rules on the finished result. It writes no file; each failure ends by CommandExit.
Json _statement_from_flags(const AttestOptions& o, const Path& repo_root) {
  const std::optional<Json> rules = parse_json_flag(o.rules, "--rules");
  const std::optional<Json> changes = parse_json_flag(o.arch_changes, "--arch-changes");
  const std::optional<Json> provenance = parse_json_flag(o.provenance, "--provenance");
  // Checked here and not under the verification switch, so a wrong provenance type is refused even
  // with --no-verify.
  if (provenance) {
    if (!provenance->is_object()) {
      out::error("--provenance must be a JSON object, got: " + platform::value_text::python_type_name(*provenance));
      refuse();
    }
    const Json& type = platform::json::member(*provenance, "type");
    const auto& allowed = records::VALID_PROVENANCE_TYPES;
    // The string test has to come first: get<std::string>() throws for any other JSON type.
    if (!type.is_string() || std::find(allowed.begin(), allowed.end(), type.get<std::string>()) == allowed.end()) {
      std::vector<std::string> quoted;
      for (const auto& t : allowed) quoted.push_back(platform::value_text::repr(Json(t)));
      out::error("provenance.type must be one of " + out::escape("[" + platform::text::join(quoted, ", ") + "]") +
                 ", got: " + out::escape(platform::value_text::repr(type)));
      refuse();
    }
  }

  Json attestation = Json::object();
  attestation["staged_diff_hash"] = o.staged_diff_hash.value_or("");
  // An empty --timestamp is treated like an absent one and gets the current UTC time.
  attestation["timestamp"] = (o.timestamp && !o.timestamp->empty()) ? *o.timestamp : platform::time::utc_now_text();
  attestation["agent_model"] = o.model.value_or("");
  // The three agent fields are optional: when absent or empty, their keys are left out instead of
  // being written blank.
  if (o.agent && !o.agent->empty()) attestation["agent"] = *o.agent;
  if (o.provider && !o.provider->empty()) attestation["agent_provider"] = *o.provider;
  if (o.agent_id && !o.agent_id->empty()) attestation["agent_id"] = *o.agent_id;
  if (provenance) attestation["provenance"] = *provenance;
  // Unlike the agent fields, an empty task type is kept, so the field rules get to see it.
  if (o.task_type) attestation["task_type"] = *o.task_type;
  if (rules && truthy(*rules)) attestation["rules"] = *rules;
  if (changes && truthy(*changes)) {
    // Only the keys listed in V2_PRIMITIVES are copied, in that list's order. A truthy value that
    // is no object, such as ["x"], leaves this empty, and "changes" is still written as {}.
    Json picked = Json::object();
    if (changes->is_object())
      for (const std::string& primitive : records::V2_PRIMITIVES)
        if (changes->contains(primitive)) picked[primitive] = (*changes)[primitive];
    attestation["changes"] = std::move(picked);
  }
  attestation["summary"] = o.summary.value_or("");

  if (!verification_off(o.no_verify)) {
    const records::FieldReport report = records::validate_attestation_fields(attestation, repo_root);
    for (const auto& w : report.warnings) out::warning(out::escape(in_flag_terms(w)));
    for (const auto& e : report.errors) out::error(out::escape(in_flag_terms(e)));
    // Refuses only after all warnings and errors are printed, so one run shows everything to
    // correct. Warnings alone let the statement through.
    if (!report.errors.empty()) refuse();
  }
  return attestation;
}

}  // namespace vorbix::commands::attest
