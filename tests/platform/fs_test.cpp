/*
 * Exercises the file layer on real files: atomic replacement, whole-line appends, lossy and capped
 * reads, removal that stops at links, and containment of writes below registered roots. Tests
 * plant a state in the fixture's directory with standard or POSIX calls, run the operation, and
 * read the result back through helpers that bypass the layer being tested. For containment,
 * contain_under has to be called before the operation, because most later calls take no root
 * argument. Tests that count warnings reset the log's warn-once memory first, so that earlier
 * cases cannot silence later ones.
 */
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/log_capture.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"

// Designated initialisers of option structs name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests within one run
    // apart.
    dir_ = stdfs::temp_directory_path() /
           ("vorbix-fs-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run left behind if its process id has come round again.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  // remove_all deletes links without following them, so links planted by a test lose nothing but
  // themselves.
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path dir_;
};

// Returns the raw bytes, whitespace and NULs included. A file that cannot be opened gives an empty
// string, so an expected empty result does not prove that the file exists.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in place: an existing file is truncated and keeps its mode, and a link is followed. On a
// FIFO the open blocks until a reader arrives. Failures are not reported.
void spit(const stdfs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Follows links and drops the file type bits, keeping the permission, setuid, setgid and sticky
// bits. If stat fails, the zeroed struct gives 0.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Directory order is unspecified, hence the sort. Dot files are listed too, which is how a
// leftover temporary shows up in the comparisons.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(Fs, WriteAtomicSetsModesExactlyAndLeavesNoTemp) {
  // With this umask a plain open asking for 0644 would end at 0600 (0644 & ~0077), so the 0644
  // expected below shows that the mode is set explicitly. The umask belongs to the whole process
  // and is put back before the test ends.
  const mode_t old_umask = ::umask(0077);
  const auto file = dir_ / "sub" / "deeper" / "config.yaml";
  fs::write_atomic(file, "one");
  EXPECT_EQ(slurp(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);

  // The umask does not narrow an explicit mode; an existing mode is kept.
  const auto shared = dir_ / "shared.json";
  fs::write_atomic(shared, "a", {.mode = stdfs::perms(0644)});
  EXPECT_EQ(mode_of(shared), 0644u);
  ::chmod(shared.c_str(), 0640);
  // No mode is given here. The rename brings in a new file, so the old file's 0640 has to be
  // carried over to it.
  fs::write_atomic(shared, "b");
  EXPECT_EQ(mode_of(shared), 0640u);
  // force_mode lets the given mode win over the 0640 already on the file.
  fs::write_atomic(shared, "c", {.mode = stdfs::perms(0600), .force_mode = true});
  EXPECT_EQ(mode_of(shared), 0600u);
  EXPECT_EQ(slurp(shared), "c");
  ::umask(old_umask);

  // A temporary left by one of the writes would appear here as an extra name.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"shared.json", "sub"}));
  EXPECT_EQ(names_in(dir_ / "sub" / "deeper"), std::vector<std::string>{"config.yaml"});
}

// Writes killed between temp and rename leave their temps; the next write
// into the directory clears the ones no live writer can still own, whichever
// file they were for (a record file is written once).
TEST_F(Fs, WriteAtomicClearsItsOwnStaleTemps) {
  // `stale` backdates the planted file by two hours; `removed` is what the write is expected to do
  // with it.
  struct Entry {
    std::string name;
    bool stale;
    bool removed;
  };
  // To be swept, a name needs the leading dot, ".tmp" and exactly ten lowercase letters or digits,
  // and the file must be old. "abcdefghij0" has eleven characters and "abcdefghi" nine, so both
  // stay; "klmnopqrst" fits but is fresh.
  const std::vector<Entry> entries = {
      {".log.jsonl.tmpabcdefghij", true, true},
      {".log.jsonl.tmp0123456789", true, true},
      {".log.jsonl.tmpklmnopqrst", false, false},   // a writer may be at work
      {".other.jsonl.tmpabcdefghij", true, true},   // another file's
      {".other.jsonl.tmpabcdefghij0", true, false},  // not the writer's suffix
      {".log.jsonl.tmpabcdefghi", true, false},     // not the writer's suffix
      {".log.jsonl.tmpABCDEFGHIJ", true, false},
      {".log.jsonl.tmp", true, false},
      {"log.jsonl.tmpabcdefghij", true, false},
      {"log.jsonl.abc123.tmp", true, false},
  };
  const auto two_hours_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& e : entries) {
    spit(dir_ / e.name, "partial");
    if (e.stale) stdfs::last_write_time(dir_ / e.name, two_hours_ago);
  }
  // A stale directory and a symlink under the pattern are nobody's temps.
  stdfs::create_directory(dir_ / ".log.jsonl.tmpdirectory0");
  // The ten-character suffix and the old time both fit the pattern, so the entry's type is the one
  // thing that spares it.
  stdfs::last_write_time(dir_ / ".log.jsonl.tmpdirectory0", two_hours_ago);
  stdfs::create_symlink(dir_ / "log.jsonl", dir_ / ".log.jsonl.tmpsymlink000");
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // Dates the link itself. last_write_time would follow the link, and its target does not exist
  // until the write below.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / ".log.jsonl.tmpsymlink000").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);

  fs::write_atomic(dir_ / "log.jsonl", "whole\n");
  EXPECT_EQ(slurp(dir_ / "log.jsonl"), "whole\n");
  // The message names the entry, as the loop would otherwise not show which pattern was misjudged.
  for (const auto& e : entries) EXPECT_EQ(stdfs::exists(dir_ / e.name), !e.removed) << e.name;
  EXPECT_TRUE(stdfs::is_directory(dir_ / ".log.jsonl.tmpdirectory0"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / ".log.jsonl.tmpsymlink000"));
}

