// The managed block in each agent's instruction file: its text, where it
// goes (replacing the first block, upgrading the untagged legacy section, or
// appended), and the project line read back from a committed file.
#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <system_error>

#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::hooks::agent_guidance {

namespace fs = vorbix::platform::fs;
namespace regex = vorbix::platform::regex;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;
using platform::json::member;

namespace {

// These exact spellings go into every written block and are what declared_in looks for. Changing
// them would leave blocks already in users' files unrecognised, and the next write would append a
// second one.
constexpr std::string_view _TAG_START = "<!-- vorbix-start -->";
constexpr std::string_view _TAG_END = "<!-- vorbix-end -->";
constexpr std::string_view _LEGACY_SECTION_MARKER = "## vorbix System-level Version Control";

// A block runs from a start tag to the first end tag with no other start
// tag between them, so that a stray start tag never makes a write swallow
// the user's text after it.
constexpr std::string_view kTagPattern =
    "<!--\\s*vorbix-start\\s*-->(?:(?!<!--\\s*vorbix-start\\s*-->).)*?<!--\\s*vorbix-end\\s*-->\\n?";
// Runs from the old heading up to the line break before the next "## " heading that does not name
// vorbix, or to the end of the text. A "### " subheading does not end it, so it goes with the
// section.
constexpr std::string_view kLegacyPattern = "## [Vv]orbix System-level Version Control.*?(?=\\n## (?![Vv]orbix)|\\z)";

// _render_block looks for "$SCOPE_LINE" together with the blank line after it, so the two must
// stay adjacent. The fixed text must not contain "Project ID:", or declared_in would read a
// project out of a block that declares none.
constexpr std::string_view _BLOCK_TEMPLATE =
    "## vorbix\n"
    "\n"
    "$SCOPE_LINE\n"
    "\n"
    "vorbix is the durable memory and rules for every coding agent on this team. What one agent learns here, every "
    "agent inherits, across Claude Code, Cursor, Codex, and the rest. It is kept deduplicated and current, so what "
    "you read is what is true. This is especially helpful for working within complex systems or organizations where "
    "context may span across multiple repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `vorbix rules show` \u2014 the constraints and conventions that apply here. Run this first.\n"
    "- `vorbix memory show` \u2014 what other agents already learned: gotchas, decisions and why, cross-repo rules. "
    "Check before you rediscover it.\n"
    "- `vorbix state show -c architecture` \u2014 the system you are plugging into, when a change touches more than "
    "one part of it.\n"
    "\n"
    "All of these are available through the vorbix CLI or the vorbix MCP server; use whichever is closer to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from zero: `vorbix memory "
    "add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the vorbix pre-commit hook, it will require you to write an attestation along with each commit. "
    "`vorbix attest --example` shows the format.\n"
    "A refused commit prints the staged-diff hash in full (`hash: ...`): pass it as it stands, with no `$(...)`: "
    "`vorbix attest --staged-diff-hash <hash> --model <model> --summary \"...\" --provenance '{\"type\": \"ad-hoc\"}' "
    "--task-type feature --rules '{\"checked\": true, \"applicable\": []}' --arch-changes '{\"architecture\": "
    "{\"elements\": []}}'`, or call the MCP tool `prepare_attestation`.\n";

// Front matter has to open the file, so it stands before the start tag and outside the block.
constexpr std::string_view _CURSOR_FRONTMATTER =
    "---\n"
    "description: vorbix architecture version control and attestation requirements\n"
    "alwaysApply: true\n"
    "---\n";

// These two walk the whole block character by character, where the JIT's
// compile pays for itself; the short patterns below are interpreted.
const regex::Regex& tag_pattern() { return regex::cached(kTagPattern, {true, false, true, false}); }
const regex::Regex& legacy_pattern() { return regex::cached(kLegacyPattern, {false, false, true, false}); }

// A search that hit the engine's limits must not pass for "no match".
std::optional<regex::Match> search(const regex::Regex& pattern, std::string_view subject) {
  auto match = pattern.search(subject);
  // Taking a limit for "no match" would make write_guidance append a second block beside the one
  // it failed to find. The flag tells of the latest search, so it is read before another one runs.
  if (!match && regex::Regex::last_hit_limit()) throw ValueError("the instruction file is too complex to update");
  return match;
}

// Matches table names exactly; aliases have to go through resolve_file_map_agent first. The path
// returned is relative to the workspace root.
std::optional<Path> instruction_file(std::string_view agent) {
  for (const auto& [name, file] : AGENT_FILE_MAP) {
    if (name == agent) return Path(file);
  }
  return std::nullopt;
}

std::string valid_agents() {
  std::vector<std::string> names;
  for (const auto& [name, file] : AGENT_FILE_MAP) names.emplace_back(name);
  return text::join(names, ", ");
}

// The file's text with LF line ends, and whether it used CR LF.
struct FileText {
  std::string content;
  // A single CR LF anywhere sets this, so a file with mixed line ends comes out with CR LF
  // throughout once it is rewritten.
  bool crlf = false;
  std::string bytes;  // as read
};

FileText read_text(const Path& file) {
  std::string bytes = fs::read_bytes(file);
  // Stops before any decoding, so that a file in another encoding is reported and not rewritten as
  // if it were UTF-8.
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError(file.string() + " is not UTF-8 text");
  // The text and the line-end flag are both taken from the bytes before these are moved into the
  // result below.
  FileText out{text::universal_newlines(bytes), bytes.find("\r\n") != std::string::npos, {}};
  out.bytes = std::move(bytes);
  return out;
}

// An instruction file read once for all that looks at it: its text, or the
// error reading it gave.
struct Existing {
  // When this is false, text and error are both empty; when it is true, exactly one of them is
  // set.
  bool exists = false;
  std::optional<FileText> text;
  std::exception_ptr error;
};

// A read error is stored and not thrown, because the caller decides whether it matters: Cursor's
// file is replaced whole without its old text, while for the other agents write_guidance throws
// the error again.
Existing read_existing(const Path& file) {
  Existing out;
  std::error_code ec;
  // With the error code overload, a path that cannot be checked counts as missing and does not
  // throw.
  out.exists = stdfs::exists(file, ec);
  if (!out.exists) return out;
  try {
    out.text = read_text(file);
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

// Replaces the file (a link's target, its mode kept) only when the bytes
// differ, so a steady-state sync touches no committed file. `current` is
// the file's bytes when already read.
void put(const Path& file, std::string content, bool crlf, const std::string* current = nullptr) {
  // The content must arrive with LF line ends only, as read_text gives it; a CR LF already in it
  // would become CR CR LF.
  if (crlf) content = text::replace_all(content, "\n", "\r\n");
  std::error_code ec;
  // A repository's link that leads out of it is never written through.
  const std::optional<Path> linked = fs::write_target(file);
  if (!linked) return;
  // Resolving the link first makes the atomic write replace the file it points to and not the
  // link. canonical() throws for a path that does not exist, so a new file keeps the path as
  // given.
  const Path target = stdfs::exists(*linked, ec) ? stdfs::canonical(*linked) : *linked;
  if (current != nullptr) {
    // Compared after the line ends are restored, since `current` holds the bytes as they are on
    // disk.
    if (*current == content) return;
  } else if (stdfs::exists(target, ec)) {
    try {
      // A file that cannot be read here counts as different, and the write below is attempted.
      if (fs::read_bytes(target) == content) return;
    } catch (const OSError&) {
    }
  }
  fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  fs::write_atomic(target, content, options);
}

// The match must come from a search of this same `subject`, since its offsets are used to cut it:
// the text before start, the new text, then the text from end on.
std::string replaced(const std::string& subject, const regex::Match& m, std::string_view with) {
  return subject.substr(0, m.start) + std::string(with) + subject.substr(m.end);
}

bool valid_project_id(const std::string& id) {
  static const regex::Regex& allowed = regex::cached("[A-Za-z0-9._-]+", {.jit = false});
  // The second test refuses ids such as "." and "..", which would change the meaning of a path
  // they are placed in; "a..b" is accepted.
  return allowed.full_match(id) && id.find_first_not_of('.') != std::string::npos;
}

}  // namespace

// A name already in the table is returned unchanged. Otherwise it is normalised and, when the
// catalogue has a row for it, swapped for that row's guidance_name; the result still has to be a
// table key.
std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
  if (instruction_file(raw)) return std::string(raw);
  std::string canonical = agents::registry::normalize_agent_name(raw);
  if (const auto* row = agents::catalogue::by_name(canonical)) canonical = row->guidance_name;
  if (instruction_file(canonical)) return canonical;
  return std::nullopt;
}

// Drops unwanted characters where valid_project_id refuses the whole id: "team/app 1" becomes
// "teamapp1". An id with no permitted character becomes empty, and _render_block then leaves the
// project line out.
std::string detail::_sanitize_project_id(std::string_view project_id) {
  std::string out;
  for (char c : project_id) {
    // The cast is needed because isalnum is undefined for negative char values, which the bytes of
    // non-ASCII text can be.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') out += c;
  }
  return out;
}

std::string detail::_render_block(std::string_view project_id) {
  const std::string scope = project_id.empty() ? "" : "Project ID: " + std::string(project_id) + "\n\n";
  // The placeholder's blank line is replaced with it, so both forms keep one blank line after the
  // heading: "abc" gives "Project ID: abc" and a blank line, while an empty id leaves neither.
  return text::replace_all(_BLOCK_TEMPLATE, "$SCOPE_LINE\n\n", scope);
}

std::string detail::_wrap_in_tags(std::string_view content) {
  // Trimming the content leaves exactly one line break before the end tag. The final line break is
  // the one kTagPattern optionally takes in, so replacing a block by an identical one leaves the
  // file's text unchanged.
  return std::string(_TAG_START) + "\n" + text::rstrip(content) + "\n" + std::string(_TAG_END) + "\n";
}

std::string generate_skills_section(const std::vector<Json>& skills) {
  if (skills.empty()) return "";
  std::vector<std::string> lines = {"### Available Skills", "Run `vorbix skills show <slug>` for the full body of a skill."};
  for (const auto& skill : skills) {
    // An unsafe slug throws here and abandons the whole section, not just this skill.
    const std::string slug = _extract_slug(skill);
    const Json& metadata = member(skill, "metadata");
    const Json& name = member(metadata, "name");
    const Json& description = member(metadata, "description");
    // A skill without a name shows its slug twice: slug "lint" with the description "Runs checks"
    // gives "- **lint** (`lint`): Runs checks".
    lines.push_back("- **" + (name.is_null() ? slug : platform::value_text::str(name)) + "** (`" + slug +
                    "`): " + (description.is_null() ? "" : platform::value_text::str(description)));
  }
  return text::join(lines, "\n");
}

std::string generate_memories_section(const std::vector<Json>& memories) {
  if (memories.empty()) return "";
  std::vector<std::string> lines = {"## Project Memories (from vorbix)", ""};
  const auto text_or = [](const Json& v, const std::string& fallback) {
    return v.is_null() ? fallback : platform::value_text::str(v);
  };
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const Json& memory = memories[i];
    const Json& metadata = member(memory, "metadata");
    // Puts a blank line between entries; the first one already has the empty line that follows the
    // heading.
    if (i > 0) lines.emplace_back();
    // The name falls back to the memory's key, and then to "untitled".
    const std::string name = text_or(member(metadata, "name"), text_or(member(memory, "key"), "untitled"));
    lines.push_back("### " + name + " \u2014 category: " + text_or(member(metadata, "category"), "unknown") +
                    " \u00b7 source: " + text_or(member(metadata, "source_agent"), "unknown"));
    const std::string content = text::strip(text_or(member(memory, "content"), ""));
    if (!content.empty()) lines.push_back(content);
  }
  return text::join(lines, "\n");
}

