#pragma once
// The root command group: parses the command line and runs one command.
namespace vorbix::cli {

// Parses argv, runs one command and returns the process exit status
// (0 success, 1 a failed command, 2 a usage error, or the exit request's code).
int main(int argc, char** argv);

}  // namespace vorbix::cli
