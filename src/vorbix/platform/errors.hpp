#pragma once
// Error types shared by every module, the exit request of the command
// framework and the user's interrupt.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorbix {

// Base of every error the product raises. kind() answers the error's kind
// name ("RuntimeError", "ValueError", "OSError" ...), which several messages
// and result fields carry.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "RuntimeError");
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

class ValueError : public Error {
 public:
  explicit ValueError(const std::string& m, std::string kind = "ValueError") : Error(m, std::move(kind)) {}
};
class TypeError : public Error {
 public:
  explicit TypeError(const std::string& m) : Error(m, "TypeError") {}
};
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& m) : Error(m, "KeyError") {}
};
class OSError : public Error {
 public:
  explicit OSError(const std::string& m, std::string kind = "OSError") : Error(m, std::move(kind)) {}
};
class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& m) : OSError(m, "FileNotFoundError") {}
};
class PermissionError : public OSError {
 public:
  explicit PermissionError(const std::string& m) : OSError(m, "PermissionError") {}
};
class TimeoutError : public OSError {
 public:
  explicit TimeoutError(const std::string& m) : OSError(m, "TimeoutError") {}
};
class UnicodeDecodeError : public ValueError {
 public:
  explicit UnicodeDecodeError(const std::string& m) : ValueError(m, "UnicodeDecodeError") {}
};

// Base of the errors that stand apart from the Error family (the general
// exception kind): a handler of Error never catches them, nor they an Error.
// kind() answers the error's class name.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::string kind = "Exception")
      : message_(std::move(message)), kind_(std::move(kind)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string message_;
  std::string kind_;
};

// A wrong use of a command's arguments: the command line answers it with one
// error line and the command's usage line, exit status 2. Outside the Error
// family, so a command's own handler of Error never takes it for a failure.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command framework's exit request. Not a std::exception, so fail-open
// code that catches std::exception never swallows it.
struct CommandExit {
  int code = 0;
};

// Raised by interruptible waits after the user pressed Ctrl-C. Not a
// std::exception either.
struct Interrupted {};

}  // namespace vorbix

namespace vorbix::platform::errors {

// The kind name of any exception: Error::kind() or Exception::kind(), "OSError" for filesystem and
// system errors, "ValueError" for invalid_argument/out_of_range, "MemoryError"
// for bad_alloc, "JSONDecodeError" for JSON parse errors, else "RuntimeError".
std::string kind_name(const std::exception& e) noexcept;

// Installs the SIGINT handler that sets the interrupt flag (idempotent).
void install_interrupt_handler();
bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;
// Throws Interrupted when the flag is set.
void check_interrupt();
// Sleeps up to `seconds`, waking early and throwing Interrupted on Ctrl-C.
void interruptible_sleep(double seconds);

}  // namespace vorbix::platform::errors
