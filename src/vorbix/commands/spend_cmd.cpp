/*
 * Fetches the session cost figures of the linked project and either emits the payload as JSON or
 * renders it as terminal lines. The renderer hands one vector to add_rows and add_session, which
 * append to it, so the order of the calls is the order of the output. Small helpers stand between
 * payload and text: they replace missing or mistyped values by defaults and keep "no cost known"
 * apart from a cost of zero. Payload strings are escaped on their way into a line because the
 * lines carry markup.
 */
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/spend_cmd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::spend_cmd {

namespace text = vorbix::platform::text;
using platform::json::member;

namespace {

const Json& map_or_empty(const Json& value) {
  // Static because the function returns a reference: a local fallback would be gone before the
  // caller could look anything up in it.
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

std::optional<double> number(const Json& value) {
  // Numeric text such as "12" is not converted. The empty result lets callers tell a missing cost
  // from a real 0.
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::string count(const Json& value) {
  // Integers print exactly, other numbers go through the shared value formatting, and the rest,
  // such as null or the text "3", count as "0".
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) return platform::value_text::str(value);
  return "0";
}

// "1 session", "2 sessions": the count and the noun as the count needs it.
std::string counted(const Json& value, const std::string& noun) {
  const std::string n = count(value);
  // The noun is chosen from the finished text, so only "1" stays singular and a missing count
  // reads "0 sessions".
  return n + " " + noun + (n == "1" ? "" : "s");
}

std::string with_commas(std::string digits) {
  const bool negative = !digits.empty() && digits.front() == '-';
  // Marks where the digits start, so no comma follows the sign: "-123456" becomes "-123,456", not
  // "-,123,456".
  const std::size_t first = negative ? 1 : 0;
  // Works from the right so that positions still to come are not shifted: "1234567" gets a comma
  // at 4, then at 1, giving "1,234,567". The index is signed because it can step below zero, here
  // to -2.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > static_cast<std::ptrdiff_t>(first);
       at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

std::string whole(double value) {
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double rounded = text::round_half_even(value);
  // Infinity and NaN must be handled before the cast, since converting them to an integer is
  // undefined.
  if (!std::isfinite(rounded)) return platform::value_text::str(Json(rounded));
  return std::to_string(static_cast<long long>(rounded));
}

// Whole dollars only: 1234.5 rounds to 1234 and shows as "$1,234", while 0.4 shows as "$0".
std::string money(double value) { return "$" + with_commas(whole(value)); }

// The payload value as shown (unescaped); `fallback` for null.
std::string shown_or(const Json& value, std::string_view fallback) {
  if (value.is_null()) return std::string(fallback);
  return platform::value_text::str(value);
}

std::string text_or(const Json& value, std::string_view fallback) {
  // For values that go into a line without padding; add_rows takes shown_or directly because it
  // pads first.
  return display::output::escape(shown_or(value, fallback));
}

std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = text::length(s);
  // Text already at or over the width is returned whole, so a long value pushes the column out
  // instead of being cut. pad_left follows the same rule.
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string pad_left(std::string s, std::size_t width) {
  const std::size_t n = text::length(s);
  if (n < width) s.insert(0, width - n, ' ');
  return s;
}

void add_rows(const Json& rows, std::vector<std::string>& lines) {
  if (!rows.is_array()) return;
  // Pointers into the payload let the rows be sorted without copying them; they stay valid because
  // rows outlives this call.
  std::vector<const Json*> ordered;
  double total = 0;
  for (const Json& row : rows) {
    ordered.push_back(&row);
    total += number(member(row, "estimated_cost_usd")).value_or(0);
  }
  auto key = [](const Json* row) { return number(member(*row, "estimated_cost_usd")).value_or(0); };
  // Rows without a cost sort as 0. Stability keeps rows of equal cost in payload order, so the
  // same payload gives the same lines.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Json* a, const Json* b) { return key(a) > key(b); });
  for (const Json* row : ordered) {
    const auto cost = number(member(*row, "estimated_cost_usd"));
    std::string amount;
    // Tests for presence, not size: a cost of 0 shows as "$0", while a row without one falls back
    // to its input tokens, 12000 giving "12,000 in".
    if (cost) {
      amount = money(*cost);
    } else {
      const Json& input = member(map_or_empty(member(*row, "tokens")), "input");
      amount = with_commas(input.is_number() ? whole(input.get<double>()) : "0") + " in";
    }
    // Widths count the text as shown, so escaping comes after the padding.
    std::string line = "    " + display::output::escape(pad_right(shown_or(member(*row, "task_type"), "?"), 10)) +
                       " " + pad_left(amount, 8);
    // The total test prevents a division by zero when no row has a cost. Costs of 30 and 10 show
    // 75% and 25%; each share is rounded on its own, so three equal rows show 33% each and add up
    // to 99.
    if (cost && total != 0) line += " (" + whole(*cost / total * 100) + "%)";
    line += " · " + counted(member(*row, "commits"), "commit");
    lines.push_back(std::move(line));
  }
}

std::string commit_label(const Json& commit) {
  const Json& summary = member(commit, "summary");
  // An empty or non-text summary falls back to the sha. Both branches refer into the payload, so
  // nothing is copied.
  const Json& label = (summary.is_string() && !summary.get_ref<const std::string&>().empty()) ? summary
                                                                                              : member(commit, "sha");
  if (label.is_null()) return "";
  // Cut first and escaped after: cutting escaped text could split an escape sequence and would
  // count its extra characters towards the 48.
  return display::output::escape(text::prefix(platform::value_text::str(label), 48));
}

void add_session(const Json& session, std::vector<std::string>& lines) {
  if (!session.is_object() || session.empty()) return;
  const auto cost = number(member(session, "estimated_cost_usd"));
  std::vector<std::string> labels;
  const Json& commits = member(session, "commits");
  // At most two commits are named, however many the session has.
  if (commits.is_array())
    for (std::size_t i = 0; i < commits.size() && i < 2; ++i) labels.push_back(commit_label(commits[i]));
  std::string shipped = text::join(labels, ", ");
  // Applies when there are no commits, or a single one with neither summary nor sha.
  if (shipped.empty()) shipped = "nothing shipped";
  lines.push_back("  most expensive session: " + (cost ? money(*cost) : std::string("unpriced")) + " · " +
                  text_or(member(session, "model"), "?") + " · " + shipped);
}

}  // namespace

std::vector<std::string> render_spend_summary(const Json& stats) {
  std::vector<std::string> lines;
  const Json& days = member(stats, "days");
  lines.push_back("  [dim]spend · last " + (days.is_null() ? std::string("30") : text_or(days, "30")) + " days[/dim]");

  const Json& totals = map_or_empty(member(stats, "totals"));
  std::string head = "  " + counted(member(totals, "sessions"), "session") + " · " +
                     counted(member(totals, "commits"), "commit");
  // Without a total cost this piece is left out instead of claiming "$0". A full head reads like
  // "12 sessions · 1 commit · est. $1,234".
  if (const auto cost = number(member(totals, "estimated_cost_usd"))) head += " · est. " + money(*cost);
  const Json& backfilled = member(totals, "backfilled");
  if (platform::value_text::truthy(backfilled)) head += " · " + text_or(backfilled, "0") + " backfilled";
  lines.push_back(std::move(head));

  add_rows(member(stats, "by_task_type"), lines);
  add_session(member(stats, "most_expensive_session"), lines);

  // map_or_empty covers a payload without pricing, so the lookup ends in a non-array and the line
  // is skipped.
  const Json& unpriced = member(map_or_empty(member(stats, "pricing")), "unpriced_models");
  if (unpriced.is_array() && !unpriced.empty()) {
    std::vector<std::string> names;
    for (const Json& name : unpriced) names.push_back(text_or(name, ""));
    lines.push_back("  [dim]token-only (no price table): " + text::join(names, ", ") + "[/dim]");
  }
  return lines;
}

void show(int days, bool as_json) {
  namespace shared = shared_services::shared;
  const auto repo_root = shared::get_repo_root();
  Json config = shared::load_local_config(repo_root);
  if (!config.is_object()) config = Json::object();
  // The project is tested before the key here, so a repository that lacks both is told about the
  // project.
  const Json project_id = _display::require_project(config, "Spend", {.fatal = true});
  const auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) throw CommandError("Not signed in — run vorbix auth login");
  _api::require_api_url(api_url);
  Json stats;
  try {
    stats = protocol::http_client::fetch_attestation_stats(api_key, api_url, project_id, days);
  } catch (const Error& failure) {
    // Failures of the Error family become a CommandError with the same text; exceptions of other
    // types pass through unchanged.
    throw CommandError(failure.what());
  }
  // The payload is emitted as fetched; the rendering defaults apply only to the terminal form.
  if (as_json) return _json_contract::emit(stats);
  for (const auto& line : render_spend_summary(stats)) display::output::console().print(line);
}

}  // namespace vorbix::commands::spend_cmd

namespace vorbix::cli {

void attach_spend_cmd(CLI::App& root) {
  namespace sc = vorbix::commands::spend_cmd;
  // The callback on the group itself makes a bare `spend` run the summary. Its literal 30 and
  // false repeat the defaults in Options, so change both together.
  CLI::App* group = add_group(root, "spend",
                                           "Spend by task type, most expensive session, totals.\n\n"
                                           "Examples:\n"
                                           "    vorbix spend                    # same as `spend show`\n"
                                           "    vorbix spend show --days 7\n"
                                           "    vorbix spend show --json        # the stats endpoint payload, verbatim",
                                           [] { sc::show(30, false); });
  struct Options {
    int days = 30;
    bool as_json = false;
  };
  // Shared with the callback because CLI11 fills the fields during parsing, after this function
  // has returned.
  auto options = std::make_shared<Options>();
  CLI::App* show = add_command(*group, "show", "Estimated cost by task type, the most expensive session, and totals.",
                               [options] { sc::show(options->days, options->as_json); });
  // The range is enforced only here, at parsing: 0 or 366 is rejected before show runs, and show
  // does not test it again. capture_default_str takes the current 30 for the help text, so the
  // default must be set by then.
  show->add_option("--days", options->days, "Window ending now.")->check(CLI::Range(1, 365))->capture_default_str();
  show->add_flag("--json", options->as_json, "Machine-readable; same shape as GET .../attestations/stats.");
}

}  // namespace vorbix::cli
