#pragma once
// Splits formula text into tokens, one at a time, for the parser.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "formula/formula.hpp"

namespace jurix::formula {

enum class Tok {
  End,
  LParen,
  RParen,
  Semicolon,
  And,
  Or,
  Not,
  Equal,
  NotEqual,
  Text,      // text: the constant's value, escapes resolved
  Number,    // text: number_text() of the value
  Item,      // text: the name as written
  Function,  // text: the name after "@", as written
};

struct Token {
  Tok kind = Tok::End;
  std::size_t position = 0;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}
  tl::expected<Token, CompileError> next();

 private:
  std::string_view source_;
  std::size_t at_ = 0;
};

// A byte as the messages show it: 'x' when printable ASCII, else 0xNN.
std::string show_byte(unsigned char c);

}  // namespace jurix::formula
