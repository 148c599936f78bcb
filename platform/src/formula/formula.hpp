#pragma once
// Selection formulas: the small language a database search is asked in.
//
// A formula is compiled once from UTF-8 text and then asked, note by note, whether the note
// matches. Every value is a list of texts; a constant is a list of one.
//
//   {text}        text constant; no escapes, it ends at the first "}"
//   "text"        text constant; \" and \\ stand for " and \, any other backslash is kept
//   12  1.5       number constant, as the text number_text() gives it
//   Name  $TITLE  the values of an item of the note (names ignore case); a missing item is ""
//   a = b         true when any value of a equals any value of b (bytes, case counts)
//   a != b        the negation of a = b
//   ! a           not; it binds looser than = and !=, so "!Form = {x}" is "!(Form = {x})"
//   a & b         and; binds tighter than |
//   a | b         or
//   ( a )         grouping
//   @IsMember(a; b)   true when every value of a is a value of b
//   @LowerCase(a)     each value lower-cased (jurix::text::lower_case)
//   @ServerName @UserName @True @False   (function names ignore case; a function without
//                                        arguments may also be written "@True()")
//
// Truth: a value is true when it has a first element and that element is neither "" nor "0".
// The operators answer "1" or "0". A note matches when the formula's value is true.
//
// White space (blanks, tabs, line ends) may stand between any two tokens. Compiling never
// crashes and never recurses without bound: nesting is limited to kMaxDepth and the text to
// kMaxSourceBytes; what does not compile is a CompileError that says where and why.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace jurix::formula {

inline constexpr std::size_t kMaxSourceBytes = 32768;
// Deepest nesting of parentheses, arguments and "!", and the deepest tree of operators (a chain
// "a = b = c ..." grows the tree one level per "="), so that evaluation stays shallow too.
inline constexpr int kMaxDepth = 100;

enum class ErrorKind {
  Syntax,
  UnknownFunction,
  UnterminatedConstant,
  TooLong,
  TooDeep,
  DamagedBlock,  // deserialize(): the block is not one that serialize() made
};

// "syntax error", "unknown function", ...
std::string_view kind_name(ErrorKind kind);

struct CompileError {
  ErrorKind kind;
  std::size_t position;  // byte offset into the formula text
  std::string message;   // printable ASCII only: hostile formula text is never echoed
};

// "syntax error at byte 12: expected ')'"
std::string describe(const CompileError& error);

// Where item values come from: the note being asked about. Names are matched without regard to
// case. Values are UTF-8; numbers are given as number_text() writes them. No value at all
// (nullopt or an empty list) reads as the one value "".
struct ItemSource {
  virtual ~ItemSource() = default;
  virtual std::optional<std::vector<std::string>> text_values(std::string_view name) const = 0;
};

struct EvalContext {
  std::string server_name;  // @ServerName: this server's canonical name
  std::string user_name;    // @UserName: the identity the task runs under
};

using Value = std::vector<std::string>;

struct Program;

class Formula {
 public:
  const std::string& source() const;

  // The formula's value for one note. Fails (never throws) only when the item source throws or
  // memory runs out; the message says which.
  tl::expected<Value, std::string> evaluate(const ItemSource& items,
                                            const EvalContext& context) const noexcept;
  // True when the value is true (see above); a failed evaluation does not match.
  bool matches(const ItemSource& items, const EvalContext& context) const noexcept;

  // A self-checking block of bytes that deserialize() turns back into this formula.
  std::string serialize() const;

 private:
  explicit Formula(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  friend tl::expected<Formula, CompileError> compile(std::string_view source);

  std::shared_ptr<const Program> program_;  // immutable, so copies share it across threads
};

tl::expected<Formula, CompileError> compile(std::string_view source);

// A damaged, cut or foreign block gives ErrorKind::DamagedBlock.
tl::expected<Formula, CompileError> deserialize(std::string_view block);

// `text` as a double-quoted constant that stands for exactly `text`, whatever it holds: build
// formulas from outside text with this, never by pasting the text between braces.
std::string quote_text_constant(std::string_view text);

// The text of a number, as number constants evaluate and item sources give numbers: the shortest
// form that reads back as the same double ("1", "0.5", "1e+300"); -0 is "0".
std::string number_text(double value);

}  // namespace jurix::formula