std::string generate_agent_guidance(std::string_view agent, const std::optional<std::string>& project_id,
                                    const std::vector<Json>& skills) {
  // A missing id and an empty one are treated alike: neither gives a project line.
  const std::string id = project_id && !project_id->empty() ? detail::_sanitize_project_id(*project_id) : "";
  std::string body = text::strip(detail::_render_block(id));
  // For these two agents the skills are not looked at, so an unsafe slug does not throw here.
  if (!skills.empty() && agent != "claude-code" && agent != "opencode") {
    const std::string section = generate_skills_section(skills);
    if (!section.empty()) body += "\n\n" + section;
  }
  return body;
}

namespace {

Path write_guidance(const Path& target, std::string_view agent, const std::optional<std::string>& project_id,
                    const std::vector<Json>& skills, const Existing& existing) {
  // Built before any folder or file is touched, so a skill that makes it throw leaves the disk as
  // it was.
  const std::string block = detail::_wrap_in_tags(generate_agent_guidance(agent, project_id, skills));
  // Null when the file is missing or could not be read; put() then makes its own comparison.
  const std::string* current = existing.text ? &existing.text->bytes : nullptr;
  if (agent == "cursor") {
    fs::make_dirs(target.parent_path());
    // The old content is not merged, so a stored read error is passed over and anything a user
    // added to this file is replaced.
    put(target, std::string(_CURSOR_FRONTMATTER) + block, false, current);
    return target;
  }
  if (!existing.exists) {
    fs::make_dirs(target.parent_path());
    put(target, block, false);
    return target;
  }
  // Past this line the text is present. A file that could not be read or decoded is left
  // untouched, and the caller gets the original exception.
  if (existing.error) std::rethrow_exception(existing.error);
  const std::string& content = existing.text->content;
  const std::string lowered = text::lower(content);
  std::optional<std::string> updated;
  // A plain check that spares most files the pattern search. It accepts the two tags in any order;
  // with an end tag ahead of a lone start tag the pattern finds nothing, and the steps below take
  // over.
  if (lowered.find(_TAG_START) != std::string::npos && lowered.find(_TAG_END) != std::string::npos) {
    // The search runs on `content`, not on the lowered copy, so that the offsets fit the text
    // being cut. Later blocks in the file stay as they are.
    if (auto m = search(tag_pattern(), content)) updated = replaced(content, *m, block);
  }
  if (!updated && lowered.find(text::lower(_LEGACY_SECTION_MARKER)) != std::string::npos) {
    auto m = search(legacy_pattern(), content);
    // The legacy match stops before the next heading's line break, so the block's own is trimmed
    // to avoid an extra empty line; at the end of the file the step below adds it back. If the
    // marker is there but the pattern finds nothing, the text is kept and no block is appended.
    updated = m ? replaced(content, *m, text::rstrip(block)) : content;
  }
  if (!updated) {
    // Leaves one blank line between the user's text and the block, whether or not that text ends
    // with a line break.
    updated = content + (text::ends_with(content, "\n") ? "\n" : "\n\n") + block;
  } else if (!text::ends_with(*updated, "\n")) {
    *updated += "\n";
  }
  put(target, *updated, existing.text->crlf, current);
  return target;
}

// Looks for the exact tags first. The legacy heading counts only when there is no start tag, and
// then the whole file is searched, since the old section has no end mark.
std::optional<std::string> declared_in(const std::string& content) {
  std::string block;
  if (const auto start = content.find(_TAG_START); start != std::string::npos) {
    const auto end = content.find(_TAG_END, start);
    // Without an end tag the block runs to the end of the text, so a declaration is still found
    // when the closing tag was lost.
    block = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
  } else if (content.find(_LEGACY_SECTION_MARKER) != std::string::npos) {
    block = content;
  }
  if (block.empty()) return std::nullopt;
  static const regex::Regex& declaration = regex::cached("Project ID:\\s*(\\S+)", {.jit = false});
  const auto m = declaration.search(block);
  if (!m) return std::nullopt;
  // The whole token up to the next whitespace is judged, so "a/b" gives no id and is not cut down
  // to "a". Only the first declaration in the block is considered.
  const std::string id = m->str(1);
  // It comes from a committed file and goes into API paths.
  if (!valid_project_id(id)) return std::nullopt;
  return id;
}

Path target_of(const Path& repo_root, std::string_view agent) {
  const auto file = instruction_file(agent);
  if (!file) throw ValueError("Unknown agent " + text::repr(agent) + ". Valid: " + valid_agents());
  return repo_root / *file;
}

}  // namespace

