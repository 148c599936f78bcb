/*
 * Turns formula text into tokens on demand: next() skips white space, chooses the token kind by
 * the first byte and moves at_ past what it consumed. Token texts come out finished, with escapes
 * resolved and numbers rewritten by number_text(), so later stages need not look at the source
 * again. Errors carry the byte offset where the token began. After an error at_ stays wherever
 * scanning stopped, which need not be a token boundary.
 */
#include "formula/lexer.hpp"

#include <charconv>
#include <cstdio>
#include <utility>
#include <system_error>

namespace jurix::formula {
namespace {

// Plain comparisons do not depend on the locale and accept negative char values, which
// std::isspace does not.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up are not letters here, so non-ASCII text can stand only inside a constant.
bool starts_name(char c) { return is_letter(c) || c == '_' || c == '$'; }
bool continues_name(char c) { return starts_name(c) || is_digit(c); }

tl::unexpected<CompileError> error(ErrorKind kind, std::size_t position, std::string message) {
  return tl::unexpected<CompileError>(CompileError{kind, position, std::move(message)});
}

}  // namespace

std::string show_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", c);
  return buf;
}

tl::expected<Token, CompileError> Lexer::next() {
  while (at_ < source_.size() && is_space(source_[at_])) ++at_;
  Token token;
  token.position = at_;
  // The token still has its default kind End. Further calls give End again at the same position.
  if (at_ == source_.size()) return token;

  const std::size_t start = at_;
  const char c = source_[at_++];
  switch (c) {
    case '(': token.kind = Tok::LParen; return token;
    case ')': token.kind = Tok::RParen; return token;
    case ';': token.kind = Tok::Semicolon; return token;
    case '&': token.kind = Tok::And; return token;
    case '|': token.kind = Tok::Or; return token;
    case '=': token.kind = Tok::Equal; return token;
    case '!':
      // The two bytes must touch: "! =" gives Not and then Equal.
      if (at_ < source_.size() && source_[at_] == '=') {
        ++at_;
        token.kind = Tok::NotEqual;
      } else {
        token.kind = Tok::Not;
      }
      return token;
    case '{': {
      // Braces do not nest: "{a{b}" is the constant "a{b".
      const std::size_t close = source_.find('}', at_);
      if (close == std::string_view::npos)
        return error(ErrorKind::UnterminatedConstant, start, "text constant without its closing '}'");
      token.kind = Tok::Text;
      token.text.assign(source_.substr(at_, close - at_));
      at_ = close + 1;
      return token;
    }
    case '"': {
      token.kind = Tok::Text;
      while (at_ < source_.size()) {
        const char d = source_[at_++];
        if (d == '"') return token;
        // An escaped backslash is consumed as a pair, so in "\\" the quote after it closes the
        // constant. A backslash before any other byte is kept, and that byte is read normally in
        // the next round.
        if (d == '\\' && at_ < source_.size() && (source_[at_] == '"' || source_[at_] == '\\')) {
          token.text.push_back(source_[at_++]);
        } else {
          token.text.push_back(d);
        }
      }
      return error(ErrorKind::UnterminatedConstant, start, "text constant without its closing '\"'");
    }
    case '@': {
      while (at_ < source_.size() && continues_name(source_[at_])) ++at_;
      if (at_ == start + 1) return error(ErrorKind::Syntax, start, "'@' without a function name");
      token.kind = Tok::Function;
      token.text.assign(source_.substr(start + 1, at_ - start - 1));
      return token;
    }
    default: break;
  }

  if (is_digit(c)) {
    while (at_ < source_.size() && is_digit(source_[at_])) ++at_;
    // The point belongs to the number only when a digit follows. "1." gives the number 1, and the
    // next call fails at the point.
    if (at_ + 1 < source_.size() && source_[at_] == '.' && is_digit(source_[at_ + 1])) {
      at_ += 2;
      while (at_ < source_.size() && is_digit(source_[at_])) ++at_;
    }
    // Without this, "12ab" would split into a number and an item. It also refuses "1e5", so
    // constants have no exponent form.
    if (at_ < source_.size() && continues_name(source_[at_]))
      return error(ErrorKind::Syntax, start, "a name must not start with a digit");
    double value = 0;
    const char* first = source_.data() + start;
    const char* last = source_.data() + at_;
    const auto [end, ec] = std::from_chars(first, last, value);
    // A digit string too large for a double, such as one of 400 nines, is refused here.
    if (ec != std::errc() || end != last) return error(ErrorKind::Syntax, start, "number out of range");
    token.kind = Tok::Number;
    // "1.50" becomes "1.5" and "007" becomes "7", so equal numbers compare equal as texts.
    token.text = number_text(value);
    return token;
  }
  if (starts_name(c)) {
    while (at_ < source_.size() && continues_name(source_[at_])) ++at_;
    token.kind = Tok::Item;
    token.text.assign(source_.substr(start, at_ - start));
    return token;
  }
  // A minus sign ends up here too, so there are no negative number constants.
  return error(ErrorKind::Syntax, start, "unexpected character " + show_byte(static_cast<unsigned char>(c)));
}

}  // namespace jurix::formula
