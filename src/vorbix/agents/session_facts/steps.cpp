// The English activity steps of one session.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/errors.hpp"

namespace vorbix::agents::session_facts {

namespace {

// Hands back the same reference it was given, so the check can sit inside an expression. Anything
// but a map throws TypeError, with `what` opening the message.
const Json& require_map(const Json& entry, const char* what) {
  if (!entry.is_object()) throw TypeError(std::string(what) + " is not a map");
  return entry;
}

// A missing key and an explicit null both read as 0. A value of another type, such as text, throws
// from the JSON library instead of counting as 0.
std::int64_t count_of(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0;
  return it->get<std::int64_t>();
}

std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// Categories in order of their first mark.
class Order {
 public:
  // The set's insert tells whether the category is new, so a repeated mark never moves it: edit,
  // test, edit gives edit, test.
  void mark(const std::string& category) {
    if (seen_.insert(category).second) order_.push_back(category);
  }
  const std::vector<std::string>& categories() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::set<std::string> seen_;
};

// The first match wins, so a tool in both the read and the write set counts as "explore". "Agent"
// and "vorbix" are compared literally because classify_tool_with files such calls under those
// fixed row names, whatever the tool was called.
std::optional<std::string> trace_category(const Json& entry, const ToolVocabulary& vocab) {
  auto it = entry.find("tool");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& tool = it->get_ref<const std::string&>();
  if (vocab.read_tools.count(tool)) return "explore";
  if (vocab.write_tools.count(tool) || vocab.delete_tools.count(tool)) return "edit";
  if (tool == "Agent") return "agent";
  if (vocab.web_tools.count(tool)) return "web";
  if (tool == "vorbix") return "vorbix";
  return std::nullopt;
}

Json step(const std::string& kind, const std::string& text) { return Json{{"kind", kind}, {"text", text}}; }

}  // namespace

// Works in two phases: tally and mark every category first, then write one step per marked
// category. The order of the marking blocks (trace, commands, summary, files) is therefore the
// order of the steps, and moving a block reorders the result.
JsonList derive_activity_steps(const JsonList& trace, const JsonList& written_files, const JsonList& commands,
                               const Json& milestone_summary, const ToolVocabulary& vocab) {
  std::int64_t test_files = 0;
  std::int64_t migration_files = 0;
  for (const Json& file : written_files) {
    // A file of neither kind yields an empty optional, which equals neither string, so it stays a
    // plain edit. An entry without "path" throws from at().
    const auto kind = classify_written_file_kind(require_map(file, "a written file").at("path").get<std::string>());
    if (kind == "test") ++test_files;
    if (kind == "migration") ++migration_files;
  }
  // A file has at most one kind, so this cannot go below zero: 5 written files with 2 tests and 1
  // migration leave 2. The cast comes first to keep the subtraction signed.
  const std::int64_t plain_edited = static_cast<std::int64_t>(written_files.size()) - test_files - migration_files;

  Order order;
  std::map<std::string, std::int64_t> trace_counts;
  std::map<std::string, std::int64_t> cmd_counts;
  std::map<std::string, Json> cmd_last_failed;  // true, false or null

  for (const Json& entry : trace) {
    auto category = trace_category(require_map(entry, "a trace entry"), vocab);
    if (!category) continue;
    // Rows of several tools add up in one category: two read tools with counts 3 and 2 give
    // "explore" 5. A row with count 0 still marks its category, and the n > 0 checks below drop
    // it.
    trace_counts[*category] += count_of(entry, "count");
    order.mark(*category);
  }

  for (const Json& command : commands) {
    const Json& entry = require_map(command, "a command");
    const auto text = entry.find("command");
    // A command that is missing or not text is classified as empty text, not rejected.
    auto category = classify_milestone_command(text != entry.end() && text->is_string()
                                                   ? std::string_view(text->get_ref<const std::string&>())
                                                   : std::string_view());
    if (!category) continue;
    ++cmd_counts[*category];
    // An unknown outcome leaves the last known one in place.
    if (auto failed = command.find("failed"); failed != command.end() && failed->is_boolean()) {
      cmd_last_failed[*category] = *failed;
    }
    order.mark(*category);
  }

  // Anything but a map, null included, skips this block and leaves the tallies from `commands` in
  // force.
  if (milestone_summary.is_object()) {
    std::vector<std::pair<std::string, const Json*>> entries;
    for (auto it = milestone_summary.begin(); it != milestone_summary.end(); ++it) {
      entries.emplace_back(it.key(), &require_map(it.value(), "a milestone summary"));
    }
    // Entries without a first_sequence sort as 0, ahead of positive ones; equal values keep the
    // map's own order. The pointers refer into milestone_summary, which outlives them.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return count_of(*a.second, "first_sequence") < count_of(*b.second, "first_sequence");
    });
    for (const auto& [category, summary] : entries) {
      // Replaces the tally, never adds to it: 2 tests counted from `commands` and 5 in the summary
      // give 5. Categories that the summary does not name keep their own tally.
      cmd_counts[category] = count_of(*summary, "count");
      // A summary without "last_failed" sets null, which also clears an outcome learned from
      // `commands`.
      cmd_last_failed[category] = summary->value("last_failed", Json(nullptr));
      order.mark(category);
    }
  }

  // Matters only when the trace held no edit row; otherwise "edit" keeps its earlier place.
  if (plain_edited > 0) order.mark("edit");
  if (test_files > 0) order.mark("wrote-tests");
  if (migration_files > 0) order.mark("migrations");

  auto trace_n = [&](const char* c) { return trace_counts.count(c) ? trace_counts[c] : 0; };
  auto cmd_n = [&](const char* c) { return cmd_counts.count(c) ? cmd_counts[c] : 0; };

  JsonList steps;
  // A category with no branch here, which a milestone summary may bring, produces no step.
  for (const std::string& kind : order.categories()) {
    if (kind == "explore") {
      const auto n = trace_n("explore");
      if (n > 0) steps.push_back(step(kind, "Explored the codebase (" + std::to_string(n) + " read" + plural(n) + ")"));
    } else if (kind == "edit") {
      // The number comes from the written files, not from the trace's edit calls. A session that
      // edited only test files has "edit" marked but gets no edit step.
      if (plain_edited > 0) {
        steps.push_back(step(kind, "Edited " + std::to_string(plain_edited) + " file" + plural(plain_edited)));
      }
    } else if (kind == "agent") {
      const auto n = trace_n("agent");
      if (n > 0) steps.push_back(step(kind, "Delegated to " + std::to_string(n) + " subagent" + plural(n)));
    } else if (kind == "web") {
      const auto n = trace_n("web");
      if (n > 0) steps.push_back(step(kind, "Searched the web (" + std::to_string(n) + "\u00d7)"));
    } else if (kind == "vorbix") {
      const auto n = trace_n("vorbix");
      if (n > 0) steps.push_back(step(kind, "Checked vorbix rules/context (" + std::to_string(n) + "\u00d7)"));
    } else if (kind == "test") {
      const auto n = cmd_n("test");
      if (n <= 0) continue;
      // Three states: true adds both the words and the "failed" field, false adds only the field,
      // null adds neither. Three runs with the last one failed read "Ran tests/checks (3×, last
      // failed)".
      const Json failed = cmd_last_failed.count("test") ? cmd_last_failed["test"] : Json(nullptr);
      const bool last_failed = failed.is_boolean() && failed.get<bool>();
      Json s = step(kind, "Ran tests/checks (" + std::to_string(n) + "\u00d7" + (last_failed ? ", last failed" : "") + ")");
      if (failed.is_boolean()) s["failed"] = failed;
      steps.push_back(std::move(s));
    } else if (kind == "commit") {
      const auto n = cmd_n("commit");
      if (n > 0) steps.push_back(step(kind, "Committed (" + std::to_string(n) + "\u00d7)"));
    } else if (kind == "push") {
      if (cmd_n("push") > 0) steps.push_back(step(kind, "Pushed"));
    } else if (kind == "install") {
      if (cmd_n("install") > 0) steps.push_back(step(kind, "Installed dependencies"));
    } else if (kind == "lint") {
      if (cmd_n("lint") > 0) steps.push_back(step(kind, "Linted"));
    } else if (kind == "wrote-tests") {
      steps.push_back(step(kind, "Wrote tests (" + std::to_string(test_files) + " file" + plural(test_files) + ")"));
    } else if (kind == "migrations") {
      steps.push_back(step(kind, "Edited migrations"));
    }
  }
  return steps;
}

}  // namespace vorbix::agents::session_facts
