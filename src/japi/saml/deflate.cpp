/*
 * Compresses and expands raw deflate data in memory with zlib, passing output through a fixed
 * chunk into a growing string. The two directions use the same window setting, so inflate_raw can
 * read what deflate_raw writes. Expansion is stricter: it limits the output size and accepts only
 * one complete stream with nothing after it.
 */
#include "japi/saml/deflate.hpp"

#include <zlib.h>

#include <array>

#include <fmt/format.h>

namespace tovek::japi::saml {
namespace {

constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 32 * 1024;

std::string zlib_text(const z_stream& s, int rc) {
  // The stream's own message is more specific, but zlib does not set one for every error.
  if (s.msg) return s.msg;
  return zError(rc);
}

JurixError zip_error(std::string_view what, std::string_view cause) {
  return JurixError{}.with_message(fmt::format("{}{}", what, cause));
}

}  // namespace

JResult<std::string> deflate_raw(std::string_view bytes) {
  z_stream s{};
  int rc = deflateInit2(&s, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return make_unexpected(zip_error("Error zipping request: ", zlib_text(s, rc)));
  std::string out;
  std::array<unsigned char, kChunk> buffer;
  // zlib declares its input pointer non-const by default, though it only reads through it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  // Feed everything, then finish; each pass drains the buffer into the result.
  for (int flush : {Z_NO_FLUSH, Z_FINISH}) {
    do {
      s.next_out = buffer.data();
      s.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&s, flush);
      // Z_BUF_ERROR means that no progress was possible. While feeding, this is harmless, for
      // instance with empty input; while finishing with a fresh buffer, the stream could not be
      // completed.
      if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && flush == Z_FINISH)) {
        const std::string cause = zlib_text(s, rc);
        deflateEnd(&s);
        return make_unexpected(zip_error(flush == Z_FINISH ? "Error finishing zip: " : "Error zipping request: ", cause));
      }
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - s.avail_out);
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : s.avail_in > 0 || s.avail_out == 0);
  }
  deflateEnd(&s);
  return out;
}

Expected<std::string, std::string> inflate_raw(std::string_view bytes, std::size_t max_output) {
  z_stream s{};
  int rc = inflateInit2(&s, kRawWindowBits);
  if (rc != Z_OK) return make_unexpected(zlib_text(s, rc));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::array<unsigned char, kChunk> buffer;
  std::string error;
  do {
    s.next_out = buffer.data();
    s.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      error = zlib_text(s, rc);
      break;
    }
    const std::size_t n = buffer.size() - s.avail_out;
    // Checked before appending, so the result never exceeds the limit. With a limit of 40000, a
    // first chunk of 32768 bytes fits, and a second may add at most 7232.
    if (out.size() + n > max_output) {
      error = fmt::format("the inflated text is larger than {} bytes", max_output);
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
    // Input that is used up while the chunk still has room means a truncated stream. A full chunk
    // proves nothing yet, so another pass follows.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0)) {
      error = "the stream ends before its final block";
      break;
    }
  } while (rc != Z_STREAM_END);
  if (error.empty() && s.avail_in != 0) error = "bytes follow the end of the stream";
  inflateEnd(&s);
  if (!error.empty()) return make_unexpected(std::move(error));
  return out;
}

}  // namespace tovek::japi::saml
