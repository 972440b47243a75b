#pragma once
// `vorbix project`: create a hosted project and link the repository to it,
// list the projects a key reaches, show the linked one and its metadata.
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::project {

// Each returns for status 0 or ends the command by CommandExit (1).
void create(const std::string& title, const std::string& description, bool connect_repo);
void list_cmd(bool as_json);
void show(bool as_json);
void metadata(bool as_json);

// An id of the configuration or the service as an integer: an integer, or
// text of ASCII digits; nullopt for anything else.
std::optional<long long> integer_id(const Json& value);

// A cell text cut to `width` code points: longer texts keep width - 3 and
// end in "...".
std::string cut(const std::string& text, std::size_t width);

}  // namespace vorbix::commands::project
