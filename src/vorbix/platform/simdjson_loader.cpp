// simdjson is loaded on the first parse, not at start-up.
//
// Debian ships simdjson only as a shared library, and that library needs the
// shared C++ runtime: linked normally it makes every run of vorbix load and
// relocate libstdc++ and libgcc_s, about half a millisecond, although most
// runs (hooks, gates, `--version`) never read a transcript. The inline parts
// of simdjson compile into our code; what they call in the library is the
// functions below. Each forwards to the library's own definition, which
// is opened here with its runtime on first use, local to itself.
//
// Without the library (a broken installation) the first parse ends the run
// with the loader's message, where before no command started at all.
//
// A reference to another symbol of the library fails the link (nothing links
// libsimdjson itself), so a new use cannot silently bypass this loader.

#include <dlfcn.h>

#include <simdjson.h>

#include <mutex>
#include <stdexcept>
#include <string>

#ifndef VORBIX_SIMDJSON_SONAME
#define VORBIX_SIMDJSON_SONAME "libsimdjson.so"
#endif

namespace {

using ActiveImplementationFn = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();
using ToCharsFn = char* (*)(char*, const char*, double);
using FromCharsFn = double (*)(const char*) noexcept;
using FromCharsRangeFn = double (*)(const char*, const char*) noexcept;

struct SimdjsonApi {
  ActiveImplementationFn active_implementation = nullptr;
  ToCharsFn to_chars = nullptr;
  FromCharsFn from_chars = nullptr;
  FromCharsRangeFn from_chars_range = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

const SimdjsonApi& simdjson_api() {
  static std::once_flag once;
  static SimdjsonApi api;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = ::dlopen(VORBIX_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("cannot load the JSON parser library: ") + (why ? why : VORBIX_SIMDJSON_SONAME);
      return;
    }
    const bool ok = bind(lib, "_ZN8simdjson25get_active_implementationEv", api.active_implementation) &&
                    bind(lib, "_ZN8simdjson8internal8to_charsEPcPKcd", api.to_chars) &&
                    bind(lib, "_ZN8simdjson8internal10from_charsEPKc", api.from_chars) &&
                    bind(lib, "_ZN8simdjson8internal10from_charsEPKcS2_", api.from_chars_range);
    if (!ok) {
      api = {};
      failure = "the JSON parser library " VORBIX_SIMDJSON_SONAME " lacks the functions vorbix uses";
    }
  });
  if (!api.active_implementation) throw std::runtime_error(failure);
  return api;
}

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return simdjson_api().active_implementation();
}

namespace internal {
char* to_chars(char* first, const char* last, double value) { return simdjson_api().to_chars(first, last, value); }
double from_chars(const char* first) noexcept { return simdjson_api().from_chars(first); }
double from_chars(const char* first, const char* end) noexcept { return simdjson_api().from_chars_range(first, end); }
}  // namespace internal

}  // namespace simdjson
