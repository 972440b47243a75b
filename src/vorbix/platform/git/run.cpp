// Every git the house starts is started here, so that no call can forget
// the timeout, the prompt that would hang a hook, or the locks a read must
// not take.
#include "vorbix/platform/git.hpp"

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

std::vector<std::string> git_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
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

}  // namespace vorbix::platform::git
