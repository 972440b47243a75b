// `state diff`: the committed state at two revisions, compared.
#include <cstdio>

#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/utils/state_diff.hpp"

namespace vorbix::commands::state_cmd {

namespace out = display::output;

namespace {

// The file at the revision, or nullopt (no such revision or file, or git too
// slow). The revision is never taken for an option.
std::optional<std::string> _git_show(const std::string& ref, const std::string& path) {
  // A committed state file may be large, and no hook waits on this command.
  platform::git::RunOptions options;
  options.timeout = 60.0;
  // The "ref:path" form asks git for the file as it stood in that commit, so edits in the working
  // tree play no part in the comparison.
  const auto result = platform::git::run_git({"show", "--end-of-options", ref + ":" + path}, {}, options);
  if (!result.ok()) return std::nullopt;
  return platform::text::universal_newlines(platform::text::decode_lossy(result.out));
}

// Falls back to the second path when .vorbixstate is missing or empty at the revision. An empty
// text from both counts as absent, so diff_cmd reports it as not found and never parses it.
std::optional<std::string> committed_state(const std::string& ref) {
  std::optional<std::string> text = _git_show(ref, ".vorbixstate");
  if (!text || text->empty()) text = _git_show(ref, ".vorbix/cache/state.yaml");
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string kind_of(const Json& value) {
  if (value.is_null()) return "nothing";
  if (value.is_array()) return "sequence";
  if (value.is_string()) return "text";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  return "mapping";
}

// A parser exception ends the command with status 1, naming the revision at fault. Text that
// parses to something other than a mapping passes through here and is rejected by diff_cmd.
Json parse_state(const std::string& text, const std::string& ref) {
  Json state;
  try {
    state = platform::yaml::load(text);
  } catch (const std::exception&) {
    out::error("Invalid state at ref '" + out::escape(ref) + "': not valid YAML");
    throw CommandExit{1};
  }
  return state;
}

}  // namespace

void diff_cmd(const std::string& from_ref, const std::string& to_ref, const std::string& fmt) {
  const std::optional<std::string> old_yaml = committed_state(from_ref);
  const std::optional<std::string> new_yaml = committed_state(to_ref);
  // The pairs hold pointers, so neither text is copied. The old side is tested first: when both
  // are missing, only from_ref is named. Past this loop both optionals hold a value, which the
  // dereferences below rely on.
  for (const auto& [text, ref] : {std::pair{&old_yaml, &from_ref}, std::pair{&new_yaml, &to_ref}}) {
    if (*text) continue;
    out::error("No .vorbixstate found at ref '" + out::escape(*ref) + "'");
    throw CommandExit{1};
  }
  const Json old_state = parse_state(*old_yaml, from_ref);
  const Json new_state = parse_state(*new_yaml, to_ref);
  // A list or scalar is valid YAML but has no keys to compare, so compute_state_diff is reached
  // only with two objects.
  for (const auto& [state, ref] : {std::pair{&old_state, &from_ref}, std::pair{&new_state, &to_ref}}) {
    if (state->is_object()) continue;
    out::error("Invalid state at ref '" + out::escape(*ref) + "': expected YAML mapping, got " + kind_of(*state));
    throw CommandExit{1};
  }
  const Json result = utils::state_diff::compute_state_diff(old_state, new_state);
  // Returns normally with the notice whichever format was asked for; the dump below runs only for
  // a non-empty result.
  if (result.empty()) {
    out::info("No differences found.");
    return;
  }
  std::string text;
  if (fmt == "json") {
    platform::json::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = true;
    text = platform::json::dumps(result, options) + "\n";
  } else {
    platform::yaml::EmitOptions options;
    options.sort_keys = true;
    text = platform::yaml::dump(result, options) + "\n";
  }
  // Written with an explicit length and without the markup printer, so brackets in the state's own
  // text come out unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorbix::commands::state_cmd
