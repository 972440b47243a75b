/*
 * Checks how a stable identifier is derived from a record's type and JSON payload. The type
 * selects which fields are consulted and in what order. Most names then pass through the slug
 * rule, while explicit identifiers of some types are only trimmed. "unnamed" is the result when
 * nothing usable remains.
 */
#include "vorbix/utils/primitive_id.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "vorbix/platform/errors.hpp"

using vorbix::Json;
using vorbix::utils::primitive_id::normalize_primitive_id;

namespace {

struct Case {
  const char* type;
  Json payload;
  std::string id;
};

}  // namespace

TEST(PrimitiveId, SlugRule) {
  // The slug starts with 79 letters, a hyphen and "b", so cutting it at 80 characters keeps the
  // hyphen as its last one.
  const std::string long_name = std::string(79, 'a') + " b" + std::string(10, 'c');
  // Blanks, dots, slashes and hyphens separate words, while an underscore simply vanishes, so
  // "user_profile" gives "userprofile". Lowercasing comes before non-ASCII characters are dropped,
  // which lets the Kelvin sign survive as "k".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Payment Service", "payment-service"},
      {"  api.gateway/v2  ", "api-gateway-v2"},
      {"/src/app.module.ts/", "src-app-module-ts"},
      {"user_profile", "userprofile"},
      {"a \t\u00a0b", "a-b"},           // blank, tab, no-break space: one hyphen
      {"a - _ -- b", "a-b"},
      {"--lead--", "lead"},
      {"Caf\u00e9 M\u00fcnchen", "caf-mnchen"},  // letters beyond ASCII are dropped
      {"\u0130stanbul \u212Aelvin", "istanbul-kelvin"},
      {"!!!", "unnamed"},
      {"\u65e5\u672c", "unnamed"},
      {"", "unnamed"},
      {"v1.2.3", "v1-2-3"},
      {long_name, std::string(79, 'a') + "-"},  // cut at 80 after the trim may end in "-"
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [name, slug] : cases) {
    EXPECT_EQ(vorbix::utils::primitive_id::detail::_slugify(name), slug) << name;
    // data_entity uses only its name, so the public function must give exactly the slug.
    EXPECT_EQ(normalize_primitive_id("data_entity", Json{{"name", name}}), slug) << name;
  }
}

TEST(PrimitiveId, IdentifierByTypeTable) {
  // Fallback depends on the raw field, not on its slug. A surface entry with identifier "!!"
  // yields "unnamed" and never tries its method and path. A blank or non-string descriptiveId does
  // fall through to the name. A method counts only together with a path, so GET with the name
  // "List users" gives "list-users".
  const std::vector<Case> cases = {
      // element
      {"element", {{"descriptiveId", "  API-Server.Main  "}, {"name", "x"}}, "API-Server.Main"},
      {"element", {{"descriptiveId", " \t "}, {"name", "Web App"}}, "web-app"},
      {"element", {{"descriptiveId", 42}, {"name", "Web App"}}, "web-app"},
      {"element", {{"name", nullptr}}, "unnamed"},
      {"element", Json::object(), "unnamed"},
      // connection: names only, never identifiers
      {"connection", {{"sourceElementName", "Web App"}, {"targetElementName", "DB"}}, "web-app::db"},
      {"connection", {{"targetElementName", "Queue"}}, "unnamed::queue"},
      {"connection", {{"sourceId", "a"}, {"targetId", "b"}}, "unnamed::unnamed"},
      // surface entry
      {"surface_entry", {{"identifier", "GET /users"}, {"method", "POST"}, {"path", "/x"}}, "get-users"},
      {"surface_entry", {{"identifier", "!!"}, {"method", "GET"}, {"path", "/users"}}, "unnamed"},
      {"surface_entry", {{"method", "GET"}, {"path", "/users/{id}"}}, "get-users-id"},
      {"surface_entry", {{"path", "/health"}, {"name", "n"}}, "health"},
      {"surface_entry", {{"method", "GET"}, {"name", "List users"}}, "list-users"},
      {"surface_entry", {{"method", "GET"}}, "unnamed"},
      // capability
      {"capability", {{"capability_id", " CAP-1 "}, {"capabilityId", "CAP-2"}}, "CAP-1"},
      {"capability", {{"capability_id", ""}, {"capabilityId", "CAP-2"}}, "CAP-2"},
      {"capability", {{"capabilityName", "Export Reports"}}, "export-reports"},
      {"capability", {{"capability_name", "A"}, {"capabilityName", "B"}}, "a"},
      {"capability", {{"name", "ignored"}}, "unnamed"},
      // name-only types
      {"data_flow", Json::object(), "unnamed"},
      {"external_service", {{"name", "Stripe API"}}, "stripe-api"},
      // tech stack
      {"tech_stack_entry", {{"slug", " Node.js "}}, "Node.js"},
      {"tech_stack_entry", {{"slug", true}, {"name", "Node.js"}}, "node-js"},
      // unknown types, letter case included, never read the payload
      {"Element", {{"descriptiveId", "x"}}, "unnamed"},
      {"widget", {{"name", "x"}}, "unnamed"},
      {"widget", Json::array({1, 2}), "unnamed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_primitive_id(c.type, c.payload), c.id) << c.type << " " << c.payload.dump();
  }
}

TEST(PrimitiveId, KnownTypeNeedsAMapPayload) {
  // The payload's shape is checked only for known types; the same kind of array under "widget" in
  // the table above gives "unnamed" without an error.
  EXPECT_THROW(normalize_primitive_id("element", Json::array({"x"})), vorbix::TypeError);
  EXPECT_THROW(normalize_primitive_id("data_flow", Json("name")), vorbix::TypeError);
}
