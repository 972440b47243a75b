// What is staged in git right now, and its impact on the architecture map.
#include <cctype>

#include <nlohmann/json.hpp>

#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace {

// Asks git for the staged file names and the staged diff, and packs them with an empty map impact
// into one JSON object. Both calls go through this helper, which sets a time limit, keeps git from
// prompting for credentials and has it skip optional locks. The two queries fail independently, so
// a failed diff still leaves the file list.
platform::process::RunResult git(const std::filesystem::path& repo_root, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::process::RunOptions options;
  options.cwd = repo_root;
  options.timeout = 10.0;
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return platform::process::run(args, options);
}

bool blank(std::string_view s) {
  for (const char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Json derive_staged_impact(const std::filesystem::path& repo_root) {
  Json staged = Json::array();
  try {
    const auto listing = git(repo_root, {"diff", "--cached", "--name-only"});
    for (const auto& line : platform::text::splitlines(platform::text::decode_lossy(listing.out))) {
      // Stripping serves only the emptiness test; the name is stored as git printed it.
      if (!platform::text::strip(line).empty()) staged.push_back(line);
    }
  } catch (const std::exception&) {
    // Drops names gathered before the exception, so no partial list is returned.
    staged = Json::array();
  }
  // Stays null when there is no staged diff or git did not finish.
  Json hash = nullptr;
  try {
    const auto diff = git(repo_root, {"diff", "--staged"});
    if (diff.started && !diff.timed_out && !blank(diff.out)) {
      // Line endings are unified first, so CRLF and LF output of the same diff hash alike.
      hash = platform::crypto::sha256_hex(platform::text::replace_all(diff.out, "\r\n", "\n"));
    }
  } catch (const std::exception&) {
  }
  // The impact on the cached map is the empty impact until the map analysis
  // reads the map here.
  Json impact{{"affected_elements", Json::object()},
              {"applicable_rules", Json::object()},
              {"unmapped_files", Json::array()},
              {"has_map", false}};
  impact["staged_files"] = std::move(staged);
  impact["staged_diff_hash"] = std::move(hash);
  return impact;
}

}  // namespace vorbix::services::monitor_data
