// What every request shares: the network budget, headers, the supplier of
// supplemental headers, path validators and the conditional GET.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "vorbix/platform/http.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// One value for the process; workers of the context refresh read it while
// the main thread may still be closing a budget, so reads take the lock.
struct Budget {
  // The defaults stand for no budget: while open is false the two other fields are ignored.
  bool open = false;
  double per_request = 0;
  // A reading of monotonic_now(), not a duration. It can be compared only with the same clock, so
  // the test clock has to be set before a budget is opened.
  double deadline = 0;
};
std::mutex budget_mutex;
Budget active_budget;
// Atomic rather than guarded by budget_mutex, because monotonic_now() is also called with that
// mutex held, and locking it twice in one thread would deadlock.
std::atomic<double (*)()> budget_clock{nullptr};

double monotonic_now() {
  auto clock = budget_clock.load();
  return clock ? clock() : platform::time::monotonic();
}

std::mutex supplier_mutex;
std::shared_ptr<const HeaderSupplier> supplier;

// The explicit range keeps the test independent of the locale. "" is refused, and so are "-1" and
// "1.5".
bool ascii_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Budgets nest by replacement: the outer one is saved whole and an inner one is not clipped to it.
// With the outer ending at 105, an inner budget of 10 seconds opened at 101 runs to 111.
network_budget::network_budget(double seconds) {
  std::lock_guard lock(budget_mutex);
  had_previous_ = active_budget.open;
  previous_per_request_ = active_budget.per_request;
  previous_deadline_ = active_budget.deadline;
  // The same number bounds a single request and the whole span: 5 seconds opened at clock 100
  // gives per_request 5 and deadline 105.
  active_budget = Budget{true, seconds, monotonic_now() + seconds};
}

// Puts back what the constructor saw, so nested budgets must end in the reverse order of their
// start, as scoped objects do.
network_budget::~network_budget() {
  std::lock_guard lock(budget_mutex);
  active_budget = Budget{had_previous_, previous_per_request_, previous_deadline_};
}

namespace {

bool budget_open() {
  std::lock_guard lock(budget_mutex);
  return active_budget.open;
}

// Without an open budget nothing is ever spent. Reaching the deadline exactly counts as spent.
bool budget_spent() {
  std::lock_guard lock(budget_mutex);
  return active_budget.open && monotonic_now() >= active_budget.deadline;
}

}  // namespace

// The seconds the next request may take. With per_request 5 and deadline 105, clock 103 gives
// min(5, 2) = 2; at 106 the remainder is -1 and _BUDGET_FLOOR is returned instead.
double _timeout() {
  Budget budget;
  {
    std::lock_guard lock(budget_mutex);
    budget = active_budget;
  }
  if (!budget.open) return API_TIMEOUT;
  return std::max(_BUDGET_FLOOR, std::min(budget.per_request, budget.deadline - monotonic_now()));
}

void set_budget_clock_for_tests(double (*clock)()) { budget_clock.store(clock); }

// An empty function removes the supplier. The new one is allocated before the lock is taken, so
// the lock covers just the pointer swap.
void set_supplemental_headers(HeaderSupplier fn) {
  std::shared_ptr<const HeaderSupplier> next;
  if (fn) next = std::make_shared<const HeaderSupplier>(std::move(fn));
  std::lock_guard lock(supplier_mutex);
  supplier = std::move(next);
}

// Copies the pointer under the lock and calls the supplier outside it. A supplier replaced
// meanwhile stays alive until its call ends, and one that sets a new supplier does not deadlock.
std::optional<Headers> _get_supplemental_headers() {
  std::shared_ptr<const HeaderSupplier> fn;
  {
    std::lock_guard lock(supplier_mutex);
    fn = supplier;
  }
  if (!fn) return std::nullopt;
  try {
    return (*fn)();
  } catch (const std::exception& e) {
    // A failing supplier costs the request its supplemental headers, not the request itself.
    internal::logger().debug("Supplemental headers function failed\n{}", e.what());
    return std::nullopt;
  }
}

