#include "vorbix/platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::regex {

namespace {

constexpr std::size_t kJitStackMax = 64u << 20;
// Subject bytes a pattern reads through the interpreter before it is
// JIT-compiled: about what the interpreter reads in the time a JIT compile
// takes. Most patterns of a run see a few short texts (a hook's command, a
// slug) and are never compiled; those that scan a diff or a transcript are,
// after their first few KiB.
constexpr std::size_t kJitAfterBytes = 32u << 10;
// Each call's limits: a pattern that backtracks without end stops there.
constexpr unsigned kMatchLimit = 1'000'000;
constexpr unsigned kDepthLimit = 10'000;
thread_local bool t_hit_limit = false;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "unknown error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), n);
}

// Per-thread match context and match data, reused across calls.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;

  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  pcre2_match_context* ctx() {
    if (!context) {
      context = pcre2_match_context_create(nullptr);
      if (!context) throw std::bad_alloc();
      // The JIT's default 32 KiB stack fails ordinary patterns such as
      // "(a|b)*" on subjects of a few KiB; the memory is only reserved, and
      // pages are used as a match needs them.
      jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
      if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
    }
    return context;
  }
  pcre2_match_data* match_data(uint32_t needed) {
    if (!data || pairs < needed) {
      pcre2_match_data_free(data);
      pairs = std::max<uint32_t>(needed, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (!data) throw std::bad_alloc();
    }
    return data;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

std::size_t next_code_point(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

uint32_t compile_options(const Flags& flags) {
  // Invalid UTF-8 in a subject then simply never matches instead of
  // failing the whole call.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  if (flags.extended) options |= PCRE2_EXTENDED;
  return options;
}

// Python's \s is str.isspace(): these 29 code points. PCRE2's Unicode \s
// leaves out U+001C..U+001F, so \s and \S are spelt out as classes.
constexpr std::string_view kSpace =
    R"(\t-\r\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
constexpr std::string_view kNotSpace =
    R"(\x{0}-\x{8}\x{e}-\x{1b}\x{21}-\x{84}\x{86}-\x{9f}\x{a1}-\x{167f}\x{1681}-\x{1fff}\x{200b}-\x{2027})"
    R"(\x{202a}-\x{202e}\x{2030}-\x{205e}\x{2060}-\x{2fff}\x{3001}-\x{10ffff})";

// The pattern with every \s and \S (outside \Q..\E and, in extended mode,
// comments) replaced by the classes above; inside a class only their
// members are inserted.
std::string with_python_space(std::string_view p, bool extended) {
  if (p.find("\\s") == std::string_view::npos && p.find("\\S") == std::string_view::npos) return std::string(p);
  std::string out;
  out.reserve(p.size() + 128);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
      } else if (e == 's' || e == 'S') {
        const std::string_view members = e == 's' ? kSpace : kNotSpace;
        if (in_class) {
          out.append(members);
        } else {
          out += '[';
          out.append(members);
          out += ']';
        }
        ++i;
      } else {
        out += c;
        out += e;
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == '[' && p.substr(i, 2) == "[:") {
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
    } else if (c == '[') {
      // "]" right after "[" or "[^" is a member, not the end.
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      in_class = true;
    } else if (extended && c == '#') {
      const std::size_t end = p.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? p.size() : end;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
    } else {
      out += c;
    }
  }
  return out;
}

pcre2_code* compile(std::string_view source, uint32_t options) {
  const std::string pattern = with_python_space(source, (options & PCRE2_EXTENDED) != 0);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr);
  if (!compiled && pattern != source) {
    // The offset must point into the pattern as its author wrote it.
    int source_code = 0;
    PCRE2_SIZE source_offset = 0;
    pcre2_code* original = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                                         &source_code, &source_offset, nullptr);
    if (!original) code = source_code, offset = source_offset;
    pcre2_code_free(original);
  }
  if (!compiled) {
    throw ValueError("invalid regular expression at offset " + std::to_string(offset) + ": " + error_text(code));
  }
  return compiled;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  uint32_t options = 0;
  bool jit = true;
  pcre2_code* code = nullptr;
  uint32_t captures = 0;
  // Anchoring at both ends given at match time would bypass the JIT, so
  // whole-text matches get their own compiled form, made on first use.
  mutable std::once_flag whole_once;
  mutable pcre2_code* whole = nullptr;
  // The JIT forms: copies, made when the interpreter hits a limit or, with
  // `jit`, once the pattern has read kJitAfterBytes. The interpreter serves
  // where the JIT is unavailable.
  mutable std::once_flag jit_once[2];
  mutable pcre2_code* jitted[2] = {nullptr, nullptr};
  mutable std::atomic<bool> jit_ready[2] = {false, false};
  mutable std::atomic<std::size_t> interpreted_bytes{0};

  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(whole);
    pcre2_code_free(jitted[0]);
    pcre2_code_free(jitted[1]);
  }

  // The JIT form of `which` (code or whole): a copy, so that threads still
  // matching the interpreted one are not disturbed.
  const pcre2_code* jit_form(const pcre2_code* which) const {
    const int i = which == code ? 0 : 1;
    std::call_once(jit_once[i], [&] {
      jitted[i] = pcre2_code_copy(which);
      if (!jitted[i]) throw std::bad_alloc();
      pcre2_jit_compile(jitted[i], PCRE2_JIT_COMPLETE);
      jit_ready[i].store(true, std::memory_order_release);
    });
    return jitted[i];
  }

  // The form to run `which` with on `bytes` more subject bytes.
  const pcre2_code* form_for(const pcre2_code* which, std::size_t bytes) const {
    if (!jit) return which;
    const int i = which == code ? 0 : 1;
    if (jit_ready[i].load(std::memory_order_acquire)) return jitted[i];
    if (interpreted_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes < kJitAfterBytes) return which;
    return jit_form(which);
  }

  const pcre2_code* whole_code() const {
    std::call_once(whole_once, [this] { whole = compile(pattern, options | PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
    return whole;
  }

  // Runs one match into the thread's scratch data: >0 on a match, 0 on no
  // match (a limit hit sets the thread's flag).
  int exec(std::string_view subject, std::size_t start, uint32_t match_options, pcre2_match_data*& md,
           const pcre2_code* with = nullptr) const {
    Scratch& s = scratch();
    md = s.match_data(captures + 1);
    const pcre2_code* which = with ? with : code;
    const pcre2_code* form = form_for(which, subject.size() - std::min(start, subject.size()));
    int rc = pcre2_match(form, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, match_options,
                         md, s.ctx());
    if (is_limit(rc) && form == which) {
      rc = pcre2_match(jit_form(which), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       match_options, md, s.ctx());
    }
    if (rc >= 0) return rc == 0 ? static_cast<int>(captures + 1) : rc;
    if (is_limit(rc)) t_hit_limit = true;
    return 0;
  }

  Match to_match(std::string_view subject, pcre2_match_data* md, int rc) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    m.groups.resize(captures + 1);
    for (uint32_t i = 0; i <= captures; ++i) {
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
        m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    return m;
  }

  // Every match in order, the way Python's finditer sees them: an empty
  // match is retried once as non-empty at the same place, then the search
  // moves on by one code point.
  template <typename F>
  void each(std::string_view subject, F&& on_match) const {
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size()) {
      pcre2_match_data* md = nullptr;
      const uint32_t options = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
      const int rc = exec(subject, pos, options, md);
      if (rc == 0) {
        if (t_hit_limit) return;
        if (!after_empty) return;
        after_empty = false;
        if (pos >= subject.size()) return;
        pos = next_code_point(subject, pos);
        continue;
      }
      Match m = to_match(subject, md, rc);
      after_empty = m.start == m.end;
      pos = m.end;
      on_match(std::move(m));
    }
  }
};

Regex::Regex(std::string_view pattern, Flags flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  impl_->options = compile_options(flags);
  impl_->jit = flags.jit;
  impl_->code = compile(pattern, impl_->options);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::search(std::string_view subject, std::size_t start) const {
  t_hit_limit = false;
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = nullptr;
  const int rc = impl_->exec(subject, start, 0, md);
  if (rc == 0) return std::nullopt;
  return impl_->to_match(subject, md, rc);
}

bool Regex::full_match(std::string_view subject) const { return full_match_groups(subject).has_value(); }

std::optional<Match> Regex::full_match_groups(std::string_view subject) const {
  t_hit_limit = false;
  pcre2_match_data* md = nullptr;
  const int rc = impl_->exec(subject, 0, 0, md, impl_->whole_code());
  if (rc == 0) return std::nullopt;
  return impl_->to_match(subject, md, rc);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  t_hit_limit = false;
  std::vector<Match> out;
  impl_->each(subject, [&](Match&& m) { out.push_back(std::move(m)); });
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  t_hit_limit = false;
  Scratch& s = scratch();
  // Without SUBSTITUTE_EXTENDED only "$" is special, so backslashes in a
  // replacement stay literal.
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + replacement.size() + 64, '\0');
  const pcre2_code* which = impl_->form_for(impl_->code, subject.size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(which, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    options, s.match_data(impl_->captures + 1), s.ctx(),
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(length, '\0');
      continue;
    }
    if (is_limit(rc) && which == impl_->code) {
      which = impl_->jit_form(which);
      continue;
    }
    if (is_limit(rc)) {
      t_hit_limit = true;
      return std::string(subject);
    }
    throw ValueError("invalid replacement: " + error_text(rc));
  }
  return std::string(subject);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  t_hit_limit = false;
  std::vector<std::string> out;
  std::size_t last = 0;
  impl_->each(subject, [&](Match&& m) {
    out.emplace_back(subject.substr(last, m.start - last));
    for (std::size_t i = 1; i < m.groups.size(); ++i) out.push_back(m.str(i));
    last = m.end;
  });
  out.emplace_back(subject.substr(last));
  return out;
}

bool Regex::last_hit_limit() { return t_hit_limit; }

void prepare_thread() { scratch(); }

const Regex& cached(std::string_view pattern, Flags flags) {
  struct Cache {
    std::mutex mutex;
    std::map<std::pair<std::string, unsigned>, std::unique_ptr<Regex>, std::less<>> entries;
  };
  // Never destroyed: static references to its entries outlive any order of
  // static destruction.
  static Cache* cache = new Cache;
  const unsigned key_flags = (flags.ignore_case ? 1u : 0u) | (flags.multiline ? 2u : 0u) | (flags.dotall ? 4u : 0u) |
                             (flags.extended ? 8u : 0u) | (flags.jit ? 0u : 16u);
  std::pair<std::string, unsigned> key(std::string(pattern), key_flags);
  std::lock_guard lock(cache->mutex);
  auto it = cache->entries.find(key);
  if (it == cache->entries.end()) {
    it = cache->entries.emplace(std::move(key), std::make_unique<Regex>(pattern, flags)).first;
  }
  return *it->second;
}

}  // namespace vorbix::platform::regex
