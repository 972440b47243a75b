#pragma once
// A network of the loopback interface alone for the test process and every
// program it starts: a real agent CLI driven against a fake of its model API
// on 127.0.0.1 can then reach nothing else.
#include <optional>
#include <string>

namespace vorbix::testing {

// Moves the calling process into a new user and network namespace (its user
// mapped to itself) and brings its loopback up. Works only while the
// process has a single thread, as every test process starts; the namespace
// lasts until the process ends. Returns why it could not, or nullopt.
std::optional<std::string> enter_loopback_only_network();

}  // namespace vorbix::testing
