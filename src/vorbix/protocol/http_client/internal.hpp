#pragma once
// Pieces shared by the client's source files only; callers use
// http_client.hpp.
#include <nlohmann/json.hpp>

#include <string>

#include "vorbix/platform/log.hpp"
#include "vorbix/protocol/http_client.hpp"

namespace vorbix::protocol::http_client::internal {

const platform::log::Logger& logger();

// An empty Json: null, false, 0, "", [] or {}.
bool truthy(const Json& value);
// Python's str() of an id: decimal for integers, the text itself for strings.
std::string id_text(const Json& value);
// Python's repr() of a value, as error messages quote it.
std::string quoted(const Json& value);

// `url` with the query appended, names and values percent-encoded.
std::string with_query(const std::string& url, const Query& query);
std::string encode_segment(const std::string& segment);
// Header merge: an entry replaces one of the same name (any letter case).
void merge_headers(Headers& into, const Headers& from);
// Base headers plus the supplier's, as every authenticated verb starts.
Headers authenticated_headers(const std::string& api_key);

platform::http::Response send(const std::string& method, const std::string& url, const Headers& headers,
                              const std::optional<std::string>& body = std::nullopt);

// Appends name=value when `value` is non-empty.
void add_if_set(Query& query, const std::string& name, const std::string& value);
std::string join_comma(const std::vector<std::string>& items);

// Throws TypeError unless `value` is an object, as a reshaping step that
// reads members from the answer needs.
const Json& require_object(const Json& value, const std::string& what);

}  // namespace vorbix::protocol::http_client::internal
