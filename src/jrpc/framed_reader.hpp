#pragma once
// The framed reader: the read half of the server connection with JrpcCodec. It yields the
// server's frames in arrival order, as many at a time as its reads brought, or one error, and
// then its end. Includes Asio: only for the relay's .cpp files and their tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <optional>
#include <span>
#include <vector>

#include "jrpc/error.hpp"
#include "jrpc/stream.hpp"
#include "rt/socket_io.hpp"
#include "util/expected.hpp"

namespace tovek::jrpc {

using Frame = std::span<const std::uint8_t>;
using Frames = std::span<const Frame>;

// What the reader yields: whole frames, at least one (views into the reader's buffer, valid until
// the next call), or the error after which it has ended; none once it has ended.
using FramesItem = std::optional<Expected<Frames, JrpcError>>;

template <class Stream>
class FramedReader {
 public:
  // Frames yielded at once at most; more that are whole wait for the next call, which reads nothing.
  static constexpr std::size_t MOST_FRAMES = 64;

  // The stream becomes non-blocking: its reads are made at once, and waited for only when the
  // server has sent nothing (rt::read_some).
  explicit FramedReader(Stream& stream) : stream_(stream) {
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  boost::asio::awaitable<FramesItem> next() {
    for (;;) {
      if (JrpcCodec::decode_frames(buffer_, frames_, MOST_FRAMES) > 0) co_return Expected<Frames, JrpcError>(Frames(frames_));
      if (ended_) {
        if (buffer_.empty() || reported_) co_return std::nullopt;
        reported_ = true;
        co_return make_unexpected(JrpcError::io({IoError::Kind::Other, 0, "bytes remaining on stream"}));
      }
      auto room = buffer_.prepare();
      auto [ec, n] = co_await rt::read_some(stream_, boost::asio::buffer(room.data(), room.size()));
      buffer_.commit(n);
      if (ec == boost::asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        ended_ = reported_ = true;
        co_return make_unexpected(JrpcError::io(io_error_of(ec)));
      }
    }
  }

  const FrameBuffer& buffer() const { return buffer_; }

 private:
  Stream& stream_;
  FrameBuffer buffer_;
  std::vector<Frame> frames_;  // the last yielded
  bool ended_ = false;
  bool reported_ = false;  // the one error has been yielded
};

}  // namespace tovek::jrpc
