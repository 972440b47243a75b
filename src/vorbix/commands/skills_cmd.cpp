/*
 * Lists and shows skills, adds new ones, and registers both commands under the skills group of the
 * CLI. Listing gathers raw JSON rows from the personal store, a repo cache or the service, filters
 * them, turns each into one uniform record and then prints either contract JSON or marked-up text.
 * Adding reads a file or standard input, resolves the target scope and either saves to the
 * personal store or posts to the service. Both paths build their JSON output through the same
 * record builder, so defaults for slug, id, scope and status are decided in one place.
 */
#include "vorbix/commands/skills_cmd.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/services/context_scope.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::skills_cmd {

namespace {

namespace stdfs = std::filesystem;
namespace contract = _json_contract;
namespace http = protocol::http_client;
namespace output = display::output;
namespace pc = config::personal_context;
namespace text = platform::text;
namespace value_text = platform::value_text;
using platform::json::member;

// Falsy values come back as an empty string, so callers test for absence with empty() instead of
// checking the JSON type.
std::string text_of(const Json& v) { return value_text::truthy(v) ? value_text::str(v) : std::string(); }

// Returns a reference either to the argument or to a shared empty object, so a value of the wrong
// type reads like one with no keys. Callers keep the reference, which means the argument must
// outlive it.
const Json& map_of(const Json& v) {
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

// An object answer yields its "skills" array, or an empty array if that key holds something else.
// Other answers pass through unchanged, even when they are not arrays, so show() checks the type
// again before it loops.
Json skills_of(const Json& answer) {
  if (answer.is_object()) return member(answer, "skills").is_array() ? member(answer, "skills") : Json::array();
  return answer;
}

// Searching backwards from position 0 can match only at the start: "skill:spec" becomes "spec",
// while "spec" stays as it is.
std::string without_prefix(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s;
}

std::string _source_label(const std::string& source) {
  if (source.empty()) return "unknown";
  if (source == "platform") return "vorbix";
  if (source == "project") return "custom";
  return source;
}

// Unlike the label above, an unrecognised source gives no badge at all. The source is inserted
// unescaped because only the two literal words tested here can reach that line.
std::string _source_badge(const std::string& source) {
  if (source == "platform") return " [dim](vorbix)[/dim]";
  if (source == "system" || source == "personal") return " [dim](" + source + ")[/dim]";
  if (source == "project") return " [dim](custom)[/dim]";
  return "";
}

// A "name" key in the metadata wins by being present, whatever its value. The contextType fallback
// keeps its prefix, so a skill without a metadata name appears as "skill:spec".
std::string display_name(const Json& skill, const std::string& last) {
  const Json& meta = map_of(member(skill, "metadata"));
  if (meta.contains("name")) return value_text::str(meta.at("name"));
  if (member(skill, "contextType").is_string()) return member(skill, "contextType").get<std::string>();
  return last;
}

// Rows that carry no source of their own fall back to the scope written in their metadata.
std::string source_of(const Json& skill) {
  const std::string source = text_of(member(skill, "source"));
  return source.empty() ? text_of(member(map_of(member(skill, "metadata")), "scope")) : source;
}

// Each persona is escaped here, so callers append the result to markup as it is; escaping it again
// would alter the text. Anything but an array gives an empty string, which callers treat as
// nothing to show.
std::string personas_text(const Json& meta) {
  std::vector<std::string> out;
  if (const Json& p = member(meta, "personas"); p.is_array())
    for (const Json& v : p) out.push_back(output::escape(value_text::str(v)));
  return text::join(out, ", ");
}

void _display_skills_list(const Json& skills) {
  std::vector<std::string> lines;
  for (const Json& skill : skills) {
    const Json& meta = map_of(member(skill, "metadata"));
    // Skill fields are escaped before they join the markup, so a bracket in a name prints as text
    // instead of being read as a tag.
    std::string line = "  [bold]" + output::escape(display_name(skill, "?")) + "[/bold]";
    if (const std::string category = text_of(member(meta, "category")); !category.empty())
      line += " [dim](" + output::escape(category) + ")[/dim]";
    line += _source_badge(source_of(skill));
    if (const std::string personas = personas_text(meta); !personas.empty())
      line += " [dim]\xE2\x86\x92 " + personas + "[/dim]";
    // Only an explicit false adds the marker; a missing value counts as enabled. The backslash
    // makes the bracket literal, since "[disabled]" would otherwise look like a markup tag.
    if (member(skill, "enabled") == Json(false)) line += " [dim]\\[disabled][/dim]";
    lines.push_back(line);
  }
  output::SectionOptions options;
  output::section_display("Skills", text::join(lines, "\n"), options);
}

// The heading lines as markup, the content as Markdown.
void _display_skill_detail(const Json& skill) {
  const Json& meta = map_of(member(skill, "metadata"));
  std::vector<std::string> lines{"[bold]" + output::escape(display_name(skill, "Unknown")) + "[/bold]"};
  if (const std::string source = source_of(skill); !source.empty())
    lines.push_back("  [dim]source:[/dim] " + output::escape(_source_label(source)));
  if (const std::string category = text_of(member(meta, "category")); !category.empty())
    lines.push_back("  [dim]category:[/dim] " + output::escape(category));
  if (const std::string personas = personas_text(meta); !personas.empty())
    lines.push_back("  [dim]personas:[/dim] " + personas);
  // The status line appears only when the row has an "enabled" value, and anything other than
  // false reads as enabled.
  if (!member(skill, "enabled").is_null())
    lines.push_back(std::string("  [dim]status:[/dim] ") + (member(skill, "enabled") == Json(false) ? "disabled" : "enabled"));
  output::SectionOptions options;
  output::section_display("Skill", text::join(lines, "\n"), options);
  if (const std::string content = text_of(member(skill, "content")); !content.empty()) {
    output::console().print();
    output::markdown(content);
  }
}

// A failed read and invalid UTF-8 both end as nullopt, so a caller can warn and carry on with one
// check.
std::optional<std::string> read_utf8(const stdfs::path& file) {
  try {
    const std::string bytes = platform::fs::read_bytes(file);
    if (text::is_valid_utf8(bytes)) return bytes;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void warn_skipped(const stdfs::path& file) {
  output::warning(output::escape("skipped " + file.string() + ": not readable as UTF-8 text"));
}

// Returns the raw skill text, with "-" standing for standard input read to its end. Each failure
// goes through output::fail, and the code after those calls counts on them not returning:
// otherwise a failed read would carry on with an empty string.
std::string read_source(const AddOptions& o) {
  if (o.source == "-") {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!text::is_valid_utf8(in)) output::fail("Cannot read " + o.source + ": not valid UTF-8", o.as_json);
    return in;
  }
  // The error_code overload turns a missing path or a failed lookup into a plain false instead of
  // an exception. Directories are rejected here too.
  std::error_code ec;
  if (!stdfs::is_regular_file(o.source, ec)) output::fail("File not found: " + o.source, o.as_json);
  std::string bytes;
  // The file can still be unreadable after the check above, for example through its permissions,
  // so the read has its own error path.
  try {
    bytes = platform::fs::read_bytes(o.source);
  } catch (const std::exception& e) {
    output::fail("Cannot read " + o.source + ": " + e.what(), o.as_json);
  }
  if (!text::is_valid_utf8(bytes)) output::fail("Cannot read " + o.source + ": not valid UTF-8", o.as_json);
  return bytes;
}

void emit_mutation(const std::string& operation, const Json& item) {
  contract::ContextMutationData data;
  data.primitive = "skill";
  data.operation = operation;
  data.item = item;
  contract::emit(data);
}

}  // namespace

// Splits front matter from the body: "---\nname: Spec\n---\nBody" gives {"name": "Spec"} and
// "Body". If a marker is missing, the YAML fails to load or it is not a mapping, the whole text
// comes back untouched with empty metadata, so no content is lost. The body is stripped only when
// the split succeeds.
std::pair<Json, std::string> _parse_skill_md(const std::string& content) {
  if (content.rfind("---", 0) != 0) return {Json::object(), content};
  const std::size_t second = content.find("---", 3);
  if (second == std::string::npos) return {Json::object(), content};
  try {
    Json front = platform::yaml::load(std::string_view(content).substr(3, second - 3));
    // A falsy YAML result becomes an empty object, so the body is still separated from its markers
    // instead of falling through to the whole-text return.
    if (!value_text::truthy(front)) front = Json::object();
    if (front.is_object()) return {front, text::strip(std::string_view(content).substr(second + 3))};
  } catch (const std::exception&) {
  }
  return {Json::object(), content};
}

// Reads the skills directory if there is one, otherwise skills.json. The difference between
// nullopt and an empty array matters to show(): nullopt means no usable cache and may lead to a
// request, while an empty array is a valid answer that stops the search.
std::optional<Json> _read_skills_from_cache(const stdfs::path& cache_dir) {
  const stdfs::path dir = cache_dir / "skills";
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) {
    std::vector<stdfs::path> files;
    // The error_code forms keep a directory error from throwing; the loop then ends with the files
    // found so far.
    for (stdfs::directory_iterator it(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".md") files.push_back(it->path());
    // Directory iteration has no defined order, so sorting keeps the listing stable between runs.
    std::sort(files.begin(), files.end());
    Json rows = Json::array();
    for (const stdfs::path& file : files) {
      const auto content = read_utf8(file);
      if (!content) {
        warn_skipped(file);
        continue;
      }
      auto [front, body] = _parse_skill_md(*content);
      // The scope in the front matter becomes the row's source. Without one the source stays null,
      // and _public_skill applies the caller's default scope.
      const Json source = member(front, "scope");
      rows.push_back(Json{{"contextType", "skill:" + file.stem().string()},
                          {"content", std::move(body)},
                          {"metadata", front},
                          {"enabled", true},
                          {"source", source}});
    }
    // This tests the files found, not the rows built: a directory holding only unreadable .md
    // files returns an empty array after its warnings. A directory with no .md files returns
    // nullopt without looking at skills.json.
    if (files.empty()) return std::nullopt;
    return rows;
  }
  const stdfs::path json_file = cache_dir / "skills.json";
  if (!platform::fs::exists_no_follow(json_file)) return std::nullopt;
  const auto content = read_utf8(json_file);
  if (!content) {
    warn_skipped(json_file);
    return std::nullopt;
  }
  auto parsed = platform::json::try_loads(*content);
  // One row that is not an object rejects the whole file. An empty array passes the test and
  // counts as a valid cache.
  if (!parsed || !parsed->is_array() ||
      !std::all_of(parsed->begin(), parsed->end(), [](const Json& row) { return row.is_object(); }))
    return std::nullopt;
  return *parsed;
}

// Fills the gaps in a raw row. With {"contextType": "skill:spec"}, default scope "project" and
// default id 7, the slug is "spec", the id "project:skill:spec", the scopeId 7 and the status
// "active".
Json _public_skill(const Json& raw, const std::string& default_scope, const Json& default_scope_id) {
  const std::string context_type = text_of(member(raw, "contextType"));
  const std::string slug = value_text::truthy(member(raw, "slug")) ? value_text::str(member(raw, "slug"))
                                                                   : without_prefix(context_type, "skill:");
  // Records whether the row named a scope itself. Only then is "source" added below, so a scope
  // that was merely assumed from the default does not appear as a stated source.
  const bool named = value_text::truthy(member(raw, "owningScope")) || value_text::truthy(member(raw, "source"));
  const std::string owning_scope = value_text::truthy(member(raw, "owningScope")) ? value_text::str(member(raw, "owningScope"))
                                   : value_text::truthy(member(raw, "source"))    ? value_text::str(member(raw, "source"))
                                                                                  : default_scope;
  // A scopeId key in the row is kept even when it is null. Otherwise the default id applies only
  // if the row belongs to the default scope, so a "personal" row in a "project" listing does not
  // receive the project's id.
  const Json scope_id = raw.is_object() && raw.contains("scopeId") ? raw.at("scopeId")
                        : owning_scope == default_scope            ? default_scope_id
                                                                   : Json(nullptr);
  const bool enabled = member(raw, "enabled") != Json(false);
  Json named_values{{"id", value_text::truthy(member(raw, "id")) ? value_text::str(member(raw, "id"))
                                                                  : owning_scope + ":skill:" + slug},
                    {"owningScope", owning_scope},
                    {"scopeId", scope_id},
                    {"status", value_text::truthy(member(raw, "status")) ? value_text::str(member(raw, "status"))
                                                                          : (enabled ? "active" : "disabled")},
                    {"metadata", map_of(member(raw, "metadata"))},
                    {"slug", slug},
                    {"content", text_of(member(raw, "content"))},
                    {"enabled", enabled},
                    {"contextType", "skill:" + slug}};
  if (named) named_values["source"] = owning_scope;
  return contract::by_key_map(contract::build<contract::SkillItem>(named_values));
}

// Works in four steps: load raw rows, filter them by category and persona, normalise them into
// records, then print. The slug is matched only after normalising, because a raw row may carry it
// just as part of contextType.
void show(const ShowOptions& o) {
  Json skills;
  std::string default_scope;
  Json default_scope_id = nullptr;
  if (o.scope == "auto" && !o.local) {
    const Json personal = pc::load_personal_skills();
    Json repo_skills = Json::array();
    if (const auto root = shared_services::shared::find_repo_root()) {
      const Json config = shared_services::shared::load_local_config(*root);
      default_scope_id = member(config, "project_id");
      // Any cache result, even an empty array, prevents the request. The fallback also needs a
      // project_id, a key and a URL; without them the repo adds no skills and no error is raised.
      if (auto cached = _read_skills_from_cache(paths::platform_dir(*root))) {
        repo_skills = std::move(*cached);
      } else if (value_text::truthy(member(config, "project_id"))) {
        const auto [api_key, api_url] = shared_services::shared::resolve_api_context(*root);
        if (!api_key.empty() && !api_url.empty()) {
          // The cache is missing: the service is a fallback, and its failure
          // leaves the personal skills.
          try {
            repo_skills = skills_of(http::fetch_skills(config["project_id"], api_key, api_url,
                                                       {o.category.value_or(""), o.persona.value_or("")}));
          } catch (const Error& e) {
            output::diagnostic(std::string("Could not fetch project skills: ") + e.what());
          }
        }
      }
    }
    skills = services::context_resolution::merge_skills(personal, repo_skills);
    // This default only labels rows that name no scope themselves.
    default_scope = repo_skills.is_array() && !repo_skills.empty() ? "project" : "personal";
  } else {
    const auto target =
        services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
    if (target.scope == "personal") {
      skills = pc::load_personal_skills();
    } else {
      // Here the requested scope is the sole source of skills, so a failed fetch ends the command,
      // whereas the automatic mode above reports it and continues.
      try {
        skills = skills_of(http::fetch_scoped_skills(target.scope, target.scope_id, target.api_key.value_or(""),
                                                     target.api_url, {o.category.value_or(""), o.persona.value_or("")}));
      } catch (const Error& e) {
        output::fail(std::string("Failed to fetch skills: ") + e.what(), o.as_json);
      }
    }
    default_scope = target.scope;
    default_scope_id = target.scope_id;
  }
  if (!skills.is_array()) skills = Json::array();

  // Category and persona are tested here for every row because personal and cached skills were
  // loaded without those filters. An empty filter value counts as no filter, and a row lacking the
  // field does not match a filter that is set.
  Json filtered = Json::array();
  for (const Json& row : skills) {
    if (!row.is_object()) continue;
    const Json& meta = map_of(member(row, "metadata"));
    if (o.category && !o.category->empty() && member(meta, "category") != Json(*o.category)) continue;
    if (o.persona && !o.persona->empty()) {
      const Json& personas = member(meta, "personas");
      if (!personas.is_array() || std::find(personas.begin(), personas.end(), Json(*o.persona)) == personas.end())
        continue;
    }
    filtered.push_back(row);
  }
  Json records = Json::array();
  for (const Json& row : filtered) {
    Json record = _public_skill(row, default_scope, default_scope_id);
    // JSON output leaves out personal records once a scope id is set, such as the project_id in
    // automatic mode; the text output keeps them.
    if (o.as_json && !default_scope_id.is_null() && record["owningScope"] == "personal") continue;
    if (o.slug && record["slug"] != Json(*o.slug)) continue;
    records.push_back(std::move(record));
  }

  // This branch comes before the slug check, so an unknown slug gives an empty skills list in
  // JSON, while the text path reports an error and exits with code 1.
  if (o.as_json) {
    contract::SkillsData data;
    for (const Json& record : records) data.skills.push_back(contract::build<contract::SkillItem>(record));
    contract::emit(data);
    return;
  }
  if (o.slug) {
    if (records.empty()) {
      output::error("Skill not found: " + output::escape(*o.slug));
      output::info("Run [bold]vorbix skills show[/bold] to list available skills.");
      throw CommandExit{1};
    }
    _display_skill_detail(records[0]);
    return;
  }
  // Without JSON or a slug neither skip in the loop above applies, so filtered and records have
  // the same length here.
  if (filtered.empty()) {
    output::info("No skills found.");
    return;
  }
  _display_skills_list(records);
}

// The content is read and checked before the target is resolved, so empty input fails before
// anything is saved or sent.
void add(const AddOptions& o) {
  const std::string content = read_source(o);
  if (text::strip(content).empty()) output::fail("Skill content is empty.", o.as_json);
  const auto target =
      services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
  if (target.scope == "personal") {
    const std::string candidate = o.slug && !o.slug->empty() ? *o.slug : pc::slugify_skill_name(o.name);
    bool existed = false;
    // This lookup has to run before the save, since afterwards the slug would be found even for a
    // new skill. Its result decides between "updated" and "created" in the JSON output.
    for (const Json& row : pc::load_personal_skills())
      if (without_prefix(text_of(member(row, "contextType")), "skill:") == candidate) existed = true;
    std::string slug;
    try {
      slug = pc::save_personal_skill({o.name, content, o.slug, o.description, o.force});
    } catch (const pc::PersonalContextError& e) {
      output::fail(e.what(), o.as_json);
    }
    if (target.fell_back_to_local())
      output::notice(
          "No API key found \xE2\x80\x94 saved to your personal (local) context only. Sign in to save it to the project.",
          o.as_json);
    if (o.as_json) {
      // Rebuilds a raw row from the input so that _public_skill can supply the rest. A saved slug
      // of "debug-flow" gives the id "personal:skill:debug-flow", with no "source" because the row
      // names no scope.
      const Json raw{{"contextType", "skill:" + slug},
                     {"content", content},
                     {"metadata", {{"name", o.name}, {"description", o.description.value_or("")}}}};
      emit_mutation(existed ? "updated" : "created", _public_skill(raw, "personal", nullptr));
      return;
    }
    output::success("Skill saved: " + output::escape(o.name) + " [dim](" + output::escape(slug) + ")[/dim]");
    output::console().print("  [dim]saved to your personal (local) context \xE2\x80\x94 " +
                            output::escape((pc::skills_dir() / slug / "SKILL.md").string()) + "[/dim]");
    return;
  }

  // Optional fields are added only when set, so the request omits them instead of sending empty
  // strings or a false force flag.
  Json skill{{"name", o.name}, {"content", content}};
  if (o.slug && !o.slug->empty()) skill["slug"] = *o.slug;
  if (o.description && !o.description->empty()) skill["description"] = *o.description;
  if (o.force) skill["force"] = true;
  if (!o.as_json) output::info("Creating skill: " + output::escape(o.name));
  Json answer;
  try {
    answer = http::write_scoped_skill(target.scope, target.scope_id, target.api_key.value_or(""), target.api_url, skill);
  } catch (const Error& e) {
    output::fail(std::string("Failed to create skill: ") + e.what(), o.as_json);
  }
  if (o.as_json) {
    // The operation named in the answer is reported if it is a string; otherwise "created" is
    // assumed. The target scope and its id fill in whatever the answer leaves out.
    const Json& operation = member(answer, "operation");
    emit_mutation(operation.is_string() ? operation.get<std::string>() : "created",
                  _public_skill(answer, target.scope, target.scope_id));
    return;
  }
  output::success("Skill created: " + output::escape(o.name));
  output::console().print("  [dim]vorbix sync to update your local cache[/dim]");
}

}  // namespace vorbix::commands::skills_cmd

namespace vorbix::cli {

void attach_skills_cmd(CLI::App& root) {
  namespace skills_cmd = commands::skills_cmd;
  CLI::App* group = add_group(root, "skills",
                              "View and manage project skills.\n\n"
                              "Examples:\n"
                              "    vorbix skills show                     # List all skills\n"
                              "    vorbix skills show -c context          # Filter by category\n"
                              "    vorbix skills show -p feature-developer # Filter by persona\n"
                              "    vorbix skills show spec                # Show detail for a single skill");
  // The parser writes into these options after this function has returned. The callback holds a
  // copy of the shared pointer, which keeps the bound fields alive until the command runs; a local
  // struct would leave them dangling.
  auto s = std::make_shared<skills_cmd::ShowOptions>();
  CLI::App* show = add_command(
      *group, "show",
      "Display project skills. Optionally filter by category or persona, or show a single skill by slug.",
      [s] { skills_cmd::show(*s); });
  optional_text(*show, "SLUG", s->slug);
  optional_text(*show, "-c,--category", s->category, "Filter by category");
  optional_text(*show, "-p,--persona", s->persona, "Filter by persona");
  // capture_default_str records the value the field holds now as the default shown in the help, so
  // a change to the struct's initial scope carries over by itself.
  add_choice(*show, "--scope", s->scope, scope_choices(), "")->capture_default_str();
  optional_id(*show, "--team-id", s->team_id);
  optional_id(*show, "--system-id", s->system_id);
  show->add_flag("--local", s->local, "Alias for --scope personal.");
  show->add_flag("--json", s->as_json);

  // Add gets its own options object, held by its callback in the same way, so values parsed for
  // one command do not leak into the other.
  auto a = std::make_shared<skills_cmd::AddOptions>();
  CLI::App* add = add_command(
      *group, "add",
      "Add a skill from a file (or - for stdin).\n\n"
      "Signed into a project \xE2\x86\x92 the skill is created on the platform. Otherwise (or with --local) it's written "
      "to your personal (local) context and picked up by every agent in any workspace.\n\n"
      "Example:\n"
      "    vorbix skills add ./debug-flow.md -n \"Debug flow\"\n"
      "    cat SKILL.md | vorbix skills add - -n \"Release checklist\"",
      [a] { skills_cmd::add(*a); });
  add->add_option("SOURCE", a->source)->required();
  add->add_option("-n,--name", a->name, "Short name for the skill")->required();
  optional_text(*add, "--slug", a->slug, "Stable slug (derived from name if omitted)");
  optional_text(*add, "-d,--description", a->description, "One-line summary");
  add->add_flag("--force", a->force, "Overwrite an existing personal skill with the same slug.");
  add->add_flag("--local", a->local, "Force a write to your personal (local) context, even if signed in.");
  add_choice(*add, "--scope", a->scope, scope_choices(), "")->capture_default_str();
  optional_id(*add, "--team-id", a->team_id);
  optional_id(*add, "--system-id", a->system_id);
  add->add_flag("--json", a->as_json);
}

}  // namespace vorbix::cli
