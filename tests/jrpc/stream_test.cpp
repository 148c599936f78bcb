// The server-to-client framing: the decoder over its buffer, fed in every size of piece, and the
// framed reader over a real socket, with its end of stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <random>

#include "jrpc/framed_reader.hpp"
#include "jrpc/stream.hpp"

namespace tovek::jrpc {
namespace {

namespace asio = boost::asio;
using Bytes = std::string;

Bytes frame(std::size_t body, char fill) {
  Bytes f{static_cast<char>(body & 0xff), static_cast<char>(body >> 8)};
  return f + Bytes(body, fill);
}

// Feeds `stream` into a buffer in pieces of `piece` bytes and decodes as it goes.
std::vector<Bytes> decode_in_pieces(const Bytes& stream, std::size_t piece, FrameBuffer& buffer) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    auto room = buffer.prepare();
    const std::size_t n = std::min({piece, room.size(), stream.size() - at});
    std::memcpy(room.data(), stream.data() + at, n);
    buffer.commit(n);
    at += n;
    while (auto f = JrpcCodec::decode_frame(buffer)) out.emplace_back(reinterpret_cast<const char*>(f->data()), f->size());
  }
  return out;
}

TEST(FrameDecoder, SmallBuffers) {
  struct Case {
    Bytes buffered;
    std::optional<Bytes> frame;
  } cases[] = {
      {"", std::nullopt},
      {"\x01", std::nullopt},
      {Bytes("\x00\x00", 2), Bytes("\x00\x00", 2)},  // an empty body is a frame of 2 bytes
      {Bytes("\x03\x00" "ab", 4), std::nullopt},
      {Bytes("\x03\x00" "abcd", 6), Bytes("\x03\x00" "abc", 5)},  // the prefix travels with the body
      {"\xff\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    FrameBuffer b;
    auto room = b.prepare();
    std::memcpy(room.data(), c.buffered.data(), c.buffered.size());
    b.commit(c.buffered.size());
    auto f = JrpcCodec::decode_frame(b);
    ASSERT_EQ(f.has_value(), c.frame.has_value()) << testing::PrintToString(c.buffered);
    if (f) {
      EXPECT_EQ(Bytes(reinterpret_cast<const char*>(f->data()), f->size()), *c.frame);
      EXPECT_EQ(b.size(), c.buffered.size() - c.frame->size());
    } else {
      EXPECT_EQ(b.size(), c.buffered.size()) << "nothing is taken off before the frame is whole";
    }
  }
}

TEST(FrameDecoder, LargestFrameIsReservedOnceAndArrivesWhole) {
  FrameBuffer b;
  auto room = b.prepare();
  room[0] = '\xff';
  room[1] = '\xff';
  b.commit(2);
  EXPECT_FALSE(JrpcCodec::decode_frame(b));
  const std::size_t reserved = b.capacity();
  EXPECT_GE(reserved, LARGEST_FRAME);
  // The rest in odd pieces: no growth after the first reservation.
  std::size_t left = LARGEST_FRAME - 2;
  while (left > 0) {
    auto r = b.prepare();
    const std::size_t n = std::min<std::size_t>({left, r.size(), 999});
    std::memset(r.data(), 'z', n);
    b.commit(n);
    left -= n;
    EXPECT_EQ(b.capacity(), reserved);
    if (left > 0) {
      EXPECT_FALSE(JrpcCodec::decode_frame(b));
    }
  }
  auto f = JrpcCodec::decode_frame(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), LARGEST_FRAME);
  EXPECT_TRUE(b.empty());
}

TEST(FrameDecoder, AnyPieceSizeGivesTheSameFrames) {
  std::mt19937 random(7);
  std::vector<Bytes> frames;
  Bytes stream;
  for (std::size_t body : {0u, 1u, 100u, 65535u, 2u, 4093u, 65535u, 0u}) frames.push_back(frame(body, 'a'));
  for (int i = 0; i < 200; ++i) frames.push_back(frame(random() % 3000, static_cast<char>('A' + i % 26)));
  for (const auto& f : frames) stream += f;

  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}, std::size_t{65537},
                            stream.size()}) {
    FrameBuffer buffer;
    EXPECT_EQ(decode_in_pieces(stream, piece, buffer), frames) << "pieces of " << piece;
    EXPECT_TRUE(buffer.empty());
    EXPECT_LE(buffer.capacity(), FrameBuffer::LARGEST_BUFFER);
  }
}

