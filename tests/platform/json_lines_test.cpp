/*
 * Checks that JSON Lines files are split correctly in both directions and that single lines are
 * sorted into kinds. The reader tests write raw bytes to a file in a temporary directory and
 * compare the lines handed back, and the forward reader's result serves as the expected value for
 * the reverse reader. The parser tests use no file, so they append the LineReader::PADDING bytes
 * themselves. The inputs sit on the edges: mixed line endings, chunk borders, the length cap and
 * bytes that are not UTF-8.
 */
#include "vorbix/platform/json_lines.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::json_lines {
namespace {

using vorbix::testing::TempDir;

std::vector<std::string> lines_of(const std::string& bytes, std::vector<bool>* oversized = nullptr) {
  TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the reader opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  LineReader reader(file);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) {
    // The view is refilled by the next call, so each line is copied out; the oversized flag is
    // likewise read before moving on.
    lines.emplace_back(line);
    if (oversized) oversized->push_back(reader.oversized());
  }
  return lines;
}

TEST(JsonLinesReader, EndsLinesAtLfCrLfAndLoneCr) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Each lone CR ends a line, so "a\r\rb" has an empty line in the middle, while CR LF counts
  // once, so "a\n\r\nb" gives three lines and not four. A final ending opens no further line.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\n\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.lines) << c.bytes;
}

TEST(JsonLinesReader, JoinsLinesAcrossChunksAndKeepsCrLfSplitAtTheBoundary) {
  // A CR as the last byte of the first chunk and its LF as the first of the
  // next still make one line ending.
  const std::string first(CHUNK_BYTES - 1, 'x');
  // With the CR, the first line fills one chunk exactly. This line is longer than three chunks, so
  // it has to be put together from several reads.
  const std::string second(3 * CHUNK_BYTES + 17, 'y');
  const auto lines = lines_of(first + "\r\n" + second + "\nz");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1], second);
  EXPECT_EQ(lines[2], "z");
}

TEST(JsonLinesReader, SkipsALineLongerThanTheCapWithoutEndingTheFile) {
  std::vector<bool> oversized;
  // One byte over the cap is enough: the line comes back empty with its flag set, which keeps its
  // place between "a" and "b".
  const auto lines = lines_of("a\n" + std::string(MAX_LINE_BYTES + 1, 'x') + "\nb", &oversized);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_TRUE(lines[1].empty());
  EXPECT_EQ(lines[2], "b");
  EXPECT_EQ(oversized, (std::vector<bool>{false, true, false}));
}

// The reverse reader gives the forward reader's lines, last first, over
// any chunk size (one byte splits every CR LF and every line), and only the
// lines of the file's first `end` bytes.
TEST(JsonLinesReverseReader, GivesTheForwardLinesLastFirstWhateverTheChunk) {
  const std::vector<std::string> inputs = {
      "", "a", "a\n", "a\nb", "a\r\nb\r\n", "a\rb\r", "a\r\rb", "\n\n", "a\n\r\nb", "{\"k\": 1}\n{\"k\": 22}\n{\"k\": 3",
      std::string(700, 'x') + "\r\n" + std::string(300, 'y') + "\nz"};
  TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  for (const std::string& bytes : inputs) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<std::string> want = lines_of(bytes);
    std::reverse(want.begin(), want.end());
    // The largest chunk, 1 MiB, holds every input whole, so the same comparison also covers
    // reading in a single step.
    for (const std::size_t chunk : {1u, 2u, 3u, 64u, 1u << 20}) {
      ReverseLineReader reader(file, bytes.size(), chunk);
      std::vector<std::string> got;
      std::string_view line;
      while (reader.previous(line)) got.emplace_back(line);
      // The forward reader gives no empty line after a file's last ending.
      if (!got.empty() && got.front().empty() && (bytes.empty() || bytes.back() == '\n' || bytes.back() == '\r'))
        got.erase(got.begin());
      EXPECT_EQ(got, want) << "chunk " << chunk << ": " << bytes.substr(0, 40);
      // No byte may be read twice, even when a line is pieced together from many chunks.
      EXPECT_LE(reader.bytes_read(), bytes.size());
    }
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "one\ntwo\nthree\n";
  ReverseLineReader reader(file, 8, 3);  // "one\ntwo\n"
  std::vector<std::string> got;
  std::string_view line;
  while (reader.previous(line)) got.emplace_back(line);
  // Here the empty piece after the last LF is kept: byte 8 follows "two\n", so the reader starts
  // with "". "three" lies past the end offset and never appears.
  EXPECT_EQ(got, (std::vector<std::string>{"", "two", "one"}));
  EXPECT_EQ(reader.bytes_read(), 8u);
}