// With a folder of its own for temporaries, a write sweeps that folder and
// never the file's: a stale temporary in the file's folder stays where a
// sweep of the records' folder would have met it, one in the temporaries'
// folder goes, and the file itself lands in its own folder.
TEST_F(Fs, WriteAtomicWithItsOwnTempsFolderSweepsOnlyThatFolder) {
  const auto records = dir_ / "records";
  const auto temps = dir_ / ".records.tmp";
  stdfs::create_directories(records);
  stdfs::create_directories(temps);
  const auto two_hours_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(2);
  // Both names fit the sweep pattern and both files are old, so the folder is the only thing that
  // can decide their fate.
  for (const auto& stale : {records / ".a.yaml.tmpabcdefghij", temps / ".b.yaml.tmpabcdefghij"}) {
    spit(stale, "partial");
    stdfs::last_write_time(stale, two_hours_ago);
  }
  fs::write_atomic(records / "c.yaml", "whole\n", {.temps_dir = temps});
  EXPECT_EQ(slurp(records / "c.yaml"), "whole\n");
  // The stale neighbour survives next to the new record.
  EXPECT_EQ(names_in(records), (std::vector<std::string>{".a.yaml.tmpabcdefghij", "c.yaml"}));
  // Empty means two things: the stale file was swept, and the write's own temporary was moved out.
  EXPECT_TRUE(names_in(temps).empty());
  // A folder of temporaries that is not there yet is made.
  fs::write_atomic(records / "d.yaml", "also\n", {.temps_dir = dir_ / ".fresh.tmp"});
  EXPECT_EQ(slurp(records / "d.yaml"), "also\n");
  EXPECT_TRUE(stdfs::is_directory(dir_ / ".fresh.tmp"));
}

TEST_F(Fs, WriteAtomicFailureKeepsTheOldStateAndNamesThePath) {
  const auto target = dir_ / "occupied";
  // A file cannot be renamed over a directory, so the write has to fail and must not clear the
  // directory to make room.
  stdfs::create_directory(target);
  spit(target / "inside", "keep");
  try {
    fs::write_atomic(target, "new");
    // Reached only when nothing was thrown.
    FAIL() << "expected OSError";
  } catch (const vorbix::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + target.string() + ": is a directory");
  }
  EXPECT_EQ(slurp(target / "inside"), "keep");
  // The failed write must leave no temporary beside its target.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"occupied"});

  spit(dir_ / "file", "x");
  // A regular file stands where a parent directory is needed, so creating the parents fails.
  EXPECT_THROW(fs::write_atomic(dir_ / "file" / "child", "x"), vorbix::OSError);
  // With make_parents off, the absent parent is reported as a missing file, a narrower kind than
  // the general OSError.
  EXPECT_THROW(fs::write_atomic(dir_ / "missing" / "child", "x", {.make_parents = false}), vorbix::FileNotFoundError);
}

