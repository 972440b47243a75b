#pragma once
// The personal context tree in the user's home: rules, memories, skills and
// docs for work without a hosted project.
#include <filesystem>

#include "vorbix/platform/json.hpp"

namespace vorbix::config::personal_context {

// <config dir>/user/skills; not created.
std::filesystem::path skills_dir();

// What the personal tree holds: every rule over all sections of rules.yaml,
// the active memories and the skills. Reads the tree afresh on each call;
// a rules document that is not valid YAML reaches the caller.
struct PersonalCounts {
  long long rules = 0;
  long long memories = 0;
  long long skills = 0;
};
PersonalCounts personal_counts();

// <config dir>/user/rules.yaml; not created.
std::filesystem::path rules_file();

// The personal rules document (sections of slug to rule); an empty map when
// the file is absent, unreadable, not UTF-8 or YAML, or not a map. Never throws.
Json load_personal_rules() noexcept;

}  // namespace vorbix::config::personal_context
