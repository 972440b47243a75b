#pragma once
// The timeline tests' console: records each markup line as it is printed.
#include <string>
#include <vector>

#include "vorbix/commands/log_cmd.hpp"

namespace vorbix::testing {

struct Recorder {
  Recorder() = default;
  Recorder(const Recorder&) = delete;  // `print` holds this recorder
  std::vector<std::string> lines;
  commands::log_cmd::PrintLine print = [this](const std::string& markup) { lines.push_back(markup); };
};

}  // namespace vorbix::testing
