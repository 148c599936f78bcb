#include "jrpc/stream.hpp"

#include <algorithm>
#include <cstring>

namespace tovek::jrpc {

void FrameBuffer::relocate(std::size_t capacity) {
  const std::size_t n = size();
  if (capacity == capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, n);
  } else {
    // Not value-initialised: every byte is written before it is read.
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
    if (n > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, n);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = n;
}

void FrameBuffer::reserve(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  if (capacity_ - size() >= n) {
    relocate(capacity_);
    return;
  }
  // Rounded up, so that the read that completes a frame can take the next one's start with it;
  // for a large frame, room for much of the next one to arrive while this one is sent.
  const std::size_t behind = size() + n > READ_AHEAD ? READ_AHEAD : MIN_READ;
  const std::size_t want = std::max(INITIAL, size() + n + behind);
  relocate((want + 1023) / 1024 * 1024);
}

std::span<std::uint8_t> FrameBuffer::prepare() {
  if (empty()) begin_ = end_ = 0;
  if (filled_ && capacity_ < LARGEST_BUFFER) {
    // The read took all it was given, so the server has more: a larger read next.
    relocate(std::min(LARGEST_BUFFER, 2 * capacity_));
  } else if (capacity_ - end_ < std::max(MIN_READ, capacity_ / 2)) {
    // Little room is left behind an incomplete frame: it moves to the front, so that the next read
    // brings as much as the buffer has room for instead of a short piece before the move.
    reserve(capacity_ - end_ < MIN_READ ? MIN_READ : capacity_ - size());
  }
  filled_ = false;
  return {buffer_.get() + end_, capacity_ - end_};
}

void FrameBuffer::consume(std::size_t n) {
  begin_ += n;
  // The frame just taken stays readable: the offsets go back to the start, the bytes stay.
  if (begin_ == end_) begin_ = end_ = 0;
}

namespace {

// The length of the frame at the front of `buffer`, prefix included, once its prefix is there.
std::optional<std::size_t> front_frame_size(const FrameBuffer& buffer) {
  if (buffer.size() < 2) return std::nullopt;
  const std::uint8_t* p = buffer.data();
  return 2 + (static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8));
}

}  // namespace

bool JrpcCodec::frame_buffered(const FrameBuffer& buffer) {
  auto frame = front_frame_size(buffer);
  return frame && buffer.size() >= *frame;
}

std::size_t JrpcCodec::decode_frames(FrameBuffer& buffer, std::vector<std::span<const std::uint8_t>>& out,
                                     std::size_t most) {
  out.clear();
  // No reservation while frames taken are held: it may move the bytes under them.
  while (out.size() < most && frame_buffered(buffer)) out.push_back(*decode_frame(buffer));
  if (out.empty()) decode_frame(buffer);
  return out.size();
}

std::optional<std::span<const std::uint8_t>> JrpcCodec::decode_frame(FrameBuffer& buffer) {
  const std::size_t have = buffer.size();
  auto size = front_frame_size(buffer);
  if (!size) return std::nullopt;
  const std::uint8_t* p = buffer.data();
  const std::size_t frame = *size;
  if (have < frame) {
    buffer.reserve(frame - have);
    return std::nullopt;
  }
  std::span<const std::uint8_t> out(p, frame);
  buffer.consume(frame);
  return out;
}

}  // namespace tovek::jrpc