TEST_F(Fs, ReadBytesKeepsBinaryAndReportsMissing) {
  // The length is given because the literal holds a NUL; without it the string would end after
  // "a".
  const std::string bytes("a\0b\xff\r\n", 6);
  spit(dir_ / "bin", bytes);
  EXPECT_EQ(fs::read_bytes(dir_ / "bin"), bytes);
  EXPECT_THROW(fs::read_bytes(dir_ / "nope"), vorbix::FileNotFoundError);
  // POSIX lets a directory be opened for reading and fails on the read itself, so that error must
  // not pass for empty content.
  EXPECT_THROW(fs::read_bytes(dir_), vorbix::OSError);
}

// Sizes around the read's first fill and its growth, and a stream whose size
// no stat tells.
TEST_F(Fs, ReadBytesReadsWholeFilesOfAnySize) {
  // The pattern repeats every 23 bytes, which does not divide a power of two. A dropped 4096-byte
  // block shifts the letters by 2 (4096 = 178 * 23 + 2), so lost or misplaced blocks change the
  // content as well as the length.
  const auto pattern = [](std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 23);
    return out;
  };
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 65536u, 65537u, 300000u}) {
    SCOPED_TRACE(size);
    spit(dir_ / "sized", pattern(size));
    EXPECT_EQ(fs::read_bytes(dir_ / "sized"), pattern(size));
  }
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened, so writer and reader need separate
  // threads.
  std::thread writer([&] { spit(fifo, pattern(10000)); });
  const std::string read = fs::read_bytes(fifo);
  writer.join();
  EXPECT_EQ(read, pattern(10000));
}

// The search reads through a buffer of 64 KiB: a needle anywhere, across
// the buffer's edges too, is found, and one that is not there is not.
TEST_F(Fs, ContainsAnyFindsANeedleWhereverItLies) {
  const std::string needle = "0123456789abcdef0123456789abcdef01234567";
  const std::string filler(200000, 'x');
  // The needle is 40 bytes long. Offset 65536 - 20 puts 20 bytes on each side of the first buffer
  // edge, 131072 - 1 leaves one byte before the second edge and 39 after it, and the last offset
  // makes the needle end with the file.
  for (const std::size_t at : {std::size_t{0}, std::size_t{65536 - 20}, std::size_t{65536}, std::size_t{131072 - 1},
                               filler.size() - needle.size()}) {
    SCOPED_TRACE(at);
    std::string text = filler;
    text.replace(at, needle.size(), needle);
    spit(dir_ / "log", text);
    // The absent needle comes first, so the search must not give up after one miss.
    EXPECT_EQ(fs::contains_any(dir_ / "log", {"absent", needle}), true);
    EXPECT_EQ(fs::contains_any(dir_ / "log", {"absent"}), false);
    text.replace(at, 1, "y");  // cut: the rest alone is no match
    spit(dir_ / "log", text);
    EXPECT_EQ(fs::contains_any(dir_ / "log", {needle}), false);
  }
  spit(dir_ / "empty", "");
  EXPECT_EQ(fs::contains_any(dir_ / "empty", {"x"}), false);
  // nullopt means the file could not be searched, which callers can tell from false, a full search
  // without a match.
  EXPECT_EQ(fs::contains_any(dir_ / "missing", {"x"}), std::nullopt);
  EXPECT_EQ(fs::contains_any(dir_, {"x"}), std::nullopt) << "a directory";
}

