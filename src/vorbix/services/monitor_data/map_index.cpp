// The map's path index as a file beside the map, so that the post-edit
// lookup reads a few pages of it instead of parsing the whole map.
//
// Layout (native byte order, all counts and offsets 32 bits after the
// header): the header; one key record {text, first ref, ref count} per path
// in map order; the key ordinals sorted by path; the key ordinals sorted by
// reversed path (for the suffix stage); the refs (dot-path ordinals); one
// record {text} per distinct dot-path; the text bytes, each text with a hash. The header names the
// map file it was built from (inode, size, modification time), so an index
// the map has moved past is never believed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "vorbix/platform/fs.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace {

constexpr char kMagic[8] = {'V', 'X', 'M', 'A', 'P', 'I', 'X', '1'};

struct Header {
  char magic[8];
  std::uint64_t map_ino;
  std::uint64_t map_size;
  std::int64_t map_mtime_sec;
  std::int64_t map_mtime_nsec;
  std::uint64_t file_size;
  std::uint32_t keys;
  std::uint32_t refs;
  std::uint32_t dots;
  std::uint32_t text_size;
};

// A text of the blob, with a hash of its bytes: a damaged text reads as
// damage, not as another path.
struct Span {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t hash;
};

std::uint32_t hash_of(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

struct KeyRecord {
  Span text;
  std::uint32_t first_ref;
  std::uint32_t ref_count;
};

std::size_t expected_size(const Header& h) {
  return sizeof(Header) + std::size_t{h.keys} * (sizeof(KeyRecord) + 2 * sizeof(std::uint32_t)) +
         std::size_t{h.refs} * sizeof(std::uint32_t) + std::size_t{h.dots} * sizeof(Span) + h.text_size;
}

std::string reversed(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

struct MapStamp {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const MapStamp&) const = default;
};

std::optional<MapStamp> stamp_of(const std::filesystem::path& map_file) {
  struct stat st {};
  if (::stat(map_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return MapStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec};
}

std::string index_bytes(const FileToElements& index, const MapStamp& stamp) {
  std::string text;
  auto add_text = [&text](std::string_view s) {
    const Span span{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(s.size()), hash_of(s)};
    text += s;
    return span;
  };
  std::vector<KeyRecord> keys;
  std::vector<std::uint32_t> refs;
  std::vector<Span> dots;
  std::unordered_map<std::string, std::uint32_t> dot_ordinal;
  std::vector<std::string_view> paths;
  for (const auto& [path, dot_paths] : index) {
    keys.push_back({add_text(path), static_cast<std::uint32_t>(refs.size()),
                    static_cast<std::uint32_t>(dot_paths.size())});
    paths.push_back(path);
    for (const std::string& dot_path : dot_paths) {
      auto [at, fresh] = dot_ordinal.try_emplace(dot_path, static_cast<std::uint32_t>(dots.size()));
      if (fresh) dots.push_back(add_text(dot_path));
      refs.push_back(at->second);
    }
  }
  std::vector<std::uint32_t> by_path(keys.size()), by_reversed(keys.size());
  std::vector<std::string> reversed_paths;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    by_path[i] = by_reversed[i] = i;
    reversed_paths.push_back(reversed(paths[i]));
  }
  std::sort(by_path.begin(), by_path.end(), [&](auto a, auto b) { return paths[a] < paths[b]; });
  std::sort(by_reversed.begin(), by_reversed.end(),
            [&](auto a, auto b) { return reversed_paths[a] < reversed_paths[b]; });

  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.map_ino = stamp.ino;
  header.map_size = stamp.size;
  header.map_mtime_sec = stamp.mtime_sec;
  header.map_mtime_nsec = stamp.mtime_nsec;
  header.keys = static_cast<std::uint32_t>(keys.size());
  header.refs = static_cast<std::uint32_t>(refs.size());
  header.dots = static_cast<std::uint32_t>(dots.size());
  header.text_size = static_cast<std::uint32_t>(text.size());
  header.file_size = expected_size(header);

  std::string out;
  out.reserve(header.file_size);
  put(out, header);
  for (const KeyRecord& key : keys) put(out, key);
  for (std::uint32_t i : by_path) put(out, i);
  for (std::uint32_t i : by_reversed) put(out, i);
  for (std::uint32_t r : refs) put(out, r);
  for (const Span& d : dots) put(out, d);
  out += text;
  return out;
}

// A read-only view of an index file; every access is checked against the
// file's bounds, so a damaged file reads as corrupt rather than as garbage.
class IndexView {
 public:
  explicit IndexView(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= sizeof(Header)) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        base_ = static_cast<const char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    if (!base_) return;
    std::memcpy(&header_, base_, sizeof header_);
    valid_ = std::memcmp(header_.magic, kMagic, sizeof kMagic) == 0 && header_.file_size == size_ &&
             expected_size(header_) == size_;
    if (!valid_) return;
    keys_ = base_ + sizeof(Header);
    by_path_ = keys_ + std::size_t{header_.keys} * sizeof(KeyRecord);
    by_reversed_ = by_path_ + std::size_t{header_.keys} * sizeof(std::uint32_t);
    refs_ = by_reversed_ + std::size_t{header_.keys} * sizeof(std::uint32_t);
    dots_ = refs_ + std::size_t{header_.refs} * sizeof(std::uint32_t);
    text_ = dots_ + std::size_t{header_.dots} * sizeof(Span);
  }
  ~IndexView() {
    if (base_) ::munmap(const_cast<char*>(base_), size_);
  }
  IndexView(const IndexView&) = delete;
  IndexView& operator=(const IndexView&) = delete;

  bool usable_for(const MapStamp& stamp) const {
    return valid_ && MapStamp{header_.map_ino, header_.map_size, header_.map_mtime_sec, header_.map_mtime_nsec} == stamp;
  }
  bool corrupt() const { return corrupt_; }
  std::uint32_t keys() const { return header_.keys; }

  std::uint32_t by_path(std::uint32_t i) const { return ordinal(by_path_, i); }
  std::uint32_t by_reversed(std::uint32_t i) const { return ordinal(by_reversed_, i); }
  std::string_view path(std::uint32_t key) const { return text(load<KeyRecord>(keys_, key, header_.keys).text); }

  // Appends the dot-paths of `key` to `out`, each once when `seen` is given.
  void dot_paths(std::uint32_t key, std::vector<std::string>& out, std::unordered_set<std::string>* seen) const {
    const KeyRecord record = load<KeyRecord>(keys_, key, header_.keys);
    if (std::size_t{record.first_ref} + record.ref_count > header_.refs) return fail();
    for (std::uint32_t r = 0; r < record.ref_count; ++r) {
      const std::uint32_t dot = load<std::uint32_t>(refs_, record.first_ref + r, header_.refs);
      std::string dot_path(text(load<Span>(dots_, dot, header_.dots)));
      if (!seen || seen->insert(dot_path).second) out.push_back(std::move(dot_path));
    }
  }

 private:
  template <class T>
  T load(const char* table, std::uint32_t i, std::uint32_t count) const {
    T value{};
    if (i >= count) {
      corrupt_ = true;
      return value;
    }
    std::memcpy(&value, table + std::size_t{i} * sizeof(T), sizeof(T));
    return value;
  }
  std::uint32_t ordinal(const char* table, std::uint32_t i) const {
    const std::uint32_t key = load<std::uint32_t>(table, i, header_.keys);
    if (key >= header_.keys) fail();
    return key < header_.keys ? key : 0;
  }
  std::string_view text(const Span& span) const {
    if (std::size_t{span.offset} + span.length > header_.text_size) {
      fail();
      return {};
    }
    const std::string_view text(text_ + span.offset, span.length);
    if (hash_of(text) != span.hash) fail();
    return text;
  }
  void fail() const { corrupt_ = true; }

  const char* base_ = nullptr;
  std::size_t size_ = 0;
  Header header_{};
  bool valid_ = false;
  mutable bool corrupt_ = false;
  const char *keys_ = nullptr, *by_path_ = nullptr, *by_reversed_ = nullptr, *refs_ = nullptr, *dots_ = nullptr,
             *text_ = nullptr;
};

