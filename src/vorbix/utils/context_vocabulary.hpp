#pragma once
// The words that rules, memories and skills are filed under: the ownership
// scopes and the memory categories, and how a memory's name becomes its key.
// The command kit, the configuration and the services all spell them so.
#include <array>
#include <string>
#include <string_view>

namespace vorbix::utils::context_vocabulary {

// The choices of every --scope option; "auto" is a request, never a target.
inline constexpr std::array<std::string_view, 5> CONTEXT_SCOPES = {"auto", "personal", "team", "project", "system"};

// The memory categories, in the order messages list them.
inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES = {"user", "feedback", "project", "reference"};

// A memory key derived from a display name: trimmed, lowercased, runs of
// characters outside a-z 0-9 _ - made one "-", cut to 40 characters, "-"
// and "_" stripped at both ends; "memory" when nothing is left. Pure.
std::string slugify_memory_key(std::string_view text);

}  // namespace vorbix::utils::context_vocabulary
