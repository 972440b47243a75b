/*
 * Runs child processes for tests and gives them throwaway directories, git repositories and a
 * redirected environment. TempRepo::git and run_vorbix both go through spawn_and_capture, which
 * collects output and status under a deadline; git turns a nonzero status into an exception, while
 * run_vorbix hands it back. TempHome changes the environment of the test process itself, and
 * child_environment copies that into each child with the call's own changes on top. A TempHome
 * therefore has to exist before the commands it is meant to shield are run.
 */
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "support/temp_dirs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorbix::testing {

namespace {

// Environment changes for one child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Leaves out the old entry of each name in changes before appending new values, so a replaced
// variable does not appear twice. A name mapped to nullopt is dropped and not added back.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Builds the null-terminated pointer array that posix_spawnp expects. The pointers lead into
// strings, which must outlive the result and stay unchanged while it is in use.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns both ends of a pipe; -1 marks a closed end, so closing twice does nothing and the poll loop
// can skip it. O_CLOEXEC keeps these descriptors out of the child, which gets the copies dup2
// makes on 0, 1 and 2.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() { close_both(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_both() { close_end(0), close_end(1); }
};

// Runs argv (PATH lookup) in its own process group, feeding stdin_data and
// capturing both streams; on timeout the whole group is killed and the
// status is -1. A child killed by a signal reports 128 + the signal.
RunResult spawn_and_capture(const std::vector<std::string>& argv, const stdfs::path& cwd, const EnvChanges& env,
                            const std::optional<std::string>& stdin_data, double timeout) {
  // A child that exits without reading its input must not kill the test
  // program through SIGPIPE; the child itself gets the default back below.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec, so both signals are set back to their default
  // action in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its own pid, so kill(-pid) on a
  // timeout also reaches descendants that stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_environment(env);
  auto c_args = c_strings(args);
  auto c_envs = c_strings(envs);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it held a write end of out or err,
  // read would never report end of file and the loop would run to the deadline.
  in.close_end(0), out.close_end(1), err.close_end(1);

  RunResult result;
  // posix_spawnp returns the error number instead of setting errno. The status is 127, as a shell
  // reports for a command it cannot find.
  if (rc != 0) {
    result.status = 127;
    result.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
    return result;
  }

  std::string_view pending = stdin_data ? std::string_view(*stdin_data) : std::string_view();
  // The write end must not block: with more input than the pipe holds, a blocking write would stop
  // the loop from draining output, and a child waiting on its own full output pipe would never
  // read on. Empty input closes the end at once, so the child sees end of file.
  if (stdin_data) {
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    if (pending.empty()) in.close_end(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  bool timed_out = false;
  char buffer[65536];
  // Goes on until both output streams reach end of file, not until the child exits, so a
  // background process that inherited them keeps the loop going.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // The list is rebuilt each round from the ends still open, so positions shift: once stdout is
    // closed, stderr sits at index 0. owners and ends lead from a position back to its pipe.
    pollfd fds[3];
    nfds_t n = 0;
    Pipe* owners[3];
    int ends[3];
    auto watch = [&](Pipe& p, int end, short events) {
      if (p.fd[end] < 0) return;
      fds[n] = {p.fd[end], events, 0};
      owners[n] = &p, ends[n] = end, ++n;
    };
    watch(out, 0, POLLIN);
    watch(err, 0, POLLIN);
    watch(in, 1, POLLOUT);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Pipe& p = *owners[i];
      if (ends[i] == 1) {
        // A write may take part of the data: of 100000 pending bytes, 65536 accepted leave 34464
        // for a later round. An error other than EAGAIN, such as EPIPE from a child that closed
        // its input, discards the rest without failing the run.
        ssize_t w = ::write(p.fd[1], pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN) pending = {};
        if (pending.empty() || (fds[i].revents & (POLLERR | POLLHUP))) p.close_end(1);
        continue;
      }
      // Takes up to 65536 bytes per round; whatever is left makes the next poll return at once. A
      // result of 0 is end of file and retires the stream.
      ssize_t r = ::read(p.fd[0], buffer, sizeof buffer);
      if (r > 0) {
        (&p == &out ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EAGAIN) {
        p.close_end(0);
      }
    }
  }
  if (timed_out) ::kill(-pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Tested before wstatus, which after the kill would give 128 + 9 = 137 instead of -1. Output
  // read before the deadline stays in the result.
  if (timed_out) {
    result.status = -1;
    result.err += "\n[timed out after " + std::to_string(timeout) + " s]";
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Git run by the fixture never reads the user's or the system's
// configuration, never prompts and never inherits an outer repository.
const EnvChanges& isolated_git_env() {
  // Without the two date variables git stamps commits with the current time, so shas can differ
  // between runs.
  static const EnvChanges env = {
      {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_DIR", std::nullopt},          {"GIT_WORK_TREE", std::nullopt}, {"GIT_INDEX_FILE", std::nullopt},
      {"GIT_AUTHOR_DATE", std::nullopt},  {"GIT_COMMITTER_DATE", std::nullopt},
  };
  return env;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  stdfs::path base = (tmp && *tmp) ? stdfs::path(tmp) : stdfs::temp_directory_path();
  // mkdtemp overwrites the six X characters in place, so afterwards this string holds the real
  // directory name.
  std::string pattern = (base / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temp directory in " + base.string() + ": " + std::strerror(errno));
  // Canonical, so that paths the product reports (git resolves symlinks) compare equal.
  path_ = stdfs::canonical(pattern);
}

TempDir::~TempDir() {
  // The error code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

TempRepo::TempRepo() : TempRepo(std::vector<std::string>{}) {}

TempRepo::TempRepo(const std::vector<std::string>& init_args) : dir_("vorbix-repo") {
  std::vector<std::string> init = {"init", "-q", "--initial-branch=main"};
  init.insert(init.end(), init_args.begin(), init_args.end());
  git(init);
  // These settings are stored in the repository itself, so they also hold for git commands run
  // there without isolated_git_env.
  git({"config", "user.name", "Test Developer"});
  git({"config", "user.email", "dev@example.com"});
  git({"config", "commit.gpgsign", "false"});
  git({"config", "tag.gpgsign", "false"});
  git({"config", "init.defaultBranch", "main"});
  git({"config", "core.autocrlf", "false"});
  // A test repository stands for one set up on this machine: the record,
  // and .vorbix/ kept out of git as setup's ignore entry keeps it (through
  // .git/info/exclude, so that no tracked file changes). A stranger's
  // repository is a `git clone` of it, which carries neither.
  shared_services::shared::record_set_up(root());
  stdfs::create_directories(root() / ".git" / "info");
  std::ofstream(root() / ".git" / "info" / "exclude", std::ios::app) << ".vorbix/\n";
}

void TempRepo::write(const std::string& rel, const std::string& content) const {
  stdfs::path target = root() / rel;
  stdfs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  // A stream reports write errors through its state alone, so the flush is what turns a full disk
  // or an unopened file into an exception.
  if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
}

std::string TempRepo::read(const std::string& rel) const { return read_file(root() / rel); }

void TempRepo::stage(const std::vector<std::string>& rels) const {
  std::vector<std::string> args = {"add"};
  args.insert(args.end(), rels.begin(), rels.end());
  git(args);
}

// Git exits nonzero when there is nothing to commit, so an unchanged tree throws instead of
// returning the previous sha.
std::string TempRepo::commit(const std::string& message, bool all) const {
  if (all) stage();
  git({"commit", "-q", "-m", message});
  return head();
}

std::string TempRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git", "-C", root().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = spawn_and_capture(argv, {}, isolated_git_env(), std::nullopt, 60.0);
  // This also covers a timeout (-1) and a git that could not be started (127).
  if (r.status != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("git" + line + " failed (" + std::to_string(r.status) + "): " + r.err);
  }
  return r.out;
}

std::string TempRepo::head() const { return trim_newline(git({"rev-parse", "HEAD"})); }

TempHome::TempHome() : dir_("vorbix-home") {
  const stdfs::path& home = dir_.path();
  const std::pair<const char*, stdfs::path> dirs[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local" / "share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local" / "state"},
      {"CODEX_HOME", home / ".codex"},
      {"CLAUDE_CONFIG_DIR", home / ".claude"},
      {"GEMINI_CLI_HOME", home},
  };
  for (const auto& [name, value] : dirs) setenv(name, value.string());
  // Git reads the temp home's (absent) .gitconfig, never the system one.
  setenv("GIT_CONFIG_NOSYSTEM", "1");
  // The platform skills install would reach the network through npx.
  setenv("VORBIX_SKIP_PLATFORM_SKILLS", "1");
  static const char* const cleared[] = {
      "VORBIX_API_KEY", "VORBIX_API_URL", "VORBIX_DEBUG", "VORBIX_SESSION_ID", "VORBIX_AGENT",
      "VORBIX_LOOP_SESSION_ID", "VORBIX_NO_VERIFY", "AGENT_SESSION_ID", "CLAUDECODE", "CLAUDE_CODE",
      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID", "CURSOR_SESSION_ID", "CURSOR_TRACE_ID", "CURSOR_AGENT", "CURSOR_CONVERSATION_ID", "OPENCODE", "AIDER_MODEL",
      "AIDER_ANALYTICS_LOG", "CODEX_ENV", "CODEX_THREAD_ID", "CODEX_CLI_SESSION", "GEMINI_CLI", "GEMINI_API_KEY",
      "GEMINI_TELEMETRY_OUTFILE", "GEMINI_SESSION_ID", "CHISEL_SESSION_DB", "SKIP_ATTESTATION", "APPDATA", "NO_COLOR",
      "GIT_CONFIG_GLOBAL", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
  };
  for (const char* name : cleared) unsetenv(name);
}

// The destructor body runs before the members are destroyed, so the variables are back in place
// before dir_ deletes the directory they pointed to.
TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Records the value from before the first change; a second change to the same name must not
// replace it, or the destructor would restore the fixture's own value. nullopt stands for a
// variable that was not set.
void TempHome::save(const std::string& name) {
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void TempHome::setenv(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void TempHome::unsetenv(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

RunResult run_vorbix(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {vorbix_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The options hold plain strings, so a caller can add or replace a variable but not remove one;
  // an empty string leaves it set and empty.
  EnvChanges env;
  for (const auto& [name, value] : options.env) env[name] = value;
  return spawn_and_capture(argv, options.cwd, env, options.stdin_data, options.timeout);
}

stdfs::path vorbix_binary() { return VORBIX_BINARY; }
stdfs::path source_dir() { return VORBIX_SOURCE_DIR; }

}  // namespace vorbix::testing
