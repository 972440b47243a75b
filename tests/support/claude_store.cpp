/*
 * Builds session transcripts in memory and writes them where Claude Code would keep them. A
 * Transcript appends JSON lines to one string, drawing timestamps from a clock that moves a second
 * per stamp, and the write functions then put that string in a file whose path comes from the
 * config directory, project directory and session id. Ids are random, so two runs do not give
 * identical bytes. Nothing reaches the disk until a write function is called, and lines added
 * afterwards need another write.
 */
#include "support/claude_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "vorbix/platform/time.hpp"

namespace vorbix::testing::claude_store {

namespace {

// Takes one hex digit from the low four bits at a time. The generator is per thread while the
// counter is shared, so calls on different threads still mix in different counter values.
std::string hex_id(std::size_t digits) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t mix = rng() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  std::uint64_t bits = mix;
  for (std::size_t i = 0; i < digits; ++i) {
    // A 64-bit word is used up after 16 digits, so a 32-digit id draws a second word at i = 16;
    // without that the rest would be zeros.
    if (i % 16 == 0 && i > 0) bits = rng();
    out += hex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

std::int64_t parse_ms(const std::string& iso) {
  const auto t = platform::time::parse_iso(iso);
  // A malformed time fails at once here and does not end up as a wrong stamp in the transcript.
  if (!t) throw std::invalid_argument("not an ISO time: " + iso);
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

std::string format_ms(std::int64_t ms) {
  const platform::time::TimePoint t{std::chrono::milliseconds(ms)};
  char millis[8];
  // The pattern below stops at whole seconds, so the fraction is added by hand: 1740823200250
  // gives ".250". The remainder is negative for times before 1970, so ms must not be.
  std::snprintf(millis, sizeof millis, ".%03lld", static_cast<long long>(ms % 1000));
  return platform::time::format_utc(t, "%Y-%m-%dT%H:%M:%S") + millis + "Z";
}

void write_file(const stdfs::path& file, const std::string& bytes) {
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open is caught here too, because the stream stays in a failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The members that open every user and assistant line.
Json line_head(const std::string& type, const std::string& cwd, const std::string& session_id) {
  // parentUuid is null on every line, so lines are not chained to each other; their order in the
  // file is the order of the session.
  return Json{{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"}, {"cwd", cwd},
              {"sessionId", session_id}, {"version", "1.0.0"}, {"gitBranch", "main"}, {"type", type}};
}

}  // namespace

Block Block::thinking(const std::string& text) {
  return {Json{{"type", "thinking"}, {"thinking", text}, {"signature", "sig-" + hex_id(12)}}};
}

Block Block::text(const std::string& text) { return {Json{{"type", "text"}, {"text", text}}}; }

Block Block::tool_use(const std::string& id, const std::string& name, Json input) {
  return {Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}};
}

Transcript::Transcript(std::string session_id, std::string cwd, std::string start)
    : session_id_(std::move(session_id)), cwd_(std::move(cwd)), clock_ms_(parse_ms(start)) {}

// Sets the clock and also keeps the given text, so the next stamp repeats it exactly. After
// at("2025-03-01T12:00:00Z") one line carries that string and the following one
// "2025-03-01T12:00:01.000Z".
Transcript& Transcript::at(const std::string& iso) {
  clock_ms_ = parse_ms(iso);
  next_stamp_ = iso;
  return *this;
}

std::string Transcript::stamp() {
  std::string text = next_stamp_.empty() ? format_ms(clock_ms_) : next_stamp_;
  next_stamp_.clear();
  // The clock moves on whether or not the text came from at(), which keeps the following stamp one
  // second later.
  clock_ms_ += 1000;
  return text;
}

void Transcript::add(const Json& line) {
  text_ += line.dump();
  text_ += '\n';
}

Transcript& Transcript::user(const std::string& prompt) {
  Json line = line_head("user", cwd_, session_id_);
  line["message"] = Json{{"role", "user"}, {"content", prompt}};
  line["uuid"] = hex_id(32);
  line["timestamp"] = stamp();
  add(line);
  return *this;
}

Transcript& Transcript::response(const std::vector<Block>& blocks, const Usage& usage, const std::string& model,
                                 const std::vector<std::int64_t>& outputs) {
  // Both ids are drawn once, outside the loop, because they tie the lines of one response
  // together; uuid and timestamp differ per line.
  const std::string message_id = "msg_" + hex_id(24);
  const std::string request_id = "req_" + hex_id(24);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Where outputs runs short the total from usage is used: three blocks with outputs {1, 5} and
    // output_tokens 90 give 1, 5 and 90.
    const std::int64_t output = i < outputs.size() ? outputs[i] : usage.output_tokens;
    Json line = line_head("assistant", cwd_, session_id_);
    line["message"] = Json{{"id", message_id},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", model},
                           {"content", Json::array({blocks[i].json})},
                           {"stop_reason", nullptr},
                           {"stop_sequence", nullptr},
                           {"usage",
                            {{"input_tokens", usage.input_tokens},
                             {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
                             {"cache_read_input_tokens", usage.cache_read_input_tokens},
                             {"output_tokens", output},
                             {"service_tier", "standard"}}}};
    line["requestId"] = request_id;
    line["uuid"] = hex_id(32);
    line["timestamp"] = stamp();
    add(line);
  }
  return *this;
}

Transcript& Transcript::tool_result(const std::string& tool_use_id, bool is_error, const std::string& content) {
  Json line = line_head("user", cwd_, session_id_);
  line["message"] = Json{
      {"role", "user"},
      {"content", Json::array({Json{
                      {"tool_use_id", tool_use_id}, {"type", "tool_result"}, {"content", content}, {"is_error", is_error}}})}};
  line["uuid"] = hex_id(32);
  line["timestamp"] = stamp();
  add(line);
  return *this;
}

Transcript& Transcript::summary(const std::string& text) {
  // This line has no timestamp, session id or cwd. The clock stays put, and a time set by at()
  // waits for the next stamped line.
  add(Json{{"type", "summary"}, {"summary", text}, {"leafUuid", hex_id(32)}});
  return *this;
}

Transcript& Transcript::file_history_snapshot() {
  const std::string id = hex_id(32);
  // The timestamp sits inside the snapshot, yet it comes from stamp(), so this line uses up a
  // second and any time set by at().
  add(Json{{"type", "file-history-snapshot"},
           {"messageId", id},
           {"snapshot", {{"messageId", id}, {"trackedFileBackups", Json::object()}, {"timestamp", stamp()}}},
           {"isSnapshotUpdate", false}});
  return *this;
}

Transcript& Transcript::raw(const std::string& line) {
  // The text is neither parsed nor stamped, so the clock does not move.
  text_ += line;
  text_ += '\n';
  return *this;
}

std::string project_dir_name(const stdfs::path& launch_dir) {
  std::string name = launch_dir.string();
  for (char& c : name) {
    // Explicit ranges keep the result independent of the locale. "/srv/my_repo.x" becomes
    // "-srv-my-repo-x", and a two-byte UTF-8 letter becomes two dashes. Different paths can share
    // a name: "/a/b" and "/a-b" both give "-a-b".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return name;
}

std::string new_session_id() {
  const std::string h = hex_id(32);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

stdfs::path project_dir(const stdfs::path& home, const std::string& dir) {
  return config_project_dir(home / ".claude", dir);
}

stdfs::path config_project_dir(const stdfs::path& config_dir, const std::string& dir) {
  return config_dir / "projects" / dir;
}

stdfs::path write_session(const stdfs::path& home, const std::string& dir, const Transcript& transcript) {
  return write_config_session(home / ".claude", dir, transcript);
}

stdfs::path write_config_session(const stdfs::path& config_dir, const std::string& dir, const Transcript& transcript) {
  // The file name comes from the transcript's own session id, so writing the same session to the
  // same place again replaces the file.
  const stdfs::path file = config_project_dir(config_dir, dir) / (transcript.session_id() + ".jsonl");
  write_file(file, transcript.text());
  return file;
}

stdfs::path write_subagent(const stdfs::path& home, const std::string& dir, const std::string& session_id,
                           const std::string& agent_id, const Transcript& transcript) {
  // session_id names the parent session's directory; the id held by the transcript plays no part
  // in the path.
  const stdfs::path file = project_dir(home, dir) / session_id / "subagents" / ("agent-" + agent_id + ".jsonl");
  write_file(file, transcript.text());
  return file;
}

void set_mtime(const stdfs::path& file, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  // Splits off the fraction as nanoseconds: 1.5 becomes 1 s and 500000000 ns. A negative fraction
  // would give negative nanoseconds, which utimensat rejects. Access time is set to the same
  // value.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("cannot set mtime of " + file.string());
}

}  // namespace vorbix::testing::claude_store