TEST_F(Fs, ReadTextLossyReplacesEachBadSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each maximal valid start of a character gives one replacement. E2 82 begins a three-byte
  // character, so the pair gives one; ED may not be followed by A0, so ED, A0 and 80 give one
  // each. Some literals are split because a hex escape would swallow a following "a" or "b" as
  // another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain é 漢 🎉", "plain é 漢 🎉"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82" "a", fffd + "a"},             // truncated sequence: one replacement
      {"\xed\xa0\x80", fffd + fffd + fffd},      // surrogate
      {"\xc0\xaf", fffd + fffd},                 // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"end\xf0\x9f\x8e", "end" + fffd},
  };
  for (const auto& [raw, expected] : cases) {
    spit(dir_ / "t", raw);
    EXPECT_EQ(fs::read_text_lossy(dir_ / "t"), expected) << raw;
  }
  // An unreadable path gives nullopt, so it cannot be mistaken for an empty file.
  EXPECT_EQ(fs::read_text_lossy(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(fs::read_text_lossy(dir_), std::nullopt);
}

TEST_F(Fs, AppendLineMendsATornLastLine) {
  const auto log = dir_ / "state" / "log.jsonl";
  // The "state" directory does not exist yet; the append creates it.
  fs::append_line(log, "{\"a\":1}");
  EXPECT_EQ(slurp(log), "{\"a\":1}\n");
  // The last line lacks its newline, as after an interrupted write. The next append must end that
  // line first, or both records would merge into one unreadable line; the torn text stays on a
  // line of its own.
  spit(log, "{\"a\":1}\n{\"torn\":");
  fs::append_line(log, "{\"b\":2}");
  EXPECT_EQ(slurp(log), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n");
  // An empty file has no last line to mend, so no newline may be put in front of the first record.
  spit(log, "");
  fs::append_line(log, "x");
  EXPECT_EQ(slurp(log), "x\n");
}

TEST_F(Fs, ConcurrentAppendsKeepLinesWhole) {
  const auto log = dir_ / "log.jsonl";
  // Lines are long and identical: interleaved writes would give a line of the wrong length, while
  // the order in which the threads get their turn does not matter.
  const std::string line(3000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) fs::append_line(log, line);
    });
  }
  for (auto& w : writers) w.join();
  std::ifstream in(log);
  int count = 0;
  for (std::string got; std::getline(in, got); ++count) ASSERT_EQ(got, line);
  // Four threads with 50 lines each; a lower count means that one append overwrote another.
  EXPECT_EQ(count, 200);
}

TEST_F(Fs, RemoveNeverFollowsSymlinks) {
  const auto outside = dir_ / "outside";
  stdfs::create_directories(outside / "keep");
  spit(outside / "keep" / "precious", "p");

  // A link to a directory: the link goes, the target stays (also with a
  // trailing slash, which lstat would otherwise look through).
  stdfs::create_directory_symlink(outside, dir_ / "link");
  EXPECT_TRUE(fs::remove_no_follow(dir_ / "link"));
  stdfs::create_directory_symlink(outside, dir_ / "link2");
  EXPECT_TRUE(fs::remove_no_follow((dir_ / "link2").string() + "/"));
  // Looks at the entry itself, so false proves that the link is gone and not merely that its
  // target is missing.
  EXPECT_FALSE(fs::exists_no_follow(dir_ / "link2"));

  // A tree holding links to the outside: the tree goes, the outside stays.
  const auto tree = dir_ / "tree";
  stdfs::create_directories(tree / "a" / "b");
  spit(tree / "a" / "b" / "f", "f");
  stdfs::create_directory_symlink(outside, tree / "a" / "to_outside");
  stdfs::create_symlink(outside / "keep" / "precious", tree / "file_link");
  // A link without a target must neither stop the removal nor be skipped, or its directory could
  // not be emptied.
  stdfs::create_symlink(dir_ / "dangling", tree / "dangling");
  EXPECT_TRUE(fs::remove_no_follow(tree));
  EXPECT_FALSE(fs::exists_no_follow(tree));
  EXPECT_EQ(slurp(outside / "keep" / "precious"), "p");

  spit(dir_ / "file", "x");
  EXPECT_TRUE(fs::remove_no_follow(dir_ / "file"));
  // The return value says whether something was removed. An entry that is already gone, or whose
  // parents are missing, gives false and no exception.
  EXPECT_FALSE(fs::remove_no_follow(dir_ / "file"));
  EXPECT_FALSE(fs::remove_no_follow(dir_ / "no" / "such"));
}

TEST_F(Fs, MakeDirsAndLinkQueries) {
  fs::make_dirs(dir_ / "a" / "b" / "c");
  // Repeating the call on an existing tree is no error.
  fs::make_dirs(dir_ / "a" / "b" / "c");
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "c"));
  spit(dir_ / "plain", "x");
  EXPECT_THROW(fs::make_dirs(dir_ / "plain" / "sub"), vorbix::OSError);

  stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  // A query that followed the link would say that nothing is there.
  EXPECT_TRUE(fs::exists_no_follow(dir_ / "dangling"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "plain"));
  EXPECT_FALSE(fs::exists_no_follow(dir_ / "nowhere"));

  EXPECT_EQ(fs::mtime(dir_ / "nowhere"), std::nullopt);
  const auto m = fs::mtime(dir_ / "plain");
  ASSERT_TRUE(m.has_value());
  // The time is in seconds since the epoch; the wide tolerance absorbs coarse file system clocks.
  EXPECT_NEAR(*m, static_cast<double>(::time(nullptr)), 60.0);
}

