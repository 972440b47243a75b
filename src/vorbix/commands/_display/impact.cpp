// The architecture impact view: touched elements by category as a tree,
// triggered rules, the changed files with their status, a summary line.
#include <algorithm>
#include <array>
#include <utility>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::commands::_display {

namespace text = platform::text;
using namespace detail;
using display::output::GLINT;
using display::output::SPARK;

namespace {

struct StatusLook {
  std::string_view status;
  std::string_view glyph;
  std::string_view color;
};
// _STATUS_GLYPH and _STATUS_COLOR in one table; any other status looks like "M".
constexpr std::array<StatusLook, 3> _STATUS_LOOK{{{"A", "+", "green"}, {"M", "~", "yellow"}, {"D", "-", "red"}}};

// The fallback is picked by position, so "M" has to stay the second row of the table: a status
// such as "R" then shows as a yellow "~". The returned reference points into the constant table
// and stays valid.
const StatusLook& look_of(std::string_view status) {
  for (const StatusLook& look : _STATUS_LOOK)
    if (look.status == status) return look;
  return _STATUS_LOOK[1];
}

// "data_model" gives "Data Model".
std::string category_label(std::string_view category) {
  return shown_text(text::title(text::replace_all(category, "_", " ")));
}

// Returns the number of tree nodes printed, which the summary line reports as entries.
int render_elements(const display::output::Console& console,
                    const std::map<std::string, std::set<std::string>>& touched, const Json& state_data,
                    const ImpactView& view) {
  namespace monitor = services::monitor_data;
  // Categories in the order they first appear among the sorted dot paths.
  std::vector<std::pair<std::string, std::vector<std::string>>> categories;
  for (const auto& [dot_path, files] : touched) {
    // "architecture.api" gives "architecture". A path without a dot is its own category, because
    // find() then returns npos and substr() takes the whole text.
    const std::string category = dot_path.substr(0, dot_path.find('.'));
    auto group = std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.first == category; });
    // Adding to the vector can move its contents and invalidate iterators, so `group` is taken
    // anew from the result of emplace before it is used.
    if (group == categories.end()) group = categories.emplace(categories.end(), category, std::vector<std::string>{});
    group->second.push_back(dot_path);
  }
  // Also guards the optional: relevant_facts is dereferenced in the loop only when this is true.
  const bool with_facts = view.verbose && view.relevant_facts && !view.relevant_facts->empty();
  int elements = 0;
  for (const auto& [category, dot_paths] : categories) {
    console.print("  [bold]" + category_label(category) + "[/bold]");
    for (const auto& [dot_path, depth] : monitor::build_element_tree(dot_paths, state_data)) {
      // Four blanks for the root level and four more per level: depth 0 gives 4, depth 2 gives 12.
      const std::string indent(4 + 4 * static_cast<std::size_t>(depth), ' ');
      console.print(indent + "[cyan]" + SPARK + "[/cyan] [bold]" +
                    shown_text(monitor::get_element_display_name(dot_path, state_data)) + "[/bold]");
      if (with_facts) {
        auto facts = view.relevant_facts->find(dot_path);
        if (facts != view.relevant_facts->end())
          for (const std::string& fact : facts->second)
            console.print(indent + "  [dim]" + GLINT + " " + shown_text(fact) + "[/dim]");
      }
      ++elements;
    }
  }
  return elements;
}

// Each rule must carry slug, type and label, since at() throws on a missing key. The sort works on
// pointers into `rules`, which avoids copying the entries and leaves the caller's order untouched.
void render_rules(const display::output::Console& console, const Json& rules) {
  std::vector<const Json*> ordered;
  for (const auto& rule : rules) ordered.push_back(&rule);
  // Slugs compare as plain text, so "r10" comes before "r2"; equal slugs keep their original
  // order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
    return platform::value_text::str(a->at("slug")) < platform::value_text::str(b->at("slug"));
  });
  console.print();
  for (const Json* rule : ordered)
    console.print("  [yellow]⚠[/yellow] [dim]" + shown_text(text::upper(platform::value_text::str(rule->at("type")))) +
                  ":[/dim] " + shown(rule->at("label")));
}

