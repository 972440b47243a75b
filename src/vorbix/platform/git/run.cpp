// Every git the house starts is started here, so that no call can forget
// the timeout, the prompt that would hang a hook, or the locks a read must
// not take.
#include "vorbix/platform/git.hpp"

#include <mutex>
#include <set>

#include "vorbix/platform/text.hpp"

namespace vorbix::platform::git {

namespace {

process::RunOptions process_options(const Path& cwd, const RunOptions& options) {
  process::RunOptions out;
  out.cwd = cwd;
  out.timeout = options.timeout;
  out.stdin_data = options.stdin_data;
  out.env_set = options.env_set;
  out.env_set["GIT_TERMINAL_PROMPT"] = "0";
  if (options.read_only) out.env_set["GIT_OPTIONAL_LOCKS"] = "0";
  out.started = options.started;
  return out;
}

// core.fsmonitor may name a hook program, which git starts for any look at
// the work tree; a handed-over .git/config must not get to run one.
std::vector<std::string> git_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  argv.insert(argv.end(), {"git", "-c", "core.fsmonitor=false"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

process::RunResult run_git(const std::vector<std::string>& args, const Path& cwd, const RunOptions& options) {
  return process::run(git_argv(args), process_options(cwd, options));
}

process::RunResult run_git_streaming(const std::vector<std::string>& args, const Path& cwd, const RunOptions& options,
                                     const std::function<bool(std::string_view)>& on_chunk) {
  return process::run_streaming(git_argv(args), process_options(cwd, options), on_chunk);
}

const std::vector<std::string>& patch_options() {
  static const std::vector<std::string> options = {"--no-ext-diff", "--no-textconv", "--no-color"};
  return options;
}

std::vector<std::string> filters_off(const Path& cwd) {
  static std::mutex mutex;
  static std::map<Path, std::vector<std::string>> asked;
  try {
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = asked.find(cwd); it != asked.end()) return it->second;
    std::vector<std::string> pairs;
    const auto r = run_git({"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, cwd);
    std::set<std::string> drivers;
    for (const std::string& key : text::split(r.ok() ? r.out : std::string(), std::string_view("\0", 1))) {
      // filter.<driver>.<setting>, the driver's name may hold dots itself.
      const std::size_t last = key.rfind('.');
      if (key.size() > 7 && last != std::string::npos && last > 7) drivers.insert(key.substr(7, last - 7));
    }
    for (const std::string& driver : drivers)
      for (const char* setting : {"clean=", "smudge=", "process=", "required=false"})
        pairs.insert(pairs.end(), {"-c", "filter." + driver + "." + setting});
    return asked.emplace(cwd, std::move(pairs)).first->second;
  } catch (...) {
    return {};
  }
}

}  // namespace vorbix::platform::git
