#pragma once
// The framed reader: the read half of the server connection with JrpcCodec. It yields the
// server's frames in arrival order, as many at a time as its reads brought, or one error, and
// then its end. Includes Asio: only for the relay's .cpp files and their tests.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "jrpc/error.hpp"
#include "jrpc/stream.hpp"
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

  // The stream becomes non-blocking: its reads are tried at once, and waited for only when the
  // stream has nothing.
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
      auto [ec, n] = co_await read_some(room);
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
  // A read that finds bytes waiting takes them without a round through the worker's queue.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> room) {
    namespace asio = boost::asio;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted)
        co_return std::tuple{ec, n};
      auto [waited] = co_await stream_.async_wait(Stream::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waited) co_return std::tuple{waited, std::size_t{0}};
    }
  }

  Stream& stream_;
  FrameBuffer buffer_;
  std::vector<Frame> frames_;  // the last yielded
  bool ended_ = false;
  bool reported_ = false;  // the one error has been yielded
};

}  // namespace tovek::jrpc
