#pragma once
// `vorbix help`: educational help commands explaining vorbix concepts.
#include <string_view>

namespace vorbix::commands::help {

// The Markdown texts the two commands show.
extern const std::string_view CONCEPTS_TEXT;
extern const std::string_view RULES_TEXT;

// The concepts section (the bare group) and the rules section.
void show_concepts();
void rules();

}  // namespace vorbix::commands::help
