// The map cache as text: every dot path, in code-point order, with its file evidence.
#include <algorithm>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::commands::_display {

using namespace detail;

// Skips the "metadata" key, which is no dot path, so a map holding nothing else gives the same
// message as an empty one.
std::string _format_declarative_map(const Json& data) {
  if (!data.is_object()) throw TypeError("the map document is not a map");
  std::vector<std::string> paths;
  for (const auto& [key, value] : data.items())
    if (key != "metadata") paths.push_back(key);
  if (paths.empty()) return "No map entries defined.";
  // Json keeps insertion order, so the sort is needed; comparing UTF-8 bytes gives code-point
  // order.
  std::sort(paths.begin(), paths.end());
  Lines lines{"[bold]Map Entries[/bold] (" + std::to_string(paths.size()) + ")"};
  for (const std::string& path : paths) {
    lines.push_back("  [bold]" + shown_text(path) + "[/bold]");
    const Json& evidence = data.at(path);
    // A path whose value is not a list keeps its heading and still counts in the total.
    if (!evidence.is_array()) continue;
    for (const auto& entry : evidence) lines.push_back("    " + _format_file_entry(entry));
  }
  return platform::text::join(lines, "\n");
}

}  // namespace vorbix::commands::_display
