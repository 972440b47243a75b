// The context makeup of a Claude Code session, which runs on the commit road,
// beside a plain read of the same files measured in the same iterations: a
// home with a 10 MB ~/.claude.json, 100 skills, a six-level CLAUDE.md chain
// and a valid tool-schema cache. Two homes: the repository's .mcp.json names
// the server, as setup writes it (then ~/.claude.json is only scanned), or
// only ~/.claude.json does (then the whole of it is parsed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorbix/agents/context_makeup.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/version.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace makeup = vorbix::agents::context_makeup;

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Per-project history in the shape Claude Code keeps it, until the file
// holds about `bytes`; the session's own project entry comes last.
std::string claude_json(const std::string& project_key, std::size_t bytes) {
  std::string out = R"({"numStartups": 412, "mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}},)"
                    R"( "projects": {)";
  const std::string prompt(180, 'p');
  for (int project = 0; out.size() < bytes; ++project) {
    out += "\"/home/dev/src/project-" + std::to_string(project) + "\": {\"allowedTools\": [], \"history\": [";
    for (int i = 0; i < 50; ++i) {
      if (i) out += ", ";
      out += R"({"display": "fix the flaky test \u00e9 )" + prompt + R"(", "pastedContents": {}})";
    }
    out += R"(], "mcpServers": {}, "hasTrustDialogAccepted": true}, )";
  }
  out += "\"" + project_key + R"(": {"mcpServers": {"docs": {"command": "node", "args": ["docs.js"]}}}}})";
  return out;
}

class Fixture {
 public:
  explicit Fixture(bool project_names_server) {
    std::string templ = (stdfs::temp_directory_path() / "vorbix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    home_ = templ;
    ::setenv("HOME", home_.c_str(), 1);

    project_ = home_;
    for (int level = 1; level <= 6; ++level) {
      project_ /= "level" + std::to_string(level);
      add(project_ / "CLAUDE.md", "# Level " + std::to_string(level) + "\n" + std::string(1500, 'i') + "\n");
    }
    if (project_names_server) {
      add(project_ / ".mcp.json", R"({"mcpServers": {"vorbix": {"command": "vorbix", "args": ["mcp", "serve"]}}})");
    }
    for (int i = 0; i < 100; ++i) {
      add(home_ / ".claude" / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md",
          "---\nname: skill-" + std::to_string(i) + "\ndescription: Does task " + std::to_string(i) +
              " well\n---\n\n" + std::string(2000, 'b') + "\n");
    }
    add(home_ / ".claude.json", claude_json(vorbix::platform::fs::resolve(project_).string(), 10u << 20));
    add(home_ / ".vorbix" / "cache" / "mcp-schema.json",
        std::string(R"({"version": ")") + vorbix::__version__ + R"(", "tool_count": 24, "schema_chars": 48000})");
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(home_, ec);
  }
  const stdfs::path& project() const { return project_; }
  void enter() const { ::setenv("HOME", home_.c_str(), 1); }
  const std::vector<stdfs::path>& files() const { return files_; }

 private:
  void add(const stdfs::path& file, const std::string& text) {
    write(file, text);
    files_.push_back(file);
  }
  stdfs::path home_;
  stdfs::path project_;
  std::vector<stdfs::path> files_;
};

Fixture& fixture(bool project_names_server) {
  static Fixture with_project_file(true);
  static Fixture user_file_only(false);
  Fixture& f = project_names_server ? with_project_file : user_file_only;
  f.enter();
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides are timed in every iteration, so that a change of machine load
// weighs on them alike; the makeup is the measured time.
void BM_ContextMakeupAgainstPlainRead(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) == 1);
  double makeup_total = 0;
  double read_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rows = makeup::context_makeup({.cwd = f.project(), .first_stable_tokens = 200000, .agent = "claude-code"});
    const double makeup_seconds = seconds_since(start);
    if (!rows || (*rows)["rows"].size() != 4) state.SkipWithError("the makeup lacks a row");
    benchmark::DoNotOptimize(rows);

    start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (const auto& file : f.files()) bytes += vorbix::platform::fs::read_bytes(file).size();
    benchmark::DoNotOptimize(bytes);
    const double read_seconds = seconds_since(start);

    state.SetIterationTime(makeup_seconds);
    makeup_total += makeup_seconds;
    read_total += read_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["makeup_ms"] = makeup_total / n * 1e3;
  state.counters["plain_read_ms"] = read_total / n * 1e3;
  state.counters["ratio"] = makeup_total / read_total;
}
// Argument 1: .mcp.json names the server; 0: only ~/.claude.json does.
BENCHMARK(BM_ContextMakeupAgainstPlainRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
