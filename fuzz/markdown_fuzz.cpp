// Markdown of skills and docs: any text renders, decorated or plain, at any
// width, without control characters from the input reaching the terminal.
#include "fuzz_support.hpp"
#include "vorbix/platform/terminal.hpp"

namespace term = vorbix::platform::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  const int width = size == 0 ? 80 : 1 + data[0] % 120;
  const std::string plain = term::render_markdown(text, false, width);
  vorbix::fuzz::require(plain.find('\x1b') == std::string::npos, "no escape sequence in plain output");
  (void)term::render_markdown(text, true, width);
  return 0;
}