// Relies on `files` already containing every unmapped path, as render_impact arranges; otherwise
// the "new" count would not match the lines listed.
void render_files(const display::output::Console& console, const std::set<std::string>& files,
                  const std::set<std::string>& unmapped, const ImpactView& view) {
  const std::size_t new_count = unmapped.size();
  console.print();
  console.print(new_count > 0 ? "  [bold]Files[/bold] [dim](" + std::to_string(new_count) + " new)[/dim]"
                              : std::string("  [bold]Files[/bold]"));
  for (const std::string& file : files) {
    const bool is_new = unmapped.count(file) > 0;
    // The plus sign has two meanings. With statuses known it marks an added file, and a missing
    // map entry gets its own note; without them it marks a file that is not in the map. The legend
    // at the end follows the same split.
    if (view.file_statuses) {
      auto status = view.file_statuses->find(file);
      // A file with no recorded status is shown as modified.
      const StatusLook& look = look_of(status == view.file_statuses->end() ? "M" : status->second);
      const std::string color(look.color);
      console.print("    [" + color + "]" + std::string(look.glyph) + "[/" + color + "] [dim]" + shown_text(file) +
                    "[/dim]" + (is_new ? "  [dim]· not in map[/dim]" : ""));
    } else if (is_new) {
      console.print("    [green]+[/green] [dim]" + shown_text(file) + "[/dim]");
    } else {
      console.print("    [dim]" + shown_text(file) + "[/dim]");
    }
  }
  const std::string glint(GLINT);
  if (view.file_statuses) {
    std::string legend = "+ added " + glint + " ~ modified " + glint + " - deleted";
    if (new_count > 0) legend += " " + glint + " · not in map (" + std::to_string(new_count) + ")";
    console.print();
    console.print("    [dim]" + legend + "[/dim]");
  } else if (new_count > 0) {
    console.print("    [dim]+ = not in the map yet, mapped on next analysis[/dim]");
  }
}

}  // namespace

void render_impact(const display::output::Console& console,
                   const std::map<std::string, std::set<std::string>>& touched, const Json& rules,
                   const std::set<std::string>& unmapped, const Json& state_data, bool has_rules,
                   const ImpactView& view) {
  if (!view.header.empty()) {
    console.print();
    // Removes the program name wherever it occurs in the title: "vorbix state impact" becomes
    // "state impact".
    display::output::command_header(text::replace_all(view.header, "vorbix ", ""), console);
  }
  // Null or scalar rules count as none. The type test is needed because a scalar is not empty to
  // the JSON library and would report a size of 1.
  const bool no_rules = !rules.is_structured() || rules.empty();
  // With nothing to show, the footer suffix tells the live view from a single run and selects the
  // wording. The early return also skips the summary and the attestation hint.
  if (touched.empty() && unmapped.empty() && no_rules) {
    if (!view.footer_suffix.empty()) {
      console.print("  [dim]Watching for file changes...[/dim]");
      console.print("  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]");
    } else {
      console.print("  [dim]No file paths found in plan.[/dim]");
    }
    return;
  }

  // A set, so a file that touches several elements is listed and counted once: a.cpp under two dot
  // paths plus an unmapped b.cpp makes 2 files.
  std::set<std::string> files(unmapped);
  for (const auto& [dot_path, paths] : touched) files.insert(paths.begin(), paths.end());

  // Has to run before the summary is built, because the entry count is known only once the tree
  // has been printed.
  const int elements = render_elements(console, touched, state_data, view);
  if (has_rules && !no_rules) render_rules(console, rules);
  if (!files.empty()) render_files(console, files, unmapped, view);

  const std::string glint(GLINT);
  const std::size_t rule_count = no_rules ? 0 : rules.size();
  // `has_rules` decides whether rules are mentioned at all, so a true flag with an empty set reads
  // "0 rules", while a false one leaves the part out.
  const std::string rule_text =
      has_rules ? " " + glint + " " + std::to_string(rule_count) + " rule" + (rule_count == 1 ? "" : "s") : "";
  const std::string suffix = view.footer_suffix.empty() ? "" : " " + glint + " " + shown_text(view.footer_suffix);
  console.print();
  // Each count picks its own ending: one file and two elements read "1 file" and "2 entries", with
  // the glint between the parts.
  console.print("  [dim]" + std::to_string(files.size()) + " file" + (files.size() == 1 ? "" : "s") + " " + glint +
                " " + std::to_string(elements) + " entr" + (elements == 1 ? "y" : "ies") + rule_text + suffix +
                "[/dim]");
  console.print();

  if (view.attest_hint) {
    console.print("  [dim]This is a starting point from the current map, not a complete[/dim]");
    console.print("  [dim]impact analysis. Author your own attestation for everything you[/dim]");
    console.print("  [dim]changed — including new elements and anything marked '· not in map'.[/dim]");
    console.print();
  }
}

}  // namespace vorbix::commands::_display
