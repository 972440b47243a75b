#include "vorbix/config/personal_context.hpp"

#include "vorbix/config/settings.hpp"

namespace vorbix::config::personal_context {

std::filesystem::path user_dir() { return settings::get_config_dir() / "user"; }

std::filesystem::path skills_dir() { return user_dir() / "skills"; }

}  // namespace vorbix::config::personal_context
