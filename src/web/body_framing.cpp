#include "web/detail/body_framing.hpp"

#include <algorithm>
#include <optional>

#include "util/text.hpp"
#include "web/headers.hpp"

namespace tovek::web {
Framing check_framing(unsigned version, const std::vector<std::string_view>& transfer_encodings,
                      bool content_length) {
  if (transfer_encodings.empty()) return Framing::Ok;
  // HTTP/1.0 has no transfer codings: a 1.0 message that carries one cannot be framed reliably.
  if (version < 11 || content_length) return Framing::Bad;

  // The codings of all fields as one list; empty list elements do not count.
  std::vector<std::string_view> codings;
  for (std::string_view value : transfer_encodings) {
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t comma = value.find(',', i);
      if (comma == std::string_view::npos) comma = value.size();
      if (auto coding = text::trim_ows(value.substr(i, comma - i)); !coding.empty()) codings.push_back(coding);
      i = comma + 1;
    }
  }
  // chunked takes no parameters, so "chunked;x=1" is no chunked coding either.
  if (codings.empty() || !iequals(codings.back(), "chunked")) return Framing::Bad;
  return codings.size() == 1 ? Framing::Ok : Framing::Unsupported;
}

namespace {

bool is_token_char(char c) { return is_valid_header_name(std::string_view(&c, 1)); }

// The end of the token at `at`, or `at` when none starts there.
std::size_t token_end(std::string_view s, std::size_t at) {
  while (at < s.size() && is_token_char(s[at])) ++at;
  return at;
}

std::size_t bws_end(std::string_view s, std::size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// The end of the quoted string at `at` (its opening quote), or none when it is no quoted string:
// qdtext is tab, space and the visible bytes but quote and backslash, or obs-text; a quoted pair is
// a backslash and tab, space, a visible byte or obs-text.
std::optional<std::size_t> quoted_end(std::string_view s, std::size_t at) {
  auto plain = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  for (++at; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '"') return at + 1;
    if (c == '\\') {
      if (++at == s.size() || !plain(static_cast<unsigned char>(s[at]))) return std::nullopt;
    } else if (!plain(c)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
bool is_chunk_ext(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    at = bws_end(s, at);
    if (at == s.size() || s[at] != ';') return false;
    const std::size_t name = bws_end(s, at + 1);
    at = token_end(s, name);
    if (at == name) return false;
    if (std::size_t eq = bws_end(s, at); eq < s.size() && s[eq] == '=') {
      const std::size_t value = bws_end(s, eq + 1);
      if (value < s.size() && s[value] == '"') {
        auto end = quoted_end(s, value);
        if (!end) return false;
        at = *end;
      } else {
        at = token_end(s, value);
        if (at == value) return false;
      }
    }
  }
  return true;
}

}  // namespace

// chunk = chunk-size [ chunk-ext ] CRLF; the size is 1*HEXDIG.
bool ChunkedBody::chunk_line(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t size = 0;
  bool huge = false;
  for (; digits < line.size() && text::is_hex_digit(line[digits]); ++digits) {
    const char c = line[digits];
    const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    huge |= size > (UINT64_MAX >> 4);
    size = size << 4 | d;
  }
  if (digits == 0 || !is_chunk_ext(line.substr(digits))) return false;
  if (size == 0) {
    part_ = Part::Trailer;
  } else if (huge || size > left_) {
    state_ = State::OverLimit;
  } else {
    left_ -= size;
    data_ = size;
    part_ = Part::Data;
  }
  return true;
}

std::size_t ChunkedBody::put(std::string_view in, std::string& body) {
  std::size_t used = 0;
  while (state_ == State::More && used < in.size()) {
    std::string_view rest = in.substr(used);
    if (part_ == Part::Data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_, rest.size()));
      body.append(rest.data(), n);
      used += n;
      if ((data_ -= n) == 0) part_ = Part::DataEnd;
      continue;
    }
    if (part_ == Part::DataEnd) {
      if (rest.size() < 2) break;
      if (rest[0] != '\r' || rest[1] != '\n') state_ = State::Bad;
      used += 2;
      part_ = Part::Line;
      continue;
    }
    // A line, whole with its CRLF: a bare LF (or CR) ends no line, and is no byte of either
    // grammar.
    const std::size_t lf = rest.find('\n', scanned_);
    if (lf == std::string_view::npos) {
      scanned_ = rest.size();
      if (part_ == Part::Trailer && scanned_ > trailer_left_) state_ = State::Bad;
      break;
    }
    scanned_ = 0;
    used += lf + 1;
    if (lf == 0 || rest[lf - 1] != '\r') {
      state_ = State::Bad;
      break;
    }
    const std::string_view line = rest.substr(0, lf - 1);
    if (part_ == Part::Line) {
      if (!chunk_line(line)) state_ = State::Bad;
      continue;
    }
    // field-line = field-name ":" OWS field-value OWS, where no white space comes before the
    // colon and a line that begins with white space (an obsolete fold) is none.
    if (line.empty()) {
      state_ = State::Done;
      break;
    }
    const std::size_t colon = line.find(':');
    if (lf + 1 > trailer_left_ || colon == std::string_view::npos ||
        !is_valid_header_name(line.substr(0, colon)) || !is_valid_header_value(line.substr(colon + 1)))
      state_ = State::Bad;
    trailer_left_ -= std::min(trailer_left_, lf + 1);
  }
  return used;
}

}  // namespace tovek::web
