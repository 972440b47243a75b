// The vorbix executable: hands the command line to the root command group.
#include "vorbix/cli/root/cli.hpp"

int main(int argc, char** argv) { return vorbix::cli::main(argc, argv); }