TEST_F(Fs, IsWithinComparesResolvedComponents) {
  const auto root = dir_ / "root";
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(dir_ / "rootless");
  stdfs::create_directory_symlink(dir_ / "rootless", root / "escape");
  // Paths are resolved before they are compared, so ".." and links count by where they lead, and a
  // tail that does not exist yet is accepted. "rootless" shares its first letters with "root" but
  // is a different component.
  const std::pair<stdfs::path, bool> cases[] = {
      {root, true},
      {root / "sub", true},
      {root / "sub" / "not-yet" / "file", true},
      {root / "sub" / ".." / "sub", true},
      {root / ".." / "rootless", false},
      {dir_ / "rootless", false},          // a string prefix, not a component prefix
      {root / "escape" / "file", false},   // a symlink leading out
      {dir_, false},
  };
  for (const auto& [p, within] : cases) EXPECT_EQ(fs::is_within(p, root), within) << p;
  // A trailing slash on the root must not count as a further component.
  EXPECT_TRUE(fs::is_within(root / "sub", root.string() + "/"));
  EXPECT_EQ(fs::resolve(root / "sub" / ".." / "x"), root / "x");
  EXPECT_TRUE(fs::resolve("relative").is_absolute());
}

TEST_F(Fs, HomeDirComesFromHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; `saved` itself serves later only
  // to tell whether HOME was set.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(fs::home_dir(), dir_);
  ::setenv("HOME", "", 1);
  // An empty HOME counts as no answer, and the directory has to come from elsewhere.
  EXPECT_FALSE(fs::home_dir().empty());
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// ---- containment

namespace {

// Every file below `dir` with its bytes (links as "-> target").
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  // The sorted map makes two snapshots comparable whatever order the directory is read in.
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Asked first because is_regular_file follows links and would record the target's bytes in
    // place of the link. The iterator does not descend into linked directories.
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = slurp(it->path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

}  // namespace

// A link at any position below a root is refused by every writer and named
// once; the outside stays as it was, and the run can go on.
TEST_F(Fs, ContainedOperationsNeverPassALinkBelowTheRoot) {
  struct Case {
    const char* link;    // below the root
    const char* target;  // what the link holds
    const char* file;    // what the operation names
  };
  // Link targets are relative to the link's own folder, so deeper links need more "../" to reach
  // the same outside directory.
  const Case cases[] = {
      {".vorbix", "../outside", ".vorbix/.platform/log.jsonl"},
      {".vorbix/specs", "../../outside", ".vorbix/specs/home/spec.md"},
      {".vorbix/.platform/log.jsonl", "../../../outside/rc", ".vorbix/.platform/log.jsonl"},
      {"CLAUDE.md", "../outside/rc", "CLAUDE.md"},
  };
  using Op = std::function<void(const stdfs::path&)>;
  // Operations derive their path from the case's file: make_dirs goes one level below it, while
  // the removals and the rename act on "home" beside it. Refusal shows in different ways:
  // open_file returns -1, the removals return false, and the others may throw, which the loop
  // below catches.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"write", [](const stdfs::path& p) { fs::write_atomic(p, "x"); }},
      {"append", [](const stdfs::path& p) { fs::append_line(p, "x"); }},
      {"make_dirs", [](const stdfs::path& p) { fs::make_dirs(p / "sub"); }},
      {"remove", [](const stdfs::path& p) { EXPECT_FALSE(fs::remove_no_follow(p.parent_path() / "home")); }},
      {"remove_entry", [](const stdfs::path& p) { EXPECT_FALSE(fs::remove_entry(p.parent_path() / "home")); }},
      {"rename", [](const stdfs::path& p) { fs::rename_noreplace(p.parent_path() / "home", p.parent_path() / "moved"); }},
      {"open", [](const stdfs::path& p) { EXPECT_EQ(fs::open_file(p, O_WRONLY | O_CREAT, 0644), -1); }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(c.link) + " / " + name);
      // Rebuilt for each pair of link and operation, so damage done by one cannot show up in the
      // next.
      stdfs::remove_all(dir_);
      const auto root = dir_ / "root";
      const auto outside = dir_ / "outside";
      stdfs::create_directories(outside / "home" / ".ssh");
      spit(outside / "rc", "export PATH\n");
      spit(outside / "home" / ".ssh" / "id", "secret");
      stdfs::create_directories((root / c.link).parent_path());
      stdfs::create_symlink(c.target, root / c.link);
      fs::contain_under(root);
      const auto before = snapshot(outside);

      vorbix::testing::LogCapture log;
      // The same link paths come back for each operation, so without the reset later rounds would
      // log nothing.
      vorbix::platform::log::reset_warnings_for_tests();
      try {
        op(root / c.file);
      } catch (const fs::LinkRefused&) {
      } catch (const vorbix::OSError& e) {
        // Only where the operation needs a file the link hides.
        EXPECT_TRUE(std::string(name) == "rename" || std::string(name) == "make_dirs") << e.what();
      }
      // Comparing names, link targets and bytes shows that nothing outside was created, changed or
      // removed.
      EXPECT_EQ(snapshot(outside), before);
      EXPECT_TRUE(fs::is_symlink(root / c.link));
      // A removal or rename beside a linked file never meets the link.
      const std::string op_name = name;
      // With link and file both "CLAUDE.md", "remove" acts on "home" beside the link and no
      // warning is due, while "write" hits the link and one is. With the link ".vorbix", which
      // lies above the file, each operation has to pass it.
      const bool meets = std::string(c.link) != c.file ||
                         (op_name != "remove" && op_name != "remove_entry" && op_name != "rename");
      const auto warnings = log.messages(vorbix::platform::log::Level::warning);
      // ASSERT stops here on a wrong count, which protects the access to warnings[0] below.
      ASSERT_EQ(warnings.size(), meets ? 1u : 0u);
      if (meets) { EXPECT_NE(warnings[0].find((root / c.link).string()), std::string::npos) << warnings[0]; }
    }
  }
}

