#include "vorbix/commands/hook_runtime_cmd.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/shared.hpp"
#include "vorbix/version.hpp"

namespace vorbix::commands::hook_runtime_cmd {

namespace text = vorbix::platform::text;
namespace shared = vorbix::services::shared;

namespace {

constexpr const char* kRule = "┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄";
constexpr double kDefaultStaleAfterHours = 24.0;

// Messages quote the attestation's own values; no control character of
// theirs reaches the terminal.
std::string one_line(const std::string& message) {
  return platform::terminal::strip_controls(text::replace_all(message, "\n", " "));
}

void put(std::FILE* stream, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stream);
  std::fflush(stream);
}

// The file as UTF-8 text; nullopt when it cannot be read as such.
std::optional<std::string> read_utf8(const std::string& file) {
  try {
    std::string bytes = platform::fs::read_bytes(file);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void run_validate(const std::string& file) {
  const auto content = read_utf8(file);
  if (!content) return;
  const Validation v = validate_text(*content);
  std::fflush(stdout);
  put(stderr, v.warnings);
  put(stdout, v.box);
  if (v.status != 0) throw CommandExit{v.status};
}

// The context's age in days when it is stale, else "".
std::string stale_text(const std::string& file) {
  const auto content = read_utf8(file);
  if (!content) return {};
  try {
    const Json config = text::ends_with(file, ".yaml") ? platform::yaml::load(*content)
                                                        : platform::json::loads(*content);
    if (const auto days = stale_days(config)) return std::to_string(*days);
  } catch (const std::exception&) {
  }
  return {};
}

void run_stale(const std::string& file) {
  if (const std::string days = stale_text(file); !days.empty()) put(stdout, days + "\n");
}

// One line that printf %b turns back into `s`.
std::string for_printf_b(const std::string& s) {
  return text::replace_all(text::replace_all(s, "\\", "\\\\"), "\n", "\\n");
}

// The staged diff's hash as the gate script's pipeline computes it, noted
// for the commit's post-commit run; "" when git cannot tell, so that the
// script runs the pipeline itself. The hooks run at the work tree's top.
std::string staged_hash_text(const std::function<void()>& started = {}) {
  try {
    return shared::hash_and_note_staged_diff(std::filesystem::current_path(), started);
  } catch (const std::exception&) {
    return {};
  }
}

// The gate script's one call: the version, the context's age, and, for a
// given attestation, the field check's status, warnings and box; with
// `diff_hash`, the staged diff's hash on a sixth line (the field lines
// empty when no attestation is checked).
std::string gate_answer(const std::string& config, const std::string& attestation, bool diff_hash) {
  // git hashes while the fields are checked. A new thread waits for a CPU
  // until this one blocks: the fields wait until git runs.
  std::future<std::string> staged;
  if (diff_hash) {
    try {
      auto running = std::make_shared<std::promise<void>>();
      std::future<void> git_runs = running->get_future();
      staged = std::async(std::launch::async, [running] {
        return staged_hash_text([running] {
          try {
            running->set_value();
          } catch (const std::future_error&) {
          }
        });
      });
      git_runs.wait_for(std::chrono::seconds(2));
    } catch (const std::system_error&) {
    }
  }
  std::string answer = std::string(__version__) + "\n" + stale_text(config) + "\n";
  if (const auto content = attestation.empty() ? std::nullopt : read_utf8(attestation)) {
    const Validation v = validate_text(*content);
    answer += std::to_string(v.status) + "\n" + for_printf_b(v.warnings) + "\n" + for_printf_b(v.box) + "\n";
  } else if (diff_hash) {
    answer += "\n\n\n";
  }
  if (diff_hash) answer += (staged.valid() ? staged.get() : staged_hash_text()) + "\n";
  return answer;
}

bool is_set_to_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The questions the gate script asks the tool first, answered before this
// process becomes its bash, for the configuration and attestation the script
// will find (by `[ -f ]`, links followed). A waiver or a linked work tree's
// configuration is left to the script, which then asks as it always did.
void hand_gate_answer() {
  if (is_set_to_one("SKIP_ATTESTATION")) return;
  std::string config;
  std::error_code ec;
  for (const char* candidate : {".vorbix/.platform/config.yaml", "vorbix/.platform/config.yaml", ".vorbix/config.yaml"})
    if (std::filesystem::is_regular_file(candidate, ec)) {
      config = candidate;
      break;
    }
  if (config.empty()) return;
  const std::string attestation = ".vorbix/.commit-attestation.yaml";
  const std::string checked =
      !is_set_to_one("VORBIX_NO_VERIFY") && std::filesystem::is_regular_file(attestation, ec) ? attestation : "";
  // As the script asks: whatever git or the checks would say on stderr is not shown.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  std::string answer;
  try {
    answer = gate_answer(config, checked, true);
  } catch (const std::exception&) {
  }
  std::fflush(stderr);
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
  if (answer.empty()) return;
  const std::string key = std::to_string(::getpid()) + ":" + config + ":" + checked;
  if (::setenv(std::string(hooks::scripts::kGateAnswerVariable).c_str(), answer.c_str(), 1) != 0) return;
  ::setenv(std::string(hooks::scripts::kGateKeyVariable).c_str(), key.c_str(), 1);
}

}  // namespace

void run_gate(const std::string& config, const std::string& attestation, bool diff_hash) {
  put(stdout, gate_answer(config, attestation, diff_hash));
}

namespace {

void run_json_escape(const std::string& value) {
  put(stdout, platform::json::dumps(Json(text::decode_lossy(value))) + "\n");
}

}  // namespace

void run_script(const std::string& script) {
  const std::optional<std::string> text = hooks::scripts::script_text(script);
  if (!text) {
    put(stderr, "vorbix: no hook script is named " + one_line(script) + "; nothing was run\n");
    return;
  }
  // Hooks run at the top of the work tree. A link there is no script of ours.
  const std::filesystem::path own(script);
  std::optional<std::string> tracked;
  if (platform::fs::is_symlink(own)) {
    tracked = std::string();
  } else {
    try {
      tracked = platform::fs::read_bytes(own);
    } catch (const std::exception&) {
      // Missing (a work tree set up elsewhere) or unreadable: the tool's copy runs.
    }
  }
  // A line that names the hash of the text its version wrote runs the work
  // tree's bytes that hash to it, as its own test would: read once here, so
  // that what was tested is what runs.
  std::string body = *text;
  const std::string written_variable(hooks::scripts::kWrittenHashVariable);
  const char* written = std::getenv(written_variable.c_str());
  const bool as_written = written != nullptr && tracked && !tracked->empty() &&
                          platform::crypto::sha256_hex(*tracked) == std::string_view(written);
  const bool from_line = written != nullptr;
  if (from_line) ::unsetenv(written_variable.c_str());
  if (as_written)
    body = *tracked;
  else if (tracked && *tracked != *text)
    put(stderr, "[vorbix] " + script + " differs from the script this vorbix writes, so vorbix ran its own copy; " +
                    "rewrite it with: vorbix setup hooks\n");
  if (script == hooks::scripts::kGateScriptPath && body == *text) hand_gate_answer();
  if (from_line)
    body = "trap 'vorbix_status=$?; [ \"$vorbix_status\" = 0 ] || exit " +
           std::to_string(hooks::scripts::kRefusedStatus) + "' EXIT\n" + body;
  std::fflush(stdout);
  const char* argv[] = {"bash", "-c", body.c_str(), script.c_str(), nullptr};
  ::execvp("bash", const_cast<char* const*>(argv));
  const std::error_code ec(errno, std::generic_category());
  put(stderr, "vorbix: cannot run bash for " + script + ": " + ec.message() + "\n");
  throw CommandExit{127};
}

Validation validate_text(const std::string& content) {
  Validation out;
  shared::FieldReport report;
  try {
    report = shared::validate_attestation_fields(platform::yaml::load(shared::strip_yaml_delimiters(content)));
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& w : report.warnings) out.warnings += "[vorbix] Warning: " + one_line(w) + "\n";
  if (report.errors.empty()) return out;
  out.box = std::string("\n  ✦ vorbix · attestation fields invalid\n  ") + kRule + "\n";
  for (const auto& e : report.errors) out.box += "  ✘ " + one_line(e) + "\n";
  out.box += "\n  Skip field validation: VORBIX_NO_VERIFY=1 git commit ...\n\n";
  out.status = 1;
  return out;
}

std::optional<long long> stale_days(const Json& config) noexcept {
  try {
    const Json none = Json::object();
    const Json& cache = config.is_object() && config.contains("cache") ? config["cache"] : none;
    if (!cache.is_object()) return std::nullopt;
    const Json& last_synced = platform::json::member(cache, "last_synced");
    if (!last_synced.is_string() || last_synced.get_ref<const std::string&>().empty()) return std::nullopt;
    const Json threshold = cache.contains("stale_after_hours") ? cache["stale_after_hours"] : Json(kDefaultStaleAfterHours);
    if (!threshold.is_number()) return std::nullopt;

    const auto when = services::context_cache::_parse_sync_time(last_synced.get_ref<const std::string&>());
    if (!when) return std::nullopt;
    const double age_hours = std::chrono::duration<double>(platform::time::now() - *when).count() / 3600.0;
    if (!(age_hours > threshold.get<double>())) return std::nullopt;
    return std::max(1LL, static_cast<long long>(std::floor(age_hours / 24.0)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::commands::hook_runtime_cmd

namespace vorbix::cli {

void attach_hook_runtime_cmd(CLI::App& root) {
  namespace rt = vorbix::commands::hook_runtime_cmd;
  CLI::App* group = hide(add_group(root, "_hook-runtime", "Operations the committed hook scripts call."));

  add_command(*group, "version", "Print the installed version.", [] { rt::put(stdout, std::string(__version__) + "\n"); });

  auto file = std::make_shared<std::string>();
  CLI::App* validate = add_command(*group, "validate", "Check a pending attestation's fields.",
                                   [file] { rt::run_validate(*file); });
  validate->add_option("FILE", *file, "The pending attestation.")->required();

  auto config = std::make_shared<std::string>();
  CLI::App* stale = add_command(*group, "stale", "Print the context's age in days when it is stale.",
                                [config] { rt::run_stale(*config); });
  stale->add_option("CONFIG", *config, "The local configuration.")->required();

  struct GateArgs {
    std::string config, attestation;
    bool diff_hash = false;
  };
  auto gate_args = std::make_shared<GateArgs>();
  CLI::App* gate = add_command(*group, "gate", "Answer the gate script's questions in one call.", [gate_args] {
    rt::run_gate(gate_args->config, gate_args->attestation, gate_args->diff_hash);
  });
  gate->add_option("CONFIG", gate_args->config, "The local configuration.")->required();
  gate->add_option("ATTESTATION", gate_args->attestation, "The pending attestation whose fields to check.");
  gate->add_flag("--diff-hash", gate_args->diff_hash, "Also print the staged diff's hash (CR bytes dropped).");

  auto script = std::make_shared<std::string>();
  CLI::App* run = add_command(*group, "run", "Run this version's text of a hook script.",
                              [script] { rt::run_script(*script); });
  run->add_option("SCRIPT", *script, "The script's path from the top of the work tree.")->required();

  auto value = std::make_shared<std::string>();
  CLI::App* escape = add_command(*group, "json-escape", "Print a value as a JSON string.",
                                 [value] { rt::run_json_escape(*value); });
  escape->add_option("VALUE", *value, "The text to encode.")->required();
}

}  // namespace vorbix::cli
