// The Makefile's own lines as a user meets them: what `make test` says of
// its skipped tests; `make install` and `make uninstall` under one DESTDIR
// and PREFIX, which touch no file of another installer (Debian's packages,
// read by the real dpkg from a package database of the test's own); and
// the build's name, which follows the commit of its source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs make, the install scripts and the build-name script as child processes, and judges them by
// exit code, printed text and the files left on disk. The install tests work under a temporary
// prefix: record_install lays down files the way cmake would and has the script write the
// manifest, which make uninstall then follows. Make carries the environment of a run, so a test
// can point dpkg at a database built by package_database. This helper creates missing parents and
// replaces a file's old content, which tests rely on when they write the same log or manifest
// twice.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// One test's entry in ctest's log, as GoogleTest prints a skip in it.
std::string skipped_entry(const std::string& test, const std::string& message) {
  // The message stands between the source line and the closing SKIPPED line, so one that holds a
  // newline spreads over several lines of the log.
  return "Output:\n----\n[ RUN      ] " + test + "\n/src/tests/x_test.cpp:12: Skipped\n" + message +
         "\n[  SKIPPED ] " + test + " (0 ms)\n<end of output>\nTest Skipped.\n";
}

TEST(MakeTest, TheSummaryNamesEachSkipReasonOnce) {
  TempDir dir;
  const fs::path log = dir.path() / "LastTest.log";
  // Three skips for two reasons, with a passing test between them: the shared reason is counted as
  // 2 and comes first, and the message broken over two lines is joined by a space into one.
  write(log, skipped_entry("A.One", "Claude Code is not installed (run scripts/install-peers.sh)") +
                 "[ RUN      ] B.Passes\n[       OK ] B.Passes (1 ms)\n" +
                 skipped_entry("A.Two", "no loopback-only network: unshare failed\nwith EPERM") +
                 skipped_entry("A.Three", "Claude Code is not installed (run scripts/install-peers.sh)"));
  const auto r = platform::process::run({"bash", (source_dir() / "scripts/skip-reasons.sh").string(), log.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Skipped tests, by reason:\n"
            "    2  Claude Code is not installed (run scripts/install-peers.sh)\n"
            "    1  no loopback-only network: unshare failed with EPERM\n");

  // This replaces the log with one that has no skips, for which even the heading must stay away.
  write(log, "[ RUN      ] B.Passes\n[       OK ] B.Passes (1 ms)\n");
  const auto none = platform::process::run({"bash", (source_dir() / "scripts/skip-reasons.sh").string(), log.string()});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(MakeUninstall, WithoutWriteAccessItSaysBothWaysOutAndRemovesNothing) {
  TempDir prefix;
  const fs::path program = prefix.path() / "bin/vorbix";
  const fs::path manifest = prefix.path() / "share/vorbix/install_manifest.txt";
  write(program, "installed");
  // The manifest lists itself as its last line, so an uninstall that went ahead would take it too.
  write(manifest, program.string() + "\n" + manifest.string() + "\n");
  // Others may look into the prefix but not write to it, so the user that the root branch switches
  // to can still find the manifest.
  fs::permissions(prefix.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Someone else than the owner of the prefix: as root, nobody.
  std::vector<std::string> argv{"make", "--no-print-directory", "-C", source_dir().string(), "uninstall",
                                "PREFIX=" + prefix.path().string()};
  // Permission bits do not hold root back, so as root the whole make command runs under setpriv as
  // user and group 65534. The words go in front of make, because setpriv runs what follows its
  // options.
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    // Deleting a file takes write permission on its directory, not on the file, so it is bin that
    // becomes read-only.
    fs::permissions(program.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto r = platform::process::run(argv);
  // Write access comes back before the checks, so the directory can be emptied again whatever they
  // find.
  if (::geteuid() != 0) fs::permissions(program.parent_path(), fs::perms::owner_all);
  EXPECT_NE(r.exit_code, 0);
  // No "removed" line at all: the refusal has to come before the first removal. The check further
  // down also keeps the system's raw error text out of the answer.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("make uninstall: cannot write to " + program.parent_path().string() +
                               ": use 'sudo make uninstall PREFIX=" + prefix.path().string() + "'\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Permission denied")));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(manifest));
}