TEST_F(Fs, TheRootItselfAndPathsUnderNoRootAreFollowed) {
  const auto real = dir_ / "real";
  stdfs::create_directories(real);
  stdfs::create_directory_symlink(real, dir_ / "rootlink");
  // The registered root is itself a link. Containment starts below it, so a project reached
  // through a link stays writable.
  fs::contain_under(dir_ / "rootlink");
  fs::write_atomic(dir_ / "rootlink" / "a" / "f", "one");
  fs::append_line(dir_ / "rootlink" / "a" / "log", "line");
  EXPECT_EQ(slurp(real / "a" / "f"), "one");
  EXPECT_EQ(slurp(real / "a" / "log"), "line\n");

  // Outside every root a directory link is followed as the system does.
  stdfs::create_directories(dir_ / "free" / "target");
  stdfs::create_directory_symlink(dir_ / "free" / "target", dir_ / "free" / "link");
  fs::write_atomic(dir_ / "free" / "link" / "f", "two");
  EXPECT_EQ(slurp(dir_ / "free" / "target" / "f"), "two");
  // append_line never opens through a link at the file itself.
  vorbix::testing::LogCapture log;
  stdfs::create_symlink(dir_ / "free" / "target" / "f", dir_ / "free" / "flink");
  // Unlike the directory link above, a link in the last position is refused here even under no
  // root.
  EXPECT_THROW(fs::append_line(dir_ / "free" / "flink", "x"), vorbix::OSError);
  EXPECT_EQ(slurp(dir_ / "free" / "target" / "f"), "two");
}

TEST_F(Fs, WriteTargetFollowsOnlyLinksThatStayInTheirRoot) {
  const auto root = dir_ / "repo";
  stdfs::create_directories(root);
  spit(root / "AGENTS.md", "a");
  spit(dir_ / "rc", "r");
  stdfs::create_symlink("AGENTS.md", root / "CLAUDE.md");
  stdfs::create_symlink("../rc", root / "GEMINI.md");
  // Leads to the same file as GEMINI.md but lies under no root, so it is followed.
  stdfs::create_symlink(dir_ / "rc", dir_ / "free-link");
  fs::contain_under(root);
  vorbix::testing::LogCapture log;
  vorbix::platform::log::reset_warnings_for_tests();
  EXPECT_EQ(fs::write_target(root / "AGENTS.md"), root / "AGENTS.md");
  // A link that stays inside gives the resolved file, so that a later replacement hits the target
  // and leaves the link in place.
  EXPECT_EQ(fs::write_target(root / "CLAUDE.md"), stdfs::canonical(root / "AGENTS.md"));
  // nullopt tells the caller that there is no permitted place to write.
  EXPECT_EQ(fs::write_target(root / "GEMINI.md"), std::nullopt);
  EXPECT_EQ(fs::write_target(dir_ / "free-link"), stdfs::canonical(dir_ / "rc"));
  const auto warnings = log.messages(vorbix::platform::log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("GEMINI.md"), std::string::npos);
}

