#pragma once
// The personal context tree in the user's home: rules, memories, skills and
// docs for work without a hosted project.
#include <filesystem>

namespace vorbix::config::personal_context {

// <config dir>/user, the personal tree; not created.
std::filesystem::path user_dir();

// <config dir>/user/skills; not created.
std::filesystem::path skills_dir();

}  // namespace vorbix::config::personal_context
