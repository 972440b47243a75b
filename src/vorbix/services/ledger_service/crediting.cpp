// The one place that decides whether a recorded milestone counts as process
// evidence, and says in words why one does not. Ledgers are hand-editable, so
// nothing here may fail on an odd stored value: the pre-commit gate calls it
// inside a fail-open block, where a failure would switch the gate off.
#include <cmath>

#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service/internal.hpp"

namespace vorbix::services::ledger_service {

using internal::member;
using internal::py_str;
using internal::truthy;

namespace {

// Exit texts longer than this are not read as a status.
constexpr std::size_t MAX_EXIT_TEXT = 32;

// Reads `text` the way int() does for decimal text (sign, blanks around,
// single underscores between digits). Whether it is zero is all that
// matters, so any number of digits is fine. nullopt when it is no integer.
std::optional<bool> decimal_is_zero(const std::string& text) {
  const std::string s = platform::text::strip(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  bool zero = true;
  bool after_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      zero = zero && c == '0';
      after_digit = true;
    } else if (c == '_' && after_digit && i + 1 < s.size()) {
      after_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!after_digit) return std::nullopt;
  return zero;
}

bool is_tests_run(const Json& milestone) { return member(milestone, "kind") == "tests-run"; }
bool is_harness(const Json& milestone) { return member(milestone, "provenance") == "harness"; }

}  // namespace

namespace detail {

Json _exit_reported(const Json& milestone) noexcept {
  try {
    const Json evidence = evidence_of(milestone);
    auto it = evidence.find("exit");
    if (it != evidence.end()) return *it;
  } catch (...) {
  }
  return nullptr;
}

bool _exit_says_passed(const Json& milestone) noexcept {
  try {
    const Json exit = _exit_reported(milestone);
    if (exit.is_null()) return true;
    if (exit.is_boolean()) return !exit.get<bool>();
    if (exit.is_number_unsigned()) return exit.get<std::uint64_t>() == 0;
    if (exit.is_number_integer()) return exit.get<std::int64_t>() == 0;
    if (exit.is_number_float()) {
      const double d = exit.get<double>();
      return !std::isfinite(d) || std::trunc(d) == 0.0;
    }
    if (exit.is_string()) {
      const auto& text = exit.get_ref<const std::string&>();
      if (platform::text::length(text) > MAX_EXIT_TEXT) return true;
      return decimal_is_zero(text).value_or(true);
    }
    return true;
  } catch (...) {
    return true;
  }
}

}  // namespace detail

bool is_credited(const Json& milestone) noexcept {
  try {
    if (!milestone.is_object()) return false;
    const Json& kind = member(milestone, "kind");
    if (!truthy(kind)) return false;
    if (kind != "tests-run") return true;
    // A hook guessed this run from the command text; a guess is no evidence.
    if (is_harness(milestone)) return false;
    return detail::_exit_says_passed(milestone);
  } catch (...) {
    return false;
  }
}

std::string why_uncredited(const Json& milestone) {
  if (is_credited(milestone)) return "";
  if (!is_tests_run(milestone)) return "it did not meet the evidence bar";
  if (is_harness(milestone)) {
    return "it was auto-marked by a hook that guessed from the command text, which vorbix no longer treats as "
           "evidence";
  }
  const Json exit = detail::_exit_reported(milestone);
  if (exit.is_null()) return "it did not meet the evidence bar";
  return "it reported a failing exit (" + py_str(exit) + ")";
}

std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind) {
  std::vector<Json> out;
  for (const auto& m : ms) {
    if (internal::text_equals(member(m, "kind"), kind) && !is_credited(m)) out.push_back(m);
  }
  return out;
}

std::set<std::string> credited_kinds(const std::vector<Json>& ms) {
  std::set<std::string> kinds;
  for (const auto& m : ms) {
    const Json& kind = member(m, "kind");
    if (kind.is_string() && is_credited(m)) kinds.insert(kind.get<std::string>());
  }
  return kinds;
}

bool is_sealed(const stdfs::path& repo_root, std::string_view slug) {
  for (const auto& m : milestones(read(repo_root, slug))) {
    if (member(m, "kind") == "sealed") return true;
  }
  return false;
}

}  // namespace vorbix::services::ledger_service
