/*
 * Parses the command line with CLI11 and returns an exit status; help, --version and usage errors
 * end through app.exit.
 */
#include "vorbix/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include "vorbix/version.hpp"

namespace vorbix::cli {

int main(int argc, char** argv) {
  CLI::App app{"vorbix", "vorbix"};
  app.set_version_flag("--version", std::string("vorbix ") + __version__);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return 0;
}

}  // namespace vorbix::cli
