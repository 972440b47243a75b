#include "vorbix/platform/inflate.hpp"

#include <boost/beast/zlib/inflate_stream.hpp>

namespace vorbix::platform::inflate {

std::optional<std::string> zlib(std::string_view stream, std::size_t limit) {
  // The two-byte header: deflate with at most a 32 KiB window, no preset
  // dictionary, and its check bits.
  if (stream.size() < 2) return std::nullopt;
  const auto cmf = static_cast<unsigned char>(stream[0]);
  const auto flg = static_cast<unsigned char>(stream[1]);
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0) return std::nullopt;
  stream.remove_prefix(2);

  namespace zl = boost::beast::zlib;
  zl::inflate_stream inflater;
  inflater.reset(15);
  std::string out;
  zl::z_params params;
  params.next_in = stream.data();
  params.avail_in = stream.size();
  while (true) {
    const std::size_t used = out.size();
    const std::size_t room = std::min<std::size_t>(limit + 1 - used, std::max<std::size_t>(4096, used));
    if (room == 0) return std::nullopt;
    out.resize(used + room);
    params.next_out = out.data() + used;
    params.avail_out = room;
    boost::beast::error_code ec;
    inflater.write(params, zl::Flush::none, ec);
    out.resize(used + room - params.avail_out);
    if (ec == zl::error::end_of_stream) break;
    if (ec && ec != zl::error::need_buffers) return std::nullopt;
    if (out.size() > limit) return std::nullopt;
    // No progress with input left or room to spare: the stream is cut short.
    if (params.avail_out != 0 && params.avail_in == 0) return std::nullopt;
    if (ec == zl::error::need_buffers && params.avail_out != 0) return std::nullopt;
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace vorbix::platform::inflate
