// The commit filter, `<log>.index.shas`, and the questions it answers
// before the log is read. Each block of its bits carries a checksum, so a
// lookup proves what it reads; a filter found wrong is rebuilt from the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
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

std::uint64_t fnv64(std::string_view bytes, std::uint64_t hash) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

namespace {

void bloom_positions(const KeyHash& hash, std::uint64_t bits, std::uint64_t (&out)[kBloomHashes]) {
  for (int i = 0; i < kBloomHashes; ++i) out[i] = (hash.first + static_cast<std::uint64_t>(i) * hash.second) & (bits - 1);
}

std::uint64_t fresh_id() {
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(std::rand()) << 32) ^ static_cast<std::uint64_t>(::getpid()) ^
                       static_cast<std::uint64_t>(platform::time::monotonic() * 1e9);
  return id;
}

std::uint64_t blocks_of(std::uint64_t bits) { return (bits / 8 + kBloomBlock - 1) / kBloomBlock; }

std::string block_sums(std::uint64_t id, std::string_view data) {
  std::string sums;
  sums.reserve(blocks_of(data.size() * 8) * 8);
  for (std::uint64_t block = 0; block * kBloomBlock < data.size(); ++block) {
    const std::uint64_t sum = bloom_block_sum(id, block, data.substr(block * kBloomBlock, kBloomBlock));
    sums.append(reinterpret_cast<const char*>(&sum), 8);
  }
  return sums;
}

}  // namespace

std::uint64_t bloom_block_sum(std::uint64_t id, std::uint64_t block, std::string_view bytes) {
  std::uint64_t hash = ((kFnvBasis ^ id) * 1099511628211ULL ^ block) * 1099511628211ULL;
  // Word by word: a lookup proves up to seven blocks.
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    hash = (hash ^ word) * 1099511628211ULL;
    hash ^= hash >> 29;
  }
  return fnv64(bytes.substr(at), hash);
}

std::uint64_t bloom_file_size(std::uint64_t bits) { return kBloomHeader + bits / 8 + blocks_of(bits) * 8; }

std::uint64_t bloom_bits_for(std::uint64_t log_size) {
  const std::uint64_t want = (log_size / 100 + 4096) * 12;
  std::uint64_t bits = 1 << 16;
  while (bits < want) bits <<= 1;
  return bits;
}

KeyHash key_hash(std::string_view key) { return {fnv64(key), fnv64(key, 0x9e3779b97f4a7c15ULL) | 1}; }

void bloom_add(std::string& data, std::uint64_t bits, const KeyHash& hash) {
  std::uint64_t at[kBloomHashes];
  bloom_positions(hash, bits, at);
  for (std::uint64_t bit : at) data[bit / 8] = static_cast<char>(data[bit / 8] | (1 << (bit % 8)));
}
void bloom_add(std::string& data, std::uint64_t bits, std::string_view key) { bloom_add(data, bits, key_hash(key)); }

Path bloom_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".index.shas"); }