TEST_F(Fs, RemoveEntryNeverRecurses) {
  stdfs::create_directories(dir_ / "d" / "inner");
  spit(dir_ / "d" / "inner" / "kept", "k");
  spit(dir_ / "f", "x");
  fs::contain_under(dir_);
  // The directory is not empty, so it stays and the answer is false.
  EXPECT_FALSE(fs::remove_entry(dir_ / "d"));
  EXPECT_EQ(slurp(dir_ / "d" / "inner" / "kept"), "k");
  EXPECT_TRUE(fs::remove_entry(dir_ / "f"));
  EXPECT_FALSE(fs::remove_entry(dir_ / "f"));
  stdfs::remove_all(dir_ / "d" / "inner");
  // The same directory can go once it is empty.
  EXPECT_TRUE(fs::remove_entry(dir_ / "d"));
}

TEST_F(Fs, OlderThanComparesTheModificationTimeStrictly) {
  const auto file = dir_ / "t.jsonl";
  spit(file, "{}\n");
  // A fixed modification time of 1000 s makes the equal and the just-later bound exact.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_FALSE(fs::older_than(file, std::nullopt));
  // Equal is not older.
  EXPECT_FALSE(fs::older_than(file, 1000.0));
  EXPECT_TRUE(fs::older_than(file, 1000.5));
  // A missing file counts as older when a bound is given; without a bound nothing does, not even a
  // missing file.
  EXPECT_TRUE(fs::older_than(dir_ / "gone.jsonl", 1.0));
  EXPECT_FALSE(fs::older_than(dir_ / "gone.jsonl", std::nullopt));
}