TEST(JsonLinesReverseReader, SkipsALineLongerThanTheCap) {
  TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  const std::string bytes = "a\n" + std::string(100, 'x') + "\nb";
  std::ofstream(file, std::ios::binary) << bytes;
  // Chunks of 7 bytes and a cap of 50 make the line of 100 bytes pass the cap midway, after
  // several reads.
  ReverseLineReader reader(file, bytes.size(), 7, 50);
  std::vector<std::pair<std::string, bool>> got;
  std::string_view line;
  while (reader.previous(line)) got.emplace_back(std::string(line), reader.oversized());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"b", false}, {"", true}, {"a", false}}));
}

TEST(JsonLinesReader, MissingFileThrowsFileNotFound) {
  TempDir dir;
  EXPECT_THROW(LineReader(dir.path() / "gone.jsonl"), FileNotFoundError);
}

TEST(JsonLinesParser, ClassifiesLinesAsAPythonLoaderOfTheStrippedLineWould) {
  struct Case {
    std::string line;
    LineKind kind;
  };
  // Unicode blanks around the value are stripped as well. Numbers too large for their type, lone
  // surrogates and bad UTF-8 still count as an object, while a raw control character inside a
  // string makes the line invalid.
  const std::vector<Case> cases = {
      {"", LineKind::blank},
      {" \t\v\f\x1c ", LineKind::blank},
      {"{\"a\": 1}", LineKind::object},
      {"\xc2\xa0{\"a\": 1}\xe3\x80\x80", LineKind::object},  // NBSP, ideographic space
      {"[1, 2]", LineKind::value},
      {"\"text\"", LineKind::value},
      {"42", LineKind::value},
      {"{\"a\": 1", LineKind::invalid},
      {"{\"a\": NaN}", LineKind::invalid},
      {"{'a': 1}", LineKind::invalid},
      {"{\"a\": \"\x01\"}", LineKind::invalid},
      {"{\"a\": 123456789012345678901234567890}", LineKind::object},
      {"{\"a\": \"\\ud800\"}", LineKind::object},
      {"{\"a\": 1e400}", LineKind::object},
      {"{\"a\": \"\xff\"}", LineKind::object},
  };
  LineParser parser;
  for (const auto& c : cases) {
    // simdjson may read past the end of its input, so the padding has to exist in memory while the
    // view passed on stops before it.
    std::string padded = c.line + std::string(LineReader::PADDING, '\0');
    simdjson::dom::element value;
    EXPECT_EQ(parser.parse(std::string_view(padded.data(), c.line.size()), value), c.kind) << c.line;
  }
}

TEST(JsonLinesParser, RepairsOnlyTheBytesThatAreNotUtf8AndKeepsValues) {
  LineParser parser;
  simdjson::dom::element value;
  // The literal is broken after \xff because the following b would otherwise be taken as another
  // hex digit.
  const std::string line =
      std::string("{\"p\": \"a\xff") + "b\", \"big\": 123456789012345678901234567890, \"s\": \"x\\udc00\"}" +
      std::string(LineReader::PADDING, '\0');
  // The first NUL marks where the padding begins, so the view covers just the JSON text.
  ASSERT_EQ(parser.parse(std::string_view(line.data(), line.find('\0')), value), LineKind::object);
  std::string_view p, s;
  double big = 0;
  ASSERT_TRUE(value["p"].get(p) == simdjson::SUCCESS);
  ASSERT_TRUE(value["big"].get(big) == simdjson::SUCCESS);
  ASSERT_TRUE(value["s"].get(s) == simdjson::SUCCESS);
  // The stray byte becomes U+FFFD (EF BF BD) and its neighbours stay as they were; the lone
  // surrogate escape in "s" ends up as the same character.
  EXPECT_EQ(p, "a\xef\xbf\xbd" "b");
  EXPECT_DOUBLE_EQ(big, 1.2345678901234568e+29);
  EXPECT_EQ(s, "x\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorbix::platform::json_lines