// The whole filter, every block proved: what a writer adds entries to.
std::optional<std::string> load_bloom(const Path& log, const State& state) {
  if (state.bloom_id == 0 || state.bloom_bits == 0) return std::nullopt;
  try {
    // Read only when it has the size the state names: any other is damaged.
    const fs::DataFile file = internal::try_open_log_file(bloom_path(log));
    if (file.size() != bloom_file_size(state.bloom_bits)) return std::nullopt;
    std::string bytes = fs::read_data_range(file, 0, static_cast<std::size_t>(file.size()));
    if (bytes.size() != bloom_file_size(state.bloom_bits) || bytes.compare(0, 8, kBloomMagic, 8) != 0)
      return std::nullopt;
    std::uint64_t id = 0, bits = 0;
    std::memcpy(&id, bytes.data() + 8, 8);
    std::memcpy(&bits, bytes.data() + 16, 8);
    if (id != state.bloom_id || bits != state.bloom_bits) return std::nullopt;
    std::string data = bytes.substr(kBloomHeader, bits / 8);
    if (bytes.compare(kBloomHeader + data.size(), std::string::npos, block_sums(id, data)) != 0) return std::nullopt;
    return data;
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
  bytes += block_sums(id, data);
  fs::WriteOptions options;
  options.make_parents = false;
  options.durable = false;
  options.replace_odd = true;
  options.replace_link = internal::link_replaceable;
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
         ::fstat(bloom_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bloom_file_size(bits);
}

bool bloom_intact(const Path& log, const State& state) {
  Fd bloom(open_as_data(bloom_path(log)));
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

// The filter the state names, asked key by key: each block a question reads
// is proved by its checksum, once. A block that fails it leaves the question
// unanswered and the filter marked damaged.
class FilterReader {
 public:
  FilterReader(int fd, const State& state) : fd_(fd), state_(state) {}

  std::optional<bool> may_hold(std::string_view key) {
    const KeyHash hash = key_hash(key);
    if (std::find(state_.unfolded.begin(), state_.unfolded.end(), hash) != state_.unfolded.end()) return true;
    std::uint64_t at[kBloomHashes];
    bloom_positions(hash, state_.bloom_bits, at);
    for (std::uint64_t bit : at) {
      const std::string* block = block_of(bit / 8 / kBloomBlock);
      if (!block) return std::nullopt;
      if (((*block)[bit / 8 % kBloomBlock] & (1 << (bit % 8))) == 0) return false;
    }
    return true;
  }
  bool damaged() const { return damaged_; }

 private:
  const std::string* block_of(std::uint64_t index) {
    if (auto it = blocks_.find(index); it != blocks_.end()) return &it->second;
    std::string bytes(kBloomBlock, '\0');
    std::uint64_t sum = 0;
    if (!pread_all(fd_, bytes.data(), bytes.size(), kBloomHeader + index * kBloomBlock) ||
        !pread_all(fd_, reinterpret_cast<char*>(&sum), 8, kBloomHeader + state_.bloom_bits / 8 + index * 8) ||
        sum != bloom_block_sum(state_.bloom_id, index, bytes)) {
      damaged_ = true;
      return nullptr;
    }
    return &blocks_.emplace(index, std::move(bytes)).first->second;
  }

  int fd_;
  const State& state_;
  std::map<std::uint64_t, std::string> blocks_;
  bool damaged_ = false;
};

// `ask` answered from the state and its filter, as the log stands behind
// `fd`; none when `ask` gives none. A filter that is not the one the state
// names (gone, cut, an older version's) or fails a block's checksum is
// rebuilt from the log, once, and asked again: only one run pays for it.
template <typename Answer, typename Ask>
std::optional<Answer> with_filter(const Path& log, int fd, const Locked* hold, Ask&& ask) {
  std::uint64_t failed_id = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<HeldState> held = held_state(log, fd, hold);
    if (!held) return std::nullopt;
    // A writer may have put a new filter and state in place between the
    // two reads: asked again as they now stand before anything is rebuilt.
    if (attempt > 0 && held->state.bloom_id == failed_id) {
      if (!rebuild(log, hold)) return std::nullopt;
      failed_id = 0;
      continue;
    }
    Fd bloom(open_as_data(bloom_path(log)));
    if (bloom.fd >= 0 && bloom_file_matches(bloom.fd, held->state)) {
      FilterReader filter(bloom.fd, held->state);
      std::optional<Answer> answer = ask(*held, filter);
      if (!filter.damaged()) return answer;
    }
    failed_id = held->state.bloom_id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> maybe_logged(const Path& log, const std::vector<std::string>& commits,
                                                     const Locked* hold) {
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return std::nullopt;
  using Answer = std::vector<std::string>;
  return with_filter<Answer>(log, fd.fd, hold, [&](const HeldState& held, FilterReader& filter) -> std::optional<Answer> {
    Answer maybe;
    Answer outside;  // not in the covered part: asked of the lines after it
    for (const std::string& commit : commits) {
      const std::optional<bool> may = filter.may_hold(commit);
      if (!may) return std::nullopt;
      (*may ? maybe : outside).push_back(commit);
    }
    if (!outside.empty() && held.now.size > held.state.log.size) {
      std::string tail(held.now.size - held.state.log.size, '\0');
      if (!pread_all(fd.fd, tail.data(), tail.size(), held.state.log.size)) return std::nullopt;
      for (const std::string& commit : outside)
        if (tail.find(commit) != std::string::npos) maybe.push_back(commit);
    }
    return maybe;
  });
}

std::optional<std::string> lines_past_covered_for(const Path& log, std::string_view commit, const Locked* hold) {
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return std::nullopt;
  return with_filter<std::string>(log, fd.fd, hold, [&](const HeldState& held, FilterReader& filter) -> std::optional<std::string> {
    if (filter.may_hold(std::string(commit)) != std::optional<bool>(false)) return std::nullopt;
    std::string tail(held.now.size - held.state.log.size, '\0');
    if (!pread_all(fd.fd, tail.data(), tail.size(), held.state.log.size)) return std::nullopt;
    return tail;
  });
}

std::optional<bool> has_reduced_lines(const Path& log, const Locked* hold) {
  Fd fd(open_as_data(log));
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
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return std::nullopt;
  using Answer = std::vector<std::string>;
  return with_filter<Answer>(log, fd.fd, hold, [&](const HeldState& held, FilterReader& filter) -> std::optional<Answer> {
    auto ruled_out = [&](const std::string& prefix, const std::vector<std::string>& names) {
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return filter.may_hold(prefix + name) == std::optional<bool>(false);
      });
    };
    if (!ruled_out("session ", sessions) || !ruled_out("agent ", agents)) return std::nullopt;
    Answer lines;
    try {
      scan_lines(fd.fd, held.state.log.size, held.now.size,
                 [&](std::uint64_t, std::string_view line, bool) { lines.emplace_back(line); });
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return lines;
  });
}

}  // namespace vorbix::records::log_index