std::string read(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of throwing.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir` with its bytes: what an install or uninstall left.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error code keeps the walk from throwing: a directory that does not exist gives an empty
  // map, and an error on the way ends the walk with what was found so far. Directories are not
  // recorded, only regular files.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path().string()] = read(it->path());
  return out;
}

// A package database of the test's own, in which `package` owns `files`:
// dpkg reads it through DPKG_ADMINDIR.
fs::path package_database(const fs::path& dir, const std::string& package, const std::vector<fs::path>& files) {
  // The blank line at the end closes the package's paragraph in dpkg's status file.
  write(dir / "status", "Package: " + package +
                            "\nStatus: install ok installed\nPriority: optional\nSection: devel\nMaintainer: t "
                            "<t@example.com>\nArchitecture: all\nVersion: 0.1.0\nDescription: t\n\n");
  // dpkg takes the owned paths from info/<package>.list, one absolute path to a line, beginning
  // with the root entry. With no files given, the package owns nothing but that entry.
  std::string list = "/.\n";
  for (const auto& f : files) list += f.string() + "\n";
  write(dir / "info" / (package + ".list"), list);
  // dpkg keeps pending status changes in updates; left empty, the status file counts as it stands.
  fs::create_directories(dir / "updates");
  return dir;
}

// A make run with changes to its environment: a name with a value is set for the child, and a name
// with nullopt is removed from it. A default-made one changes nothing.
struct Make {
  std::map<std::string, std::optional<std::string>> env;
  platform::process::RunResult operator()(const std::vector<std::string>& args) const {
    // -C finds the Makefile whatever the working directory is. Without --no-print-directory, make
    // would add its "Entering directory" lines to stdout, and the tests that compare stdout
    // exactly would fail.
    std::vector<std::string> argv{"make", "--no-print-directory", "-C", source_dir().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::RunOptions options;
    for (const auto& [name, value] : env) {
      if (value)
        options.env_set[name] = *value;
      else
        options.env_unset.push_back(name);
    }
    return platform::process::run(argv, options);
  }
};

// What `make install` does after cmake's install: cmake lists the paths it
// wrote without DESTDIR, and the manifest keeps them as they were written.
platform::process::RunResult record_install(const fs::path& destdir, const fs::path& prefix,
                                            const std::vector<fs::path>& written, const Make& make = {}) {
  // The list lies beside the stage, or beside the prefix when there is no DESTDIR. Inside the
  // stage it would turn up in files_under as a file the uninstall left behind.
  const fs::path list = destdir.empty() ? prefix.parent_path() / "cmake_manifest.txt"
                                        : destdir.parent_path() / "cmake_manifest.txt";
  std::string text;
  for (const auto& f : written) {
    text += f.string() + "\n";
    // The strings are joined by hand because operator/ drops its left side when the right one is
    // absolute: "/t/stage" / "/t/usr/bin/vorbix" would be "/t/usr/bin/vorbix", and the file would
    // land outside the stage.
    const fs::path file = destdir.string() + f.string();
    write(file, "built " + f.filename().string());
    fs::permissions(file, fs::perms(0755));
  }
  write(list, text);
  const fs::path manifest = destdir.string() + prefix.string() + "/share/vorbix/install_manifest.txt";
  // The script takes its arguments by position, so an empty DESTDIR is still passed, as an empty
  // argument.
  std::vector<std::string> argv{"bash", (source_dir() / "scripts/install-manifest.sh").string(), "record",
                                destdir.string(), prefix.string(), manifest.string(), list.string()};
  platform::process::RunOptions options;
  for (const auto& [name, value] : make.env)
    if (value) options.env_set[name] = *value;
  return platform::process::run(argv, options);
}

TEST(MakeUninstall, AStagedInstallIsRemovedWhereItWasWrittenAndTheSystemsCopyStays) {
  // A manifest written now names the staged paths; one from before its
  // lines carried DESTDIR names them inside the stage.
  for (const bool older_manifest : {false, true}) {
    SCOPED_TRACE(older_manifest ? "a manifest without DESTDIR" : "a manifest with DESTDIR");
    TempDir dir;
    const fs::path stage = dir.path() / "stage";
    const fs::path prefix = dir.path() / "usr";
    const fs::path program = prefix / "bin/vorbix";
    // The copy of the system's own package manager, where PREFIX points.
    write(program, "the system's copy");
    // With the test's directory as /t, the system's copy is /t/usr/bin/vorbix and the staged one
    // /t/stage/t/usr/bin/vorbix. Only the second may go, though both share the path below DESTDIR.
    ASSERT_EQ(record_install(stage, prefix, {program}).exit_code, 0);
    const fs::path staged = stage.string() + program.string();
    const fs::path manifest = stage.string() + prefix.string() + "/share/vorbix/install_manifest.txt";
    // The recorded manifest puts the stage in front of every path and ends with its own.
    EXPECT_EQ(read(manifest), staged.string() + "\n" + manifest.string() + "\n");
    // The files on disk stay the same and the manifest alone takes the older form, so both rounds
    // must end in the same removals and the same output.
    if (older_manifest) write(manifest, program.string() + "\n" + manifest.string() + "\n");

    const auto r = Make{}({"uninstall", "DESTDIR=" + stage.string(), "PREFIX=" + prefix.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + staged.string() + "\nremoved " + manifest.string() + "\n");
    // files_under skips directories, so empty ones left in the stage do not count here.
    EXPECT_EQ(files_under(stage), (std::map<std::string, std::string>{}));
    EXPECT_EQ(read(program), "the system's copy");
  }
}

TEST(MakeUninstall, ADebianPackagesFileIsLeftWithOneLineAndTheRestGoes) {
  TempDir dir;
  const fs::path prefix = dir.path() / "usr";
  const fs::path program = prefix / "bin/vorbix";
  const fs::path other = prefix / "share/doc/vorbix/README";
  ASSERT_EQ(record_install({}, prefix, {program, other}).exit_code, 0);
  // The package was installed over it later: the executable is the package's now.
  const Make make{{{"DPKG_ADMINDIR", package_database(dir.path() / "dpkg", "vorbix", {program}).string()}}};
  // One of the two installed files now belongs to a package. Leaving it is no failure: the exit
  // code stays 0 and the README is still removed.
  const auto r = make({"uninstall", "PREFIX=" + prefix.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("make uninstall: " + program.string() +
                               " belongs to the Debian package vorbix; left it ('sudo apt remove vorbix' removes it)\n"));
  EXPECT_THAT(r.out, HasSubstr("removed " + other.string() + "\n"));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_FALSE(fs::exists(other));
}

TEST(MakeInstall, APrefixWhoseExecutableAPackageOwnsIsRefusedBeforeAnyBuild) {
  TempDir dir;
  const fs::path prefix = dir.path() / "usr";
  const fs::path program = prefix / "bin/vorbix";
  write(program, "the package's");
  const Make packaged{{{"DPKG_ADMINDIR", package_database(dir.path() / "dpkg", "vorbix", {program}).string()}}};
  // install-check is asked for by itself, so the refusal is seen without building or installing
  // anything.
  const auto refused = packaged({"install-check", "PREFIX=" + prefix.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("make install: " + program.string() +
                                     " belongs to the Debian package vorbix, which an install here would replace: use "
                                     "another PREFIX, or first 'sudo apt remove vorbix'\n"));
  EXPECT_EQ(read(program), "the package's");
  // The same file is still at the same path, but no package in this database owns it. Ownership
  // decides the refusal, not the mere presence of the file.
  const Make unpackaged{{{"DPKG_ADMINDIR", package_database(dir.path() / "none", "other", {}).string()}}};
  EXPECT_EQ(unpackaged({"install-check", "PREFIX=" + prefix.string()}).exit_code, 0);
}

TEST(MakeInstall, AnotherVorbixEarlierOnPathIsNamed) {
  TempDir dir;
  const fs::path prefix = dir.path() / "local";
  const fs::path earlier = dir.path() / "earlier";
  write(earlier / "vorbix", "#!/bin/sh\n");
  // A shell's search of PATH passes over files without the execute bit, so the script must have it
  // to count as another vorbix.
  fs::permissions(earlier / "vorbix", fs::perms(0755));
  // Each case replaces PATH as a whole, so the system's directories have to be in it for bash and
  // the tools the script runs.
  const std::string system = "/usr/bin:/bin";
  struct Case {
    std::string path;
    bool warned;
  };
  const Case cases[] = {
      {earlier.string() + ":" + (prefix / "bin").string() + ":" + system, true},
      {(prefix / "bin").string() + ":" + earlier.string() + ":" + system, false},
      {system + ":" + earlier.string(), true},  // the installed one not on PATH at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // record_install writes the executable under the prefix before it runs the script, so both
    // copies exist by the time PATH is examined. The exit code is 0 with or without the warning.
    const auto r = record_install({}, prefix, {prefix / "bin/vorbix"}, Make{{{"PATH", c.path}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line = "make install: " + (earlier / "vorbix").string() +
                             " comes first on PATH, so your shell and the git hooks run it, not " +
                             (prefix / "bin/vorbix").string() + ": remove it, or put " + (prefix / "bin").string() +
                             " before " + earlier.string() + " on PATH\n";
    EXPECT_EQ(r.err, c.warned ? line : "");
  }
}

// cmake/build_id.cmake run as the build runs it, on a source folder.
std::string build_id_unit(const fs::path& source, const fs::path& output) {
  // cmake handles its arguments in order, so the -D settings must stand before -P for the script
  // to see them.
  const auto r = platform::process::run({"cmake", "-DSOURCE_DIR=" + source.string(),
                                         "-DTEMPLATE=" + (source_dir() / "src/vorbix/build_id.cpp.in").string(),
                                         "-DOUTPUT=" + output.string(), "-P",
                                         (source_dir() / "cmake/build_id.cmake").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read(output);
}

TEST(BuildName, FollowsTheSourcesCommitAndRewritesItsUnitOnlyWhenThatChanges) {
  TempDir dir;
  const fs::path source = dir.path() / "src";
  const fs::path unit = dir.path() / "build_id.cpp";
  fs::create_directories(source / "inner");
  // Runs git inside the source folder and returns the first line of its output, so rev-parse HEAD
  // gives the bare hash without its newline.
  const auto git = [&](const std::string& args) {
    const auto r = platform::process::run({"sh", "-c", "cd '" + source.string() + "' && git " + args});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  EXPECT_THAT(build_id_unit(source, unit), HasSubstr("SOURCE_COMMIT[] = \"\";")) << "no git: the version alone";
  // The identity is given on the command line because git refuses to commit without one and the
  // machine may have none set. --allow-empty spares the test any files.
  git("init -q && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
  const std::string first = git("rev-parse HEAD");
  EXPECT_THAT(build_id_unit(source, unit), HasSubstr("SOURCE_COMMIT[] = \"" + first + "\";"));
  // The content would be the same after a needless rewrite, so the modification time is what shows
  // whether the unit was touched.
  const auto written = fs::last_write_time(unit);
  build_id_unit(source, unit);
  EXPECT_EQ(fs::last_write_time(unit), written) << "an unchanged commit leaves the unit as it was";
  git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m two");
  const std::string second = git("rev-parse HEAD");
  // Were both hashes equal, the next check would also pass on a unit that was not updated, so the
  // test stops here.
  ASSERT_NE(first, second);
  EXPECT_THAT(build_id_unit(source, unit), HasSubstr("SOURCE_COMMIT[] = \"" + second + "\";"));
  // A folder inside another repository is no source of its own.
  EXPECT_THAT(build_id_unit(source / "inner", dir.path() / "inner.cpp"), HasSubstr("SOURCE_COMMIT[] = \"\";"));
}

}  // namespace
}  // namespace vorbix::testing