TEST_F(Fs, DataIsReadOnlyFromARegularFileWithinItsCapAndNoLinkOnTheWay) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& root, const stdfs::path& file)> plant;
    bool read;
    bool warned;  // one line names the file (or the link met on the way)
  };
  const stdfs::path outside = dir_ / "outside";
  // The read below has a cap of 16 bytes, so the 17-byte file is one over. A missing file and a
  // folder are passed over quietly, while links, the FIFO and the oversized file each leave a
  // warning. Opening the FIFO must not block, as nobody writes to it.
  const Case cases[] = {
      {"regular", [](const stdfs::path&, const stdfs::path& f) { spit(f, "data"); }, true, false},
      {"missing", [](const stdfs::path&, const stdfs::path&) {}, false, false},
      {"link to /dev/zero", [](const stdfs::path&, const stdfs::path& f) { stdfs::create_symlink("/dev/zero", f); },
       false, true},
      {"link to a regular file",
       [&](const stdfs::path&, const stdfs::path& f) { stdfs::create_symlink(outside / "rc", f); }, false, true},
      {"FIFO", [](const stdfs::path&, const stdfs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, false, true},
      {"folder", [](const stdfs::path&, const stdfs::path& f) { stdfs::create_directories(f); }, false, false},
      {"over its cap", [](const stdfs::path&, const stdfs::path& f) { spit(f, std::string(17, 'x')); }, false, true},
      {"behind a folder link",
       [&](const stdfs::path& root, const stdfs::path&) {
         // The real folder gives way to a link. The outside directory holds a file of the same
         // name, so a reader that followed the link would return its content.
         stdfs::remove_all(root / "records");
         stdfs::create_directory_symlink(outside, root / "records");
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    const stdfs::path root = dir_ / "root";
    stdfs::create_directories(root / "records");
    stdfs::create_directories(outside);
    spit(outside / "rc", "outside");
    spit(outside / "data", "outside");
    const stdfs::path file = root / "records" / "data";
    c.plant(root, file);
    vorbix::testing::LogCapture log;
    vorbix::platform::log::reset_warnings_for_tests();
    // The root given, as the reflogs' reader gives the git directory.
    const std::optional<std::string> bytes = fs::try_read_data(file, 16, root);
    EXPECT_EQ(bytes.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*bytes, "data");
    }
    // The opener takes no cap: a large file is opened, to be streamed.
    EXPECT_EQ(static_cast<bool>(fs::try_open_data(file, root)), c.read || std::string(c.name) == "over its cap");
    const auto warnings = log.messages(vorbix::platform::log::Level::warning);
    // Both the reader and the opener have met the file by now, yet a single line is expected for
    // it.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
  }
}

// A rule decides whether a link standing in the file's place may be replaced. These two give fixed
// answers, so each outcome can be tested whatever the link points to.
bool any_link_gives_way(const stdfs::path&) noexcept { return true; }
bool no_link_gives_way(const stdfs::path&) noexcept { return false; }

TEST_F(Fs, WritersOfVorbixOwnFilesReplaceAFifoAndALinkTheRuleLetsGoAndNeverWriteThroughEither) {
  const stdfs::path root = dir_ / "root";
  const stdfs::path outside = dir_ / "outside";
  stdfs::create_directories(root);
  stdfs::create_directories(outside / "folder");
  fs::contain_under(root);
  using Write = std::function<void(const stdfs::path&, fs::LinkRule)>;
  // Both writers have replacement of odd files switched on, so a FIFO always gives way and the
  // rule alone decides about links.
  const std::vector<std::pair<const char*, Write>> writers = {
      {"write", [](const stdfs::path& p, fs::LinkRule rule) {
         fs::write_atomic(p, "new\n", {.replace_odd = true, .replace_link = rule});
       }},
      {"append", [](const stdfs::path& p, fs::LinkRule rule) {
         fs::append_line(p, "new", stdfs::perms(0644), true, rule);
       }},
  };
  struct Case {
    const char* name;
    const char* link_to;  // below `outside`; none: a FIFO
    fs::LinkRule rule;
    bool replaced;
  };
  // A null rule keeps the link, just as a rule that answers false does. In the folder case the
  // link is replaced by a regular file and nothing is created inside the folder.
  const std::vector<Case> cases = {
      {"a FIFO", nullptr, nullptr, true},
      {"a link, no rule", "rc", nullptr, false},
      {"a link the rule keeps", "rc", no_link_gives_way, false},
      {"a link the rule lets go", "rc", any_link_gives_way, true},
      {"a link to a folder the rule lets go", "folder", any_link_gives_way, true},
  };
  for (const auto& [name, write] : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " over " + c.name);
      const stdfs::path file = root / "log.jsonl";
      // Removes the entry itself, not a link's target. The name has to be free because mkfifo and
      // create_symlink fail on an existing one.
      stdfs::remove(file);
      spit(outside / "rc", "outside\n");
      if (!c.link_to) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
      } else {
        stdfs::create_symlink(outside / c.link_to, file);
      }
      vorbix::testing::LogCapture log;
      vorbix::platform::log::reset_warnings_for_tests();
      if (c.replaced) {
        write(file, c.rule);
        // symlink_status does not follow links, so a link to a regular file would fail here.
        EXPECT_EQ(stdfs::symlink_status(file).type(), stdfs::file_type::regular);
        // The append must also end with its own line alone: the replacement starts empty and takes
        // over nothing from the link's target.
        EXPECT_EQ(slurp(file), "new\n");
      } else {
        // The refusal has its own type, and the link is left where it was.
        EXPECT_THROW(write(file, c.rule), fs::LinkRefused);
        EXPECT_TRUE(fs::is_symlink(file));
      }
      EXPECT_EQ(slurp(outside / "rc"), "outside\n");
      EXPECT_TRUE(stdfs::is_empty(outside / "folder"));
      // Replacing and refusing are each reported once.
      EXPECT_EQ(log.messages(vorbix::platform::log::Level::warning).size(), 1u);
    }
  }
  // Without the option a FIFO is never appended to (nor waited on).
  const stdfs::path other = root / "other.jsonl";
  ASSERT_EQ(::mkfifo(other.c_str(), 0644), 0);
  // Opening a FIFO for writing normally waits for a reader, so throwing here also shows that the
  // call returns.
  EXPECT_THROW(fs::append_line(other, "x"), vorbix::OSError);
}