// The first position in `order` whose text is not below `probe`.
template <class TextOf>
std::uint32_t lower_bound(const IndexView& view, std::uint32_t (IndexView::*order)(std::uint32_t) const,
                          TextOf text_of, std::string_view probe) {
  std::uint32_t low = 0, high = view.keys();
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (text_of((view.*order)(mid)) < probe) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

std::optional<std::uint32_t> exact_key(const IndexView& view, std::string_view path) {
  auto text_of = [&](std::uint32_t key) { return view.path(key); };
  const std::uint32_t at = lower_bound(view, &IndexView::by_path, text_of, path);
  if (at < view.keys() && view.path(view.by_path(at)) == path) return view.by_path(at);
  return std::nullopt;
}

// The keys that end in "/" + `filepath`, in map order.
std::vector<std::uint32_t> suffix_keys(const IndexView& view, const std::string& filepath) {
  const std::string probe = reversed(filepath) + "/";
  auto text_of = [&](std::uint32_t key) {
    // Only the probe's length of the reversed path decides the order here.
    const std::string_view path = view.path(key);
    const std::size_t n = std::min(path.size(), probe.size());
    return reversed(path.substr(path.size() - n));
  };
  std::vector<std::uint32_t> found;
  for (std::uint32_t at = lower_bound(view, &IndexView::by_reversed, text_of, probe); at < view.keys(); ++at) {
    if (text_of(view.by_reversed(at)) != probe) break;
    found.push_back(view.by_reversed(at));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The directory keys that `filepath` begins with, in map order.
std::vector<std::uint32_t> directory_keys(const IndexView& view, const std::string& filepath) {
  std::vector<std::uint32_t> found;
  for (std::size_t slash = filepath.find('/'); slash != std::string::npos; slash = filepath.find('/', slash + 1))
    if (auto key = exact_key(view, std::string_view(filepath).substr(0, slash + 1))) found.push_back(*key);
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> lookup_in(const IndexView& view, const std::string& filepath) {
  std::vector<std::string> found;
  if (auto key = exact_key(view, filepath)) {
    view.dot_paths(*key, found, nullptr);
    if (!found.empty()) return found;
  }
  std::unordered_set<std::string> seen;
  for (std::uint32_t key : suffix_keys(view, filepath)) view.dot_paths(key, found, &seen);
  if (!found.empty()) return found;
  for (std::uint32_t key : directory_keys(view, filepath)) view.dot_paths(key, found, &seen);
  return found;
}

}  // namespace

std::filesystem::path map_index_file(const std::filesystem::path& map_file) {
  std::filesystem::path file = map_file;
  return file.replace_extension(".index");
}

bool write_map_index(const std::filesystem::path& map_file, const Json& map_data) {
  const std::optional<MapStamp> stamp = stamp_of(map_file);
  if (!stamp) return false;
  const std::string bytes = index_bytes(build_file_to_elements(map_data), *stamp);
  // A map replaced while the index was built is left for the next lookup to index.
  if (stamp_of(map_file) != stamp) return false;
  platform::fs::WriteOptions options;
  options.mode = std::filesystem::perms(0644);
  options.make_parents = false;
  platform::fs::write_atomic(map_index_file(map_file), bytes, options);
  return true;
}

bool map_index_fresh(const std::filesystem::path& map_file) noexcept {
  const std::optional<MapStamp> stamp = stamp_of(map_file);
  return stamp && IndexView(map_index_file(map_file)).usable_for(*stamp);
}

std::optional<std::vector<std::string>> lookup_elements_indexed(const std::filesystem::path& map_file,
                                                                const std::string& filepath) noexcept {
  try {
    const std::optional<MapStamp> stamp = stamp_of(map_file);
    if (!stamp) return std::nullopt;
    const IndexView view(map_index_file(map_file));
    if (!view.usable_for(*stamp)) return std::nullopt;
    std::vector<std::string> found = lookup_in(view, filepath);
    if (view.corrupt()) return std::nullopt;
    return found;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::services::monitor_data
