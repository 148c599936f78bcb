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
  if (capacity_ - end_ < MIN_READ) {
    if (empty()) begin_ = end_ = 0;
    reserve(MIN_READ);
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

std::span<std::uint8_t> FrameBuffer::spare_behind(std::span<const std::uint8_t> live) {
  if (!buffer_) return {};
  const std::size_t live_end = static_cast<std::size_t>(live.data() + live.size() - buffer_.get());
  // Frames are taken off the front, so bytes still buffered lie behind `live`; an empty buffer may
  // have gone back to the start, over it.
  if (empty() && end_ < live_end) begin_ = end_ = live_end;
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
