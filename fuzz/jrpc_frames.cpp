// The server-to-client framing: the input is a byte stream fed to the decoder in pieces whose
// sizes come from the stream itself, so that every way of cutting it is reached.
//
// The frames are taken as the relay takes them, every whole one a piece brought at once (up to a
// number the first byte also picks), and only read once they all have been taken: a move of the
// buffer while some were held would show in what they read.
//
// Properties: the frames that come out, joined, are a prefix of the stream; each frame is its
// length prefix plus that many bytes; what is left over is less than one whole frame; the buffer
// stays within its largest size.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "jrpc/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovek::jrpc;
  if (size == 0) return 0;
  // The first byte picks the piece sizes: 1 to 256 bytes, varied by the stream's own bytes.
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::size_t most = 1 + (data[0] & 63u);
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  FrameBuffer buffer;
  std::vector<std::span<const std::uint8_t>> frames;
  std::string joined;
  std::size_t at = 0;
  while (at < length) {
    auto room = buffer.prepare();
    FUZZ_CHECK(room.size() > 0);
    std::size_t n = std::min({room.size(), length - at, step + (stream[at] & 7u)});
    std::memcpy(room.data(), stream + at, n);
    buffer.commit(n);
    at += n;
    while (JrpcCodec::decode_frames(buffer, frames, most) > 0) {
      FUZZ_CHECK(frames.size() <= most);
      for (auto f : frames) {
        FUZZ_CHECK(f.size() >= 2 && f.size() <= LARGEST_FRAME);
        FUZZ_CHECK(f.size() == 2 + (static_cast<std::size_t>(f[0]) | (static_cast<std::size_t>(f[1]) << 8)));
        joined.append(reinterpret_cast<const char*>(f.data()), f.size());
      }
    }
    FUZZ_CHECK(buffer.capacity() <= FrameBuffer::LARGEST_BUFFER);
  }
  FUZZ_CHECK(joined.size() + buffer.size() == length);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(stream), joined.size()) == joined);
  if (buffer.size() >= 2) {
    const std::uint8_t* p = buffer.data();
    FUZZ_CHECK(buffer.size() < 2 + (static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8)));
  }
  return 0;
}
