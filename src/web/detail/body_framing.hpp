#pragma once
// How a request says where its body ends, checked before the body is read. The parser reads a body
// only when chunked is the one transfer coding, and otherwise by Content-Length; any other
// combination would leave the body's bytes to be read as the next request (request smuggling), or
// let two readers of one message disagree on its end. Such a request is refused and its connection
// closed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovek::web {

enum class Framing {
  Ok,           // no Transfer-Encoding, or exactly "chunked"
  Bad,          // 400: the codings do not end in chunked, Transfer-Encoding beside Content-Length, or HTTP/1.0
  Unsupported,  // 501: chunked after codings this server does not decode ("gzip, chunked")
};

// `transfer_encodings`: the values of every Transfer-Encoding field, in order; `content_length`:
// whether the request has a Content-Length field; `version`: 10 or 11.
Framing check_framing(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                      bool content_length);

// A chunked body, read by the grammar of RFC 9112 (7.1) and nothing looser: a chunk line is its
// size in hexadecimal digits, the extensions (token names, token or quoted values, a quoted value
// holding no control character but tab) and CRLF; each chunk's data ends in CRLF; the trailer
// section is field lines up to a blank line. The trailer fields are checked and dropped: a field
// after the body is never one of the request's, so nobody who reads only the head (a proxy, a log,
// a filter) misses a field this server would act on.
class ChunkedBody {
 public:
  enum class State : unsigned char {
    More,       // the body goes on: put what comes next
    Done,       // the last chunk and the trailer section are in
    Bad,        // not the grammar, or a trailer section over its limit
    OverLimit,  // the chunks announce more than `limit` bytes; the rest is not read
  };

  // `limit`: the most bytes of data taken; `trailer_limit`: the most bytes of the trailer section.
  ChunkedBody(std::uint64_t limit, std::size_t trailer_limit) : left_(limit), trailer_left_(trailer_limit) {}

  // Reads what it can of `in`, the bytes that follow those used so far, and appends the chunks'
  // data to `body`. Answers how many bytes of `in` it used; those not used (a line not yet whole,
  // what follows the body) are to be given again, with what comes after them, to the next call.
  std::size_t put(std::string_view in, std::string& body);
  State state() const { return state_; }

 private:
  enum class Part : unsigned char { Line, Data, DataEnd, Trailer };
  bool chunk_line(std::string_view line);

  State state_ = State::More;
  Part part_ = Part::Line;
  std::uint64_t left_;        // of the limit
  std::uint64_t data_ = 0;    // of the current chunk
  std::size_t trailer_left_;  // of the trailer limit
  std::size_t scanned_ = 0;   // bytes of an unfinished line that hold no LF
};

}  // namespace tovek::web
