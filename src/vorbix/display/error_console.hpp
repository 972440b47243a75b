#pragma once
// Puts another console in the place of the one that warnings and errors go
// to (standard error), so that a caller can keep a command's reasons.
#include "vorbix/display/output.hpp"

namespace vorbix::display::output {

// Until the scope ends; scopes nest.
class ErrorConsoleScope {
 public:
  explicit ErrorConsoleScope(Console replacement);
  ~ErrorConsoleScope();
  ErrorConsoleScope(const ErrorConsoleScope&) = delete;
  ErrorConsoleScope& operator=(const ErrorConsoleScope&) = delete;

 private:
  Console replacement_;
  Console* previous_;
};

}  // namespace vorbix::display::output