// A frame split between two reads at any offset, behind whole frames and before others: the same
// frames, each whole once, however many one decode takes.
TEST(FrameDecoder, ASplitAtEveryOffsetGivesTheSameFrames) {
  const std::vector<Bytes> frames = {frame(3, 'a'), frame(0, 'b'), frame(200, 'c'), frame(1, 'd'),
                                     frame(1000, 'e'), frame(125, 'f')};
  Bytes stream;
  for (const auto& f : frames) stream += f;
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameBuffer buffer;
    std::vector<Bytes> out;
    std::vector<std::span<const std::uint8_t>> taken;
    for (const Bytes& piece : {stream.substr(0, split), stream.substr(split)}) {
      for (std::size_t at = 0; at < piece.size();) {
        auto room = buffer.prepare();
        const std::size_t n = std::min(room.size(), piece.size() - at);
        std::memcpy(room.data(), piece.data() + at, n);
        buffer.commit(n);
        at += n;
        JrpcCodec::decode_frames(buffer, taken, 64);
        for (auto f : taken) out.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
      }
    }
    ASSERT_EQ(out, frames) << "split at " << split;
    EXPECT_TRUE(buffer.empty());
  }
}

// The framed reader over one end of a socket pair; the other end writes `chunks` and closes.
std::vector<std::string> read_all(const std::vector<Bytes>& chunks) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader_socket(io);
  asio::local::connect_pair(writer, reader_socket);
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : chunks) co_await asio::async_write(writer, asio::buffer(c), asio::use_awaitable);
    writer.close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    FramedReader<asio::local::stream_protocol::socket> reader(reader_socket);
    while (auto item = co_await reader.next()) {
      if (!*item) {
        seen.push_back("error: " + item->error().debug());
        continue;
      }
      for (Frame f : **item) seen.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
    }
    seen.push_back("end");
  }, asio::detached);
  io.run();
  return seen;
}

TEST(FramedReader, FramesThenEndOrTheLeftoverError) {
  const Bytes a = frame(3, 'a'), b = frame(70000 % 65536, 'b');
  EXPECT_EQ(read_all({a + b}), (std::vector<std::string>{a, b, "end"}));
  EXPECT_EQ(read_all({a.substr(0, 1), a.substr(1) + b.substr(0, 5), b.substr(5)}),
            (std::vector<std::string>{a, b, "end"}));
  EXPECT_EQ(read_all({}), std::vector<std::string>{"end"});
  // The stream ends inside a frame: the whole frames, then one error, then the end.
  const std::string leftover = "error: IOError(IoError { kind: Other, message: \"bytes remaining on stream\" })";
  EXPECT_EQ(read_all({a + "\x05"}), (std::vector<std::string>{a, leftover, "end"}));
  EXPECT_EQ(read_all({a + b.substr(0, 100)}), (std::vector<std::string>{a, leftover, "end"}));
}

// A server that sends faster than its frames are taken: each read brings many of them, every one
// whole and in order, at most MOST_FRAMES a yield; those left whole in the buffer come at the
// next call without a read, which would wait for a server that has nothing more to send.
TEST(FramedReader, ManyFramesInOneReadComeOutTogetherAndNoneWaitsForARead) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader_socket(io);
  asio::local::connect_pair(writer, reader_socket);
  using Reader = FramedReader<asio::local::stream_protocol::socket>;
  std::vector<Bytes> sent;
  Bytes stream;
  for (std::size_t i = 0; i < Reader::MOST_FRAMES + 10; ++i) {
    sent.push_back(frame(i % 20, static_cast<char>('a' + i % 26)));  // all within one read
    stream += sent.back();
  }
  asio::write(writer, asio::buffer(stream));  // the writer stays open
  std::vector<std::size_t> yields;
  std::vector<Bytes> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Reader reader(reader_socket);
    while (got.size() < sent.size()) {
      auto item = co_await reader.next();
      if (!item || !*item) co_return;
      yields.push_back((*item)->size());
      for (Frame f : **item) got.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(yields, (std::vector<std::size_t>{Reader::MOST_FRAMES, 10})) << "the frames left whole waited for a read";
}

}  // namespace
}  // namespace tovek::jrpc
