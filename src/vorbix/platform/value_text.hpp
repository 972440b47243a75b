#pragma once
// Python's view of dynamic values: their truth, their text and quoted forms
// and the name of their kind.
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::platform::value_text {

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

}  // namespace vorbix::platform::value_text
