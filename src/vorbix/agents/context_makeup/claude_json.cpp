// ~/.claude.json is often megabytes of per-project history and runs on the
// commit road: it is parsed once with simdjson (whose DOM parser picks the
// machine's vector unit at run time) and only mcpServers and the one
// projects entry are turned into values. When the whole document need not
// be checked, a scanner finds those members and skips over the rest.
#include <simdjson.h>

#include <system_error>

#include "vorbix/agents/context_makeup/internal.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::context_makeup::internal {

namespace {

namespace dom = simdjson::dom;

Json value_of(dom::element element) {
  auto parsed = platform::json::try_loads(simdjson::to_string(element));
  return parsed ? std::move(*parsed) : Json();
}

// A later duplicate key wins, as Python's reader keeps the last one.
std::optional<ClaudeUserConfig> read_document(const simdjson::padded_string& json, const std::string& project_key,
                                              simdjson::error_code& error) {
  dom::parser parser;
  dom::element doc;
  if ((error = parser.parse(json).get(doc))) return std::nullopt;
  dom::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  ClaudeUserConfig config;
  for (auto [key, value] : root) {
    config.empty = false;
    if (key == "mcpServers") {
      config.mcp_servers = value_of(value);
    } else if (key == "projects") {
      config.project_mcp_servers = Json();
      dom::object projects;
      if (value.get_object().get(projects)) continue;
      for (auto [name, entry] : projects) {
        if (name != project_key) continue;
        dom::object map;
        config.project_mcp_servers = entry.get_object().get(map) ? Json() : platform::json::member(value_of(entry), "mcpServers");
      }
    }
  }
  return config;
}

// Walks the members of a JSON text and skips the values it is not asked
// for without reading them (a string is one memchr away from its end), to
// find a few members of a large document. It trusts the text to be JSON:
// what it does not expect stops it, and failed() then tells.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }

  // Enters the object that comes next; false when another value comes.
  bool open_object() { return eat('{'); }
  // True at the end of an object, which it then leaves.
  bool close_object() { return eat('}'); }
  // After a member: true when another follows, false at the object's end.
  bool next_member() {
    if (eat(',')) return true;
    if (!eat('}')) failed_ = true;
    return false;
  }

  // The member's name, and the scanner on its value.
  std::optional<std::string> key() {
    skip_space();
    const std::size_t start = pos_;
    if (!skip_string()) return none();
    const std::string_view name = text_.substr(start, pos_ - start);
    if (!eat(':') || !platform::text::is_valid_utf8(name)) return none();
    if (name.find('\\') == std::string_view::npos) return std::string(name.substr(1, name.size() - 2));
    auto unescaped = platform::json::try_loads(name);
    if (!unescaped || !unescaped->is_string()) return none();
    return unescaped->get<std::string>();
  }

  // The value as JSON, from its own text.
  std::optional<Json> value() {
    skip_space();
    const std::size_t start = pos_;
    if (!skip_value()) return none();
    auto parsed = platform::json::try_loads(text_.substr(start, pos_ - start));
    if (!parsed) return none();
    return parsed;
  }

  // The value that comes next: each member named `wanted` of an object is
  // handed to `take`, which reads its value (true when it could); the other
  // members, or a value that is no object, are skipped. False when the
  // scanner stops.
  template <class Take>
  bool members_named(std::string_view wanted, Take take) {
    if (!open_object()) return skip_value();
    for (bool more = !close_object(); more; more = next_member()) {
      const auto name = key();
      if (!name || !(*name == wanted ? take() : skip_value())) return false;
    }
    return !failed();
  }

  bool skip_value() {
    skip_space();
    if (pos_ >= text_.size()) return stop();
    const char c = text_[pos_];
    if (c == '"') return skip_string() || stop();
    if (c == '{' || c == '[') return skip_nested() || stop();
    const std::size_t end = text_.find_first_of(",}] \t\n\r", pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end;
    return true;
  }

 private:
  bool stop() {
    failed_ = true;
    return false;
  }
  std::nullopt_t none() {
    failed_ = true;
    return std::nullopt;
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  bool eat(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // From an opening quote to just past its closing one.
  bool skip_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (std::size_t from = pos_ + 1;;) {
      const std::size_t quote = text_.find('"', from);
      if (quote == std::string_view::npos) return false;
      std::size_t backslashes = 0;
      while (text_[quote - 1 - backslashes] == '\\') ++backslashes;
      from = quote + 1;
      if (backslashes % 2 == 0) {
        pos_ = from;
        return true;
      }
    }
  }

  // From an opening bracket to just past the one that closes it.
  bool skip_nested() {
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// As read_document, a later duplicate key winning too; none when the
// scanner stops.
std::optional<ClaudeUserConfig> read_members(std::string_view json, const std::string& project_key) {
  MemberScanner in(json);
  if (!in.open_object()) return std::nullopt;
  ClaudeUserConfig config;
  for (bool more = !in.close_object(); more; more = in.next_member()) {
    const auto key = in.key();
    if (!key) return std::nullopt;
    config.empty = false;
    if (*key == "mcpServers") {
      auto servers = in.value();
      if (!servers) return std::nullopt;
      config.mcp_servers = std::move(*servers);
      continue;
    }
    if (*key != "projects") {
      if (!in.skip_value()) return std::nullopt;
      continue;
    }
    config.project_mcp_servers = Json();
    const bool read = in.members_named(project_key, [&] {
      config.project_mcp_servers = Json();
      return in.members_named("mcpServers", [&] {
        auto servers = in.value();
        if (!servers) return false;
        config.project_mcp_servers = std::move(*servers);
        return true;
      });
    });
    if (!read) return std::nullopt;
  }
  if (in.failed()) return std::nullopt;
  return config;
}

// The file's bytes; none when it is unreadable or opens with a byte-order
// mark, which is no JSON text.
std::optional<simdjson::padded_string> load(const Path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  simdjson::padded_string json;
  if (simdjson::padded_string::load(file.string()).get(json)) return std::nullopt;
  if (std::string_view(json.data(), json.size()).substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  return json;
}

}  // namespace

std::optional<ClaudeUserConfig> read_claude_user_members(const Path& file, const std::string& project_key) {
  const auto json = load(file);
  return json ? read_members(std::string_view(json->data(), json->size()), project_key) : std::nullopt;
}

std::optional<ClaudeUserConfig> read_claude_user_config(const Path& file, const std::string& project_key) {
  const auto loaded = load(file);
  if (!loaded) return std::nullopt;
  const simdjson::padded_string& json = *loaded;
  const std::string_view bytes(json.data(), json.size());
  simdjson::error_code error = simdjson::SUCCESS;
  auto config = read_document(json, project_key, error);
  if (error == simdjson::UTF8_ERROR) {
    // Ill-formed bytes are read as U+FFFD, as every other file here is.
    const simdjson::padded_string decoded(platform::text::decode_lossy(bytes));
    config = read_document(decoded, project_key, error);
  }
  return config;
}

}  // namespace vorbix::agents::context_makeup::internal
