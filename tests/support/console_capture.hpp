#pragma once
// What a command or a view printed: a console over a temporary file, and the
// standard streams of a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vorbix/display/output.hpp"

namespace vorbix::testing {

// A display console writing to a temporary file; text() is everything so far.
class CapturedConsole {
 public:
  explicit CapturedConsole(bool decorated = false) : file_(std::tmpfile()), console_(file_, decorated) {}
  ~CapturedConsole() { std::fclose(file_); }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  const display::output::Console& console() const { return console_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
  display::output::Console console_;
};

struct Streams {
  std::string out;
  std::string err;
};

// Standard output and standard error written while `f` runs.
template <typename F>
Streams capture_streams(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  std::fflush(nullptr);
  Streams s;
  s.err = ::testing::internal::GetCapturedStderr();
  s.out = ::testing::internal::GetCapturedStdout();
  return s;
}

}  // namespace vorbix::testing
