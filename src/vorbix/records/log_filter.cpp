// The commit filter, `<log>.index.shas`, and the questions it answers
// before the log is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_index_internal.hpp"
#include "vorbix/records/log_internal.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records::log_index {

namespace fs = vorbix::platform::fs;

namespace detail {

namespace {

std::uint64_t fnv(std::string_view text, std::uint64_t hash) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

void bloom_positions(const KeyHash& hash, std::uint64_t bits, std::uint64_t (&out)[kBloomHashes]) {
  for (int i = 0; i < kBloomHashes; ++i) out[i] = (hash.first + static_cast<std::uint64_t>(i) * hash.second) & (bits - 1);
}

std::uint64_t fresh_id() {
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(std::rand()) << 32) ^ static_cast<std::uint64_t>(::getpid()) ^
                       static_cast<std::uint64_t>(platform::time::monotonic() * 1e9);
  return id;
}

// Whether the filter the state names may hold `key`; none when its file is
// not that filter.
std::optional<bool> bloom_may_hold(int bloom_fd, const State& state, std::string_view key) {
  const KeyHash hash = key_hash(key);
  if (std::find(state.unfolded.begin(), state.unfolded.end(), hash) != state.unfolded.end()) return true;
  std::uint64_t at[kBloomHashes];
  bloom_positions(hash, state.bloom_bits, at);
  for (std::uint64_t bit : at) {
    char byte = 0;
    if (!pread_all(bloom_fd, &byte, 1, kBloomHeader + bit / 8)) return std::nullopt;
    if ((byte & (1 << (bit % 8))) == 0) return false;
  }
  return true;
}

}  // namespace

std::uint64_t bloom_bits_for(std::uint64_t log_size) {
  const std::uint64_t want = (log_size / 100 + 4096) * 12;
  std::uint64_t bits = 1 << 16;
  while (bits < want) bits <<= 1;
  return bits;
}

KeyHash key_hash(std::string_view key) {
  return {fnv(key, 1469598103934665603ULL), fnv(key, 0x9e3779b97f4a7c15ULL) | 1};
}

void bloom_add(std::string& data, std::uint64_t bits, const KeyHash& hash) {
  std::uint64_t at[kBloomHashes];
  bloom_positions(hash, bits, at);
  for (std::uint64_t bit : at) data[bit / 8] = static_cast<char>(data[bit / 8] | (1 << (bit % 8)));
}
void bloom_add(std::string& data, std::uint64_t bits, std::string_view key) { bloom_add(data, bits, key_hash(key)); }

Path bloom_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".index.shas"); }

std::optional<std::string> load_bloom(const Path& log, const State& state) {
  if (state.bloom_id == 0 || state.bloom_bits == 0) return std::nullopt;
  try {
    std::string bytes = fs::read_bytes(bloom_path(log));
    if (bytes.size() != kBloomHeader + state.bloom_bits / 8 || bytes.compare(0, 8, kBloomMagic, 8) != 0)
      return std::nullopt;
    std::uint64_t id = 0, bits = 0;
    std::memcpy(&id, bytes.data() + 8, 8);
    std::memcpy(&bits, bytes.data() + 16, 8);
    if (id != state.bloom_id || bits != state.bloom_bits) return std::nullopt;
    return bytes.substr(kBloomHeader);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


void write_bloom(const Path& log, State& state, const std::string& data) {
  std::string bytes(kBloomHeader, '\0');
  std::memcpy(bytes.data(), kBloomMagic, 8);
  const std::uint64_t id = fresh_id();
  std::memcpy(bytes.data() + 8, &id, 8);
  std::memcpy(bytes.data() + 16, &state.bloom_bits, 8);
  bytes += data;
  fs::WriteOptions options;
  options.make_parents = false;
  options.durable = false;
  fs::write_atomic(bloom_path(log), bytes, options);
  state.bloom_id = id;
}

bool bloom_file_matches(int bloom_fd, const State& state) {
  char header[kBloomHeader];
  if (state.bloom_id == 0 || !pread_all(bloom_fd, header, kBloomHeader, 0)) return false;
  std::uint64_t id = 0, bits = 0;
  std::memcpy(&id, header + 8, 8);
  std::memcpy(&bits, header + 16, 8);
  struct stat st {};
  return std::memcmp(header, kBloomMagic, 8) == 0 && id == state.bloom_id && bits == state.bloom_bits &&
         ::fstat(bloom_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kBloomHeader + bits / 8;
}


bool bloom_intact(const Path& log, const State& state) {
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return bloom.fd >= 0 && bloom_file_matches(bloom.fd, state);
}

}  // namespace detail

using namespace detail;

namespace {

// The saved state and the open log's identity, when that state still
// describes the log behind `fd`; a state that does not, or that leaves more
// lines after it than a read takes in at once, is brought up to date (and
// saved where the lock allows) first.
struct HeldState {
  FileId now;
  State state;
};
std::optional<HeldState> held_state(const Path& log, int fd, const Locked* hold) {
  const auto now = id_of(fd);
  if (!now) return std::nullopt;
  const Path marks = marks_path(log);
  std::optional<State> state = load_state(state_path(log), false);
  if (state && still_holds(*state, fd, *now, marks) && now->size - state->log.size < kTailBytes)
    return HeldState{*now, std::move(*state)};
  read(log, hold);
  state = load_state(state_path(log), false);
  if (!state || !still_holds(*state, fd, *now, marks)) return std::nullopt;
  return HeldState{*now, std::move(*state)};
}

}  // namespace

std::optional<std::vector<std::string>> maybe_logged(const Path& log, const std::vector<std::string>& commits,
                                                     const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  const FileId* now = &held->now;
  const State* state = &held->state;
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (bloom.fd < 0 || !bloom_file_matches(bloom.fd, *state)) return std::nullopt;
  std::vector<std::string> maybe;
  std::vector<std::string> outside;  // not in the covered part: asked of the lines after it
  for (const std::string& commit : commits) {
    const std::optional<bool> held = bloom_may_hold(bloom.fd, *state, commit);
    if (!held) return std::nullopt;
    (*held ? maybe : outside).push_back(commit);
  }
  if (!outside.empty() && now->size > state->log.size) {
    std::string tail(now->size - state->log.size, '\0');
    if (!pread_all(fd.fd, tail.data(), tail.size(), state->log.size)) return std::nullopt;
    for (const std::string& commit : outside)
      if (tail.find(commit) != std::string::npos) maybe.push_back(commit);
  }
  return maybe;
}

std::optional<bool> has_reduced_lines(const Path& log, const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  const FileId* now = &held->now;
  const State* state = &held->state;
  if (state->reduced > 0) return true;
  bool found = false;
  try {
    scan_lines(fd.fd, state->log.size, now->size, [&](std::uint64_t, std::string_view line, bool) {
      found = found || shape_of(line) == LineShape::reduced;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::vector<std::string>> lines_past_records_of(const Path& log, const std::vector<std::string>& sessions,
                                                              const std::vector<std::string>& agents,
                                                              const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (bloom.fd < 0 || !bloom_file_matches(bloom.fd, held->state)) return std::nullopt;
  auto ruled_out = [&](const std::string& prefix, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      return bloom_may_hold(bloom.fd, held->state, prefix + name) == std::optional<bool>(false);
    });
  };
  if (!ruled_out("session ", sessions) || !ruled_out("agent ", agents)) return std::nullopt;
  std::vector<std::string> lines;
  try {
    scan_lines(fd.fd, held->state.log.size, held->now.size,
               [&](std::uint64_t, std::string_view line, bool) { lines.emplace_back(line); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return lines;
}

}  // namespace vorbix::records::log_index
