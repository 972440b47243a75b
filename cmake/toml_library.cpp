// toml++'s compiled part, built into the vorbix executable so that it loads
// one shared library less at start-up (Debian ships it as a shared library).
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
