#pragma once
// The built binary on a pseudo-terminal, driven as a person would: wait for
// a text, type an answer, press Ctrl-C, read the exit status.
#include <termios.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::testing {

struct PtyOptions {
  std::filesystem::path cwd;                // empty: the current directory
  std::map<std::string, std::string> env;   // added to the current environment
  std::vector<std::string> env_unset;
  unsigned short rows = 40;
  unsigned short columns = 120;
};

// Starts `argv` (argv[0] a path; vorbix_binary() when empty) on a new
// terminal. The destructor kills a child still running.
class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& args, const PtyOptions& options = {},
                      std::filesystem::path program = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until everything shown so far holds `text`; false after `timeout`
  // seconds or when the child closed the terminal first.
  bool wait_for(const std::string& text, double timeout = 10.0);
  // Types `text` as keystrokes (add "\r" for Enter).
  void type(const std::string& text);
  // Ctrl-C on the terminal: the line discipline signals the foreground group.
  void interrupt();
  // Waits for the child to end and reads the rest of its output: its exit
  // status, 128 + N after signal N; nullopt when it is still running after
  // `timeout` seconds.
  std::optional<int> wait_exit(double timeout = 10.0);
  // The terminal's attributes as the child left them.
  termios attributes() const;

  // Everything the child wrote, carriage returns removed.
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  void read_available(double timeout);
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string seen_;
  bool closed_ = false;
};

}  // namespace vorbix::testing
