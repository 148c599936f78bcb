#pragma once
// The framed reader: the read half of the server connection with JrpcCodec. It yields the
// server's frames in arrival order, or one error, and then its end. Includes Asio: only for the
// relay's .cpp files and their tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include <optional>
#include <span>

#include "jrpc/error.hpp"
#include "jrpc/stream.hpp"
#include "rt/as_tuple.hpp"
#include "util/expected.hpp"

namespace tovek::jrpc {

using Frame = std::span<const std::uint8_t>;

// What the reader yields: a frame (a view into the reader's buffer, valid until the next call),
// or the error after which it has ended; none once it has ended.
using FrameItem = std::optional<Expected<Frame, JrpcError>>;

template <class Stream>
class FramedReader {
 public:
  explicit FramedReader(Stream& stream) : stream_(stream) {}

  boost::asio::awaitable<FrameItem> next() {
    for (;;) {
      if (auto frame = JrpcCodec::decode_frame(buffer_)) co_return Expected<Frame, JrpcError>(*frame);
      if (failure_) {
        ended_ = reported_ = true;
        JrpcError e = std::move(*failure_);
        failure_.reset();
        co_return make_unexpected(std::move(e));
      }
      if (ended_) {
        if (buffer_.empty() || reported_) co_return std::nullopt;
        reported_ = true;
        co_return make_unexpected(JrpcError::io({IoError::Kind::Other, 0, "bytes remaining on stream"}));
      }
      auto room = buffer_.prepare();
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(room.data(), room.size()),
                                                       rt::kTuple);
      buffer_.commit(n);
      if (ec == boost::asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        ended_ = reported_ = true;
        co_return make_unexpected(JrpcError::io(io_error_of(ec)));
      }
    }
  }

  // One read into the room behind `live`, the frame last yielded, which stays intact: the next
  // frames arrive while it is being sent. None when the next frame is whole already, which would
  // otherwise wait behind a read the server may never answer. A failure is kept for next(), after
  // the frames before it.
  boost::asio::awaitable<void> read_ahead(Frame live) {
    if (ended_ || failure_ || JrpcCodec::frame_buffered(buffer_)) co_return;
    auto room = buffer_.spare_behind(live);
    if (room.size() < FrameBuffer::MIN_READ) co_return;
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(room.data(), room.size()),
                                                     rt::kTuple);
    buffer_.commit(n);
    if (ec == boost::asio::error::eof)
      ended_ = true;
    else if (ec)
      failure_ = JrpcError::io(io_error_of(ec));
  }

  const FrameBuffer& buffer() const { return buffer_; }

 private:
  Stream& stream_;
  FrameBuffer buffer_;
  bool ended_ = false;
  bool reported_ = false;  // the one error has been yielded
  std::optional<JrpcError> failure_;  // of a read ahead, not yet yielded
};

}  // namespace tovek::jrpc
