#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "vorbix/agents/skill_files.hpp"

namespace ag = vorbix::agents::skill_files;
using vorbix::Json;

TEST(ExtractSlug, DerivesTheSlugFromTheRecordOrRefusesIt) {
  struct Case {
    Json skill;
    std::optional<std::string> slug;  // nullopt: refused
  };
  const std::string sixty_four(64, 'a');
  const std::vector<Case> cases = {
      {{{"contextType", "skill:deploy-notes"}}, "deploy-notes"},
      // The contextType path takes the slug as it stands, capitals included.
      {{{"contextType", "skill:Deploy"}}, std::nullopt},
      {{{"slug", "My Skill"}}, "my-skill"},
      {{{"contextType", "rule:x"}, {"slug", "Two  Blanks"}}, "two--blanks"},
      {{{"metadata", {{"name", "Code Review"}}}}, "code-review"},
      {Json::object(), "unknown"},
      // A present but empty slug wins over the metadata name and is unsafe.
      {{{"slug", ""}, {"metadata", {{"name", "fine"}}}}, std::nullopt},
      {{{"slug", sixty_four}}, sixty_four},
      {{{"slug", sixty_four + "a"}}, std::nullopt},
      {{{"slug", "trailing--"}}, "trailing--"},
      {{{"slug", "-lead"}}, std::nullopt},
      {{{"slug", "a.b"}}, std::nullopt},
      {{{"slug", "a/b"}}, std::nullopt},
      {{{"slug", "a_b"}}, std::nullopt},
      {{{"contextType", "skill:../etc"}}, std::nullopt},
      {{{"contextType", nullptr}}, std::nullopt},
      {{{"slug", nullptr}}, std::nullopt},
      {{{"slug", 7}}, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.slug) {
      EXPECT_EQ(ag::_extract_slug(c.skill), *c.slug) << c.skill.dump();
    } else {
      EXPECT_THROW(ag::_extract_slug(c.skill), ag::UnsafeSlugError) << c.skill.dump();
    }
  }
}

TEST(ValidateSlug, MessagesNameTheSourceAndTheQuotedValue) {
  auto message = [](const Json& slug, const char* source) {
    try {
      ag::_validate_slug(slug, source);
    } catch (const ag::UnsafeSlugError& e) {
      EXPECT_EQ(e.kind(), "UnsafeSlugError");
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(message(5, "custom doc"), "custom doc slug is not a string: 5");
  EXPECT_EQ(message("../x", "skill"),
            "skill slug '../x' fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  EXPECT_EQ(message("ok-1", "skill"), "(accepted)");
  // The error is an invalid-value error, so generic handlers can skip the item.
  EXPECT_THROW(ag::_validate_slug("A", "skill"), vorbix::ValueError);
}