Path write_agent_guidance(const Path& repo_root, std::string_view agent, const std::optional<std::string>& project_id,
                          const std::vector<Json>& skills) {
  // An unknown agent throws here, before anything is read. The given project id is used as it is:
  // passing none replaces a block that has a project line with one that has none.
  const Path target = target_of(repo_root, agent);
  return write_guidance(target, agent, project_id, skills, read_existing(target));
}

Path detail::_write_agent_guidance_keeping_declared(const Path& repo_root, std::string_view agent,
                                                    const std::function<std::optional<std::string>()>& fallback,
                                                    const std::vector<Json>& skills) {
  const auto file = instruction_file(agent);
  // One reading serves both the search for the declared id and the update, so both work from the
  // same text. An unknown agent gets an empty record, and target_of throws for it below.
  const Existing existing = file ? read_existing(repo_root / *file) : Existing{};
  std::optional<std::string> project_id = existing.text ? declared_in(existing.text->content) : std::nullopt;
  // The fallback runs only when the file declares no usable id, which includes a file that is
  // missing or could not be read.
  if (!project_id) project_id = fallback();
  const Path target = target_of(repo_root, agent);
  return write_guidance(target, agent, project_id, skills, existing);
}

std::optional<std::string> declared_project_id(const Path& target_dir, std::string_view agent) {
  const auto file = instruction_file(agent);
  if (!file) return std::nullopt;
  try {
    // A missing file needs no check of its own: the read throws, and that gives none like any
    // other failure.
    return declared_in(read_text(target_dir / *file).content);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> workspace_declared_project(const Path& target_dir) {
  for (const auto& [agent, file] : AGENT_FILE_MAP) {
    // Agents that share a file have it read again for each of them, with the same answer unless it
    // changes in between.
    if (auto id = declared_project_id(target_dir, agent)) return id;
  }
  return std::nullopt;
}

bool workspace_is_project_linked(const Path& target_dir, std::string_view agent) {
  return declared_project_id(target_dir, agent).has_value();
}

std::optional<std::string> detail::_config_project_id(const Path& target_dir) noexcept {
  try {
    // Copied into a Json of its own because the loaded configuration is a temporary that ends with
    // this statement.
    const Json id = member(shared_services::shared::load_local_config(target_dir), "project_id");
    if (!platform::value_text::truthy(id)) return std::nullopt;
    return platform::value_text::str(id);
  } catch (...) {
    // Must catch everything: an exception leaving a noexcept function would end the program.
    return std::nullopt;
  }
}

std::vector<std::string> detect_agents(const Path& repo_root) {
  std::vector<std::string> found;
  for (const auto& [agent, file] : AGENT_FILE_MAP) {
    std::error_code ec;
    // A path that cannot be checked counts as absent; the overload without an error code would
    // throw instead.
    if (stdfs::exists(repo_root / file, ec)) found.emplace_back(agent);
  }
  return found;
}

std::vector<std::string> detect_agents_global(const std::optional<Path>& home) {
  // What each agent leaves in the home directory once it has run.
  static const std::pair<const char*, std::vector<const char*>> _HOME_ARTIFACTS[] = {
      {"claude-code", {".claude.json", ".claude/projects"}},
      {"codex", {".codex/config.toml"}},
      {"cursor", {".cursor/chats"}},
      {"gemini-cli", {".gemini/tmp"}},
      {"opencode", {".local/share/opencode"}},
  };
  const Path root = home ? *home : fs::home_dir();
  // The set gives the sorted order and drops an agent found both as the active one and by its
  // traces.
  std::set<std::string> found;
  if (const auto active = agents::registry::detect_active_agent(); active && !active->name().empty()) {
    // The registry's name may differ from the table's, so it is translated first; an active agent
    // without an instruction file is left out.
    if (auto agent = resolve_file_map_agent(active->name())) found.insert(*agent);
  }
  // These names are inserted without translation, so each must already be an AGENT_FILE_MAP key.
  for (const auto& [agent, markers] : _HOME_ARTIFACTS) {
    for (const char* marker : markers) {
      std::error_code ec;
      if (stdfs::exists(root / marker, ec)) {
        found.insert(agent);
        // One trace is enough; the remaining markers of this agent are not checked.
        break;
      }
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace vorbix::hooks::agent_guidance
