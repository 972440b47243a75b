#pragma once
// How the context services judge and print dynamic values: emptiness as the
// service's Python clients see it, and the text and quoted forms of a value.
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::value_text {

// False for null, false, 0, 0.0, "", [] and {}; true for everything else.
bool truthy(const Json& value) noexcept;

// The text form: text unchanged, integers in decimal, floats as the shortest
// round-trip form, booleans "True"/"False", null "None", lists and maps in
// their quoted form.
std::string str(const Json& value);

// The name Python gives the kind of a loaded value ("NoneType", "bool",
// "int", "float", "str", "list", "dict"), as messages quote it.
std::string python_type_name(const Json& value);

// The quoted debugging form: text in single quotes (double quotes when it
// holds ' and no "), with escapes; other values as str() gives them.
std::string repr(const Json& value);

}  // namespace vorbix::services::value_text
