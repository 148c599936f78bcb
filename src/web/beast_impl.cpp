// Beast's and Asio SSL's compiled parts, built once for the whole task
// (BOOST_BEAST_SEPARATE_COMPILATION, BOOST_ASIO_SEPARATE_COMPILATION).
//
// Beast's unmasking of what a browser sends goes one byte at a time, a tenth of the time a large
// upstream message costs; this build has its own in place of that one file, which XORs sixteen
// bytes at a time and leaves the key turned as Beast's does.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = (key >> 0) & 0xff;
  prepared[1] = (key >> 8) & 0xff;
  prepared[2] = (key >> 16) & 0xff;
  prepared[3] = (key >> 24) & 0xff;
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  std::size_t n = b.size();
  const prepared_key mask = key;  // not through `key`, which might alias the data
  if (n >= 16) {
    std::uint64_t word;
    unsigned char lanes[8];
    for (int i = 0; i < 8; ++i) lanes[i] = mask[i % 4];
    std::memcpy(&word, lanes, 8);
    for (; n >= 16; p += 16, n -= 16) {
      std::uint64_t a, c;
      std::memcpy(&a, p, 8);
      std::memcpy(&c, p + 8, 8);
      a ^= word;
      c ^= word;
      std::memcpy(p, &a, 8);
      std::memcpy(p + 8, &c, 8);
    }
  }
  // Whole words keep the key's phase; the bytes after them turn it.
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[i % 4];
  for (std::size_t i = 0; i < 4; ++i) key[i] = mask[(i + n) % 4];
}

}  // namespace boost::beast::websocket::detail
