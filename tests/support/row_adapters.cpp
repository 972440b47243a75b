#include "support/row_adapters.hpp"

#include <memory>
#include <initializer_list>
#include <utility>

namespace vorbix::testing {

namespace registry = vorbix::agents::registry;

namespace {

// Answers the adapter interface from values given at construction, so nothing on the machine is
// looked at, not even for detect.
class RowAdapter : public agents::base::AgentAdapter {
 public:
  RowAdapter(const std::string& name, std::vector<Json> rows, std::optional<Json> session_start, bool detect)
      : rows_(std::move(rows)), session_start_(std::move(session_start)), detect_(detect) {
    // The name belongs to the base class, so it is assigned in the body and cannot stand in the
    // initializer list.
    name_ = name;
  }
  bool detect() const override { return detect_; }
  std::vector<Json> get_hook_configs() const override { return rows_; }
  std::optional<Json> get_session_start_config() const override { return session_start_; }

 private:
  std::vector<Json> rows_;
  std::optional<Json> session_start_;
  bool detect_;
};

// A null matcher leaves the key out, while an empty string keeps it with an empty value; the
// cursor row uses the first, the SessionStart rows the second.
Json row(const char* type, const char* event, const char* matcher, const char* command, const char* phase) {
  Json r = Json::object();
  r["type"] = type;
  r["event"] = event;
  if (matcher) r["matcher"] = matcher;
  r["command"] = command;
  r["phase"] = phase;
  return r;
}

// Takes the row by value and returns it with the phases listed under "answers", in the order
// given, so it can wrap a call of row in place.
Json answering(Json r, std::initializer_list<const char*> phases) {
  r["answers"] = Json::array();
  for (const char* phase : phases) r["answers"].push_back(phase);
  return r;
}

Json sync_row(const char* type) {
  Json r = Json::object();
  r["type"] = type;
  r["event"] = "SessionStart";
  r["command"] = "vorbix sync --session-start";
  r["phase"] = "session_sync";
  return r;
}

// A single PreToolUse row covers both commit and push through its "answers" list, where devin
// below has a row of its own for each phase.
registry::AdapterPtr codex() {
  const char* t = "codex-hook";
  return row_adapter("codex-cli",
                     {row(t, "SessionStart", "", "vorbix rules context --phase session_start --event SessionStart --agent codex-cli", "session_start"),
                      answering(row(t, "PreToolUse", "^Bash$", "vorbix rules context --with-gates --event PreToolUse --agent codex-cli", "enforcement"),
                                {"pre_commit", "pre_push"})},
                     sync_row(t));
}

// Three rows share the event PreToolUse and the matcher "exec" and differ only in command and
// phase, so code that tells rows apart by event and matcher alone would merge them.
registry::AdapterPtr devin() {
  const char* t = "devin-hook";
  return row_adapter("devin",
                     {row(t, "SessionStart", "", "vorbix rules context --phase session_start --event SessionStart --agent devin", "session_start"),
                      row(t, "PreToolUse", "exec", "vorbix rules context --phase pre_commit --event PreToolUse --agent devin", "pre_commit"),
                      row(t, "PreToolUse", "exec", "vorbix rules context --phase pre_push --event PreToolUse --agent devin", "pre_push"),
                      row(t, "PreToolUse", "exec", "vorbix rules context --event PreToolUse --agent devin", "enforcement"),
                      row(t, "PostToolUse", "exit_plan_mode", "vorbix ledger mark spec-approved --from-hook --agent devin", "auto_mark_spec_approved"),
                      row(t, "PermissionRequest", "", "vorbix attention record --from-hook --agent devin", "attention")},
                     sync_row(t));
}

registry::AdapterPtr gemini() {
  return row_adapter("gemini-cli", {row("gemini-hook", "SessionStart", "",
                                        "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli",
                                        "session_start")});
}

// The sync is chained into the one command and not given as a separate session-start row. Its
// output is discarded, so only the rules context is printed, and the semicolon runs the second
// part even when the sync fails.
registry::AdapterPtr cursor() {
  return row_adapter("cursor", {row("cursor-hook", "sessionStart", nullptr,
                                    "vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase session_start --agent cursor",
                                    "session_start")});
}

// The built adapter when it declares rows, else the stand-in.
registry::AdapterPtr built_or(const std::string& name, registry::AdapterPtr stand_in) {
  auto built = registry::get_adapter_by_name(name);
  return built && !built->get_hook_configs().empty() ? built : stand_in;
}

}  // namespace

registry::AdapterPtr row_adapter(const std::string& name, std::vector<Json> rows, std::optional<Json> session_start,
                                 bool detect) {
  return std::make_shared<RowAdapter>(name, std::move(rows), std::move(session_start), detect);
}

RowAdapters::RowAdapters() {
  // The reset comes before the lookups below, so that they are not answered from a list set
  // earlier.
  registry::set_adapters_for_tests(std::nullopt);
  std::vector<registry::AdapterPtr> list = {
      registry::get_adapter_by_name("claude-code"), built_or("devin", devin()),
      built_or("cursor", cursor()),                 built_or("codex-cli", codex()),
      row_adapter("opencode", {}),                  built_or("gemini-cli", gemini()),
      row_adapter("aider", {}),
  };
  registry::set_adapters_for_tests(std::move(list));
}

// Resets the registry and does not bring back a list that was set before this object was made.
RowAdapters::~RowAdapters() { registry::set_adapters_for_tests(std::nullopt); }

}  // namespace vorbix::testing
