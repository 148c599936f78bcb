#pragma once
// The framing of the server-to-client direction: the server's byte stream is a sequence of
// frames {L uint16 little-endian, L bytes}, and each whole frame (prefix included, 2 to 65,537
// bytes) travels to the browser as one WebSocket message. The client-to-server direction is not
// framed by the relay.
//
// FrameBuffer is the framed reader's receive buffer: frames are taken off its front without
// copying the rest, and the bytes of an incomplete frame move to the front only when the room
// behind them is too small for the frame's remainder or for a read. A buffer that a read fills
// grows, up to LARGEST_BUFFER: a server that sends faster than the browser takes its frames then
// gives several whole frames to each read, which go on in one write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovek::jrpc {

inline constexpr std::size_t LARGEST_FRAME = 65537;

class FrameBuffer {
 public:
  // Memory is taken at the first prepare() or reserve(), so a session that has not received
  // anything yet holds none.
  FrameBuffer() = default;

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return capacity_; }
  const std::uint8_t* data() const { return buffer_.get() + begin_; }

  // Room behind the buffered bytes to read into: at least MIN_READ bytes, or all that the buffer
  // has when a frame's remainder was reserved; more once the last read filled what it was given.
  // Moves the buffered bytes (and so ends the life of frames taken before).
  std::span<std::uint8_t> prepare();
  void commit(std::size_t n) {
    filled_ = n > 0 && n == capacity_ - end_;
    end_ += n;
  }
  void consume(std::size_t n);
  // Makes room for `n` more bytes behind the buffered ones: by moving them to the front when the
  // buffer is large enough, else by growing it.
  void reserve(std::size_t n);

  static constexpr std::size_t INITIAL = 2048;
  static constexpr std::size_t MIN_READ = 1024;
  // Room kept behind a large frame's reservation, so that the read that completes it brings much
  // of the next one.
  static constexpr std::size_t READ_AHEAD = 63 * 1024;
  // What a buffer grows to at most; the reservation of the largest frame stays below it.
  static constexpr std::size_t LARGEST_BUFFER = 256 * 1024;

 private:
  void relocate(std::size_t capacity);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;  // the last read took all the room it had
};

// The decoder: the complete frame at the front of `buffer`, taken off it (the view stays valid
// until the buffer's next prepare or reserve), or none when no frame is complete yet; room for
// an incomplete frame's remainder is then reserved at once, so that even the largest frame
// arrives without repeated growth.
struct JrpcCodec {
  static std::optional<std::span<const std::uint8_t>> decode_frame(FrameBuffer& buffer);
  // The whole frames at the front of `buffer`, at most `most`, taken off it into `out` (cleared
  // first); they all stay valid until the buffer's next prepare or reserve. When none is whole,
  // room for the incomplete one is reserved, as decode_frame does. Answers how many.
  static std::size_t decode_frames(FrameBuffer& buffer, std::vector<std::span<const std::uint8_t>>& out,
                                   std::size_t most);
  // Whether a complete frame is at the front; nothing is taken or reserved.
  static bool frame_buffered(const FrameBuffer& buffer);
};

}  // namespace tovek::jrpc