Headers make_api_headers(const std::string& api_key) {
  return {{"x-api-key", api_key}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

// Returns the value unchanged, without encoding it. ".." is refused anywhere in the value, so
// "v1.2" passes and "v1..2" throws.
std::string _safe_path_segment(const std::string& value, const std::string& name) {
  if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
      value.find("..") != std::string::npos) {
    throw ValueError(name + " contains invalid characters: " + platform::text::repr(value));
  }
  return value;
}

// Both 42 and "42" give "42". -3 is an integer but its sign fails the digit test, and 1.0 is
// refused as a float.
std::string _path_id(const Json& value, const std::string& label) {
  if (value.is_number_integer() || value.is_string()) {
    std::string text = internal::id_text(value);
    if (ascii_digits(text)) return text;
  }
  throw ValueError("Invalid " + label + " id: " + internal::quoted(value));
}

// Reports a transport failure as a default CondResponse instead of throwing. A 304 carries neither
// body nor etag, so the caller must still hold the ones it had.
CondResponse _conditional_get(const std::string& url, const std::string& api_key, const Query& params,
                              const std::optional<std::string>& etag) {
  Headers headers = internal::authenticated_headers(api_key);
  // An empty etag counts as none: the request then goes out unconditional and can bring a full
  // body.
  if (etag && !etag->empty()) internal::merge_headers(headers, {{"If-None-Match", *etag}});
  auto response = internal::send("GET", internal::with_query(url, params), headers);
  if (response.failure != platform::http::Failure::none) {
    internal::logger().debug("Conditional GET failed: {}", url);
    return {};
  }
  int status = static_cast<int>(response.status);
  if (status == 200) return {200, std::move(response.body), response.header("etag")};
  if (status == 304) return {304, std::nullopt, std::nullopt};
  if (status >= 500) {
    internal::logger().warning("Server error on {}: {}", url, status);
  } else {
    internal::logger().debug("Unexpected status on {}: {}", url, status);
  }
  return {status, std::nullopt, std::nullopt};
}

namespace internal {

const platform::log::Logger& logger() {
  static const platform::log::Logger& log = platform::log::get("vorbix_divedovor.protocol.http_client");
  return log;
}

// Mirrors Python's truthiness: 0, 0.0, "", [] and {} are false, while the strings "0" and "false"
// are true.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// Spells null and booleans as Python does; a string comes back bare, without quotes.
std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return platform::json::dumps(value);
}

// Strings keep their quotes here, so a message tells "42" from 42.
std::string quoted(const Json& value) {
  if (value.is_string()) return platform::text::repr(value.get<std::string>());
  return id_text(value);
}

std::string encode_segment(const std::string& segment) { return platform::http::percent_encode(segment); }

// Expects a url without a query of its own, since the first separator is '?'. The pairs a=1 and
// b=2 give url?a=1&b=2.
std::string with_query(const std::string& url, const Query& query) {
  if (query.empty()) return url;
  std::string out = url;
  char sep = '?';
  for (const auto& [name, value] : query) {
    out += sep;
    out += platform::http::percent_encode(name);
    out += '=';
    out += platform::http::percent_encode(value);
    sep = '&';
  }
  return out;
}

// Names match without regard to case. A match is overwritten in place, spelling included, so
// "content-type" replaces "Content-Type" instead of being sent beside it; the later merge wins.
void merge_headers(Headers& into, const Headers& from) {
  // No structured binding: clang 14 (the fuzz build) cannot capture one.
  for (const auto& header : from) {
    const auto& name = header.first;
    const auto& value = header.second;
    auto same = std::find_if(into.begin(), into.end(), [&](const auto& entry) {
      return std::equal(entry.first.begin(), entry.first.end(), name.begin(), name.end(), [](char a, char b) {
        // std::tolower is undefined for negative values, which a plain char can hold, hence the
        // casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      });
    });
    if (same != into.end()) {
      *same = {name, value};
    } else {
      into.emplace_back(name, value);
    }
  }
}

// Supplemental headers are merged after the API's own and so override them on a shared name.
Headers authenticated_headers(const std::string& api_key) {
  Headers headers = make_api_headers(api_key);
  if (auto extra = _get_supplemental_headers(); extra && !extra->empty()) merge_headers(headers, *extra);
  return headers;
}

// A spent budget comes back as a failed Response, not an exception, so callers must look at
// failure before status or body.
platform::http::Response send(const std::string& method, const std::string& url, const Headers& headers,
                              const std::optional<std::string>& body) {
  platform::http::Request request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.body = body;
  // A request started past the deadline is never sent: within the floor's
  // millisecond a loopback service can take a whole upload whose answer is
  // then never read, and the next run sends the same records again.
  if (budget_spent()) {
    platform::http::Response spent;
    spent.failure = platform::http::Failure::timeout;
    spent.failure_detail = "the network budget was spent before the request";
    return spent;
  }
  request.timeout = _timeout();
  // An open budget also selects which cap on the answer's size applies.
  request.max_body = budget_open() ? HOOK_MAX_ANSWER_BYTES : MAX_ANSWER_BYTES;
  return platform::http::perform(request);
}

void add_if_set(Query& query, const std::string& name, const std::string& value) {
  if (!value.empty()) query.emplace_back(name, value);
}

std::string join_comma(const std::vector<std::string>& items) { return platform::text::join(items, ","); }

// Hands back the reference it was given, so the value must outlive the use of the result.
const Json& require_object(const Json& value, const std::string& what) {
  if (!value.is_object()) {
    throw TypeError("expected a JSON object " + what + ", got " + std::string(value.type_name()));
  }
  return value;
}

}  // namespace internal
}  // namespace vorbix::protocol::http_client
