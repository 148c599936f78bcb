// The parser: formula text to a Program, by recursive descent.
//
//   or      := and ( "|" and )*
//   and     := not ( "&" not )*
//   not     := "!" not | compare
//   compare := primary ( ( "=" | "!=" ) primary )*
//   primary := TEXT | NUMBER | ITEM | "(" or ")" | FUNCTION [ "(" [ or ( ";" or )* ] ")" ]
//
// Two limits keep both this parser and the evaluator off the end of the stack: the nesting of
// parentheses, arguments and "!" (each costs a few frames of recursion here), and the height of
// the tree the evaluator walks (a chain of "=" adds a level per operator without any nesting).

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <utility>

#include "formula/formula.hpp"
#include "formula/lexer.hpp"
#include "formula/program.hpp"

namespace jurix::formula {
namespace {

struct FunctionInfo {
  std::string_view name;  // as messages spell it
  Op op;
  // The exact number a call must pass; parse_call() allows neither fewer nor more.
  int arguments;
};

// Keep the array size equal to the number of rows: a spare slot would be zero-filled and have an
// empty name.
constexpr std::array<FunctionInfo, 6> kFunctions{{
    {"IsMember", Op::IsMember, 2},
    {"LowerCase", Op::LowerCase, 1},
    {"ServerName", Op::ServerName, 0},
    {"UserName", Op::UserName, 0},
    {"True", Op::True, 0},
    {"False", Op::False, 0},
}};

bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The result points into the constant table, so it stays valid after the token that held the name
// is replaced.
const FunctionInfo* find_function(std::string_view name) {
  for (const auto& f : kFunctions)
    if (same_ascii_ignoring_case(f.name, name)) return &f;
  return nullptr;
}

std::string_view token_name(Tok kind) {
  switch (kind) {
    case Tok::End: return "the end of the formula";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::Semicolon: return "';'";
    case Tok::And: return "'&'";
    case Tok::Or: return "'|'";
    case Tok::Not: return "'!'";
    case Tok::Equal: return "'='";
    case Tok::NotEqual: return "'!='";
    case Tok::Text: return "a text constant";
    case Tok::Number: return "a number";
    case Tok::Item: return "an item name";
    case Tok::Function: return "a function";
  }
  // Reached only by a value outside the cases above; a new Tok needs its own case to be named in
  // messages.
  return "a token";
}

using Index = tl::expected<std::uint32_t, CompileError>;

// Works with one token of lookahead. Each parse method starts with token_ on the first token of
// its construct and, on success, leaves it on the first token after. The result is an index into
// program_.nodes, where operands are added before the node that uses them.
class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) {}

  tl::expected<Program, CompileError> run() {
    if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
    if (token_.kind == Tok::End) return fail(ErrorKind::Syntax, "empty formula");
    auto root = parse_or();
    if (!root) return tl::unexpected(root.error());
    // parse_or() stops at the first token it cannot use, so leftovers must be refused here:
    // "@True)" parses @True and then fails with "unexpected ')'".
    if (token_.kind != Tok::End)
      return fail(ErrorKind::Syntax, "unexpected " + std::string(token_name(token_.kind)));
    program_.root = *root;
    // Moves the program out, so a Parser can run once.
    return std::move(program_);
  }

 private:
  // Counts one level of nesting for as long as it lives.
  struct Nest {
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    ~Nest() { --depth_; }
    // A copy would lower the count a second time when it is destroyed.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    int& depth_;
  };

  tl::unexpected<CompileError> fail(ErrorKind kind, std::string message) const {
    // Blames the current token, so call it before advancing past the offending one.
    return fail_at(kind, token_.position, std::move(message));
  }
  static tl::unexpected<CompileError> fail_at(ErrorKind kind, std::size_t position,
                                              std::string message) {
    return tl::unexpected<CompileError>(CompileError{kind, position, std::move(message)});
  }
  tl::unexpected<CompileError> too_deep(std::size_t position) const {
    return fail_at(ErrorKind::TooDeep, position,
                   "formula nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  tl::expected<void, CompileError> advance() {
    auto t = lexer_.next();
    if (!t) return tl::unexpected(t.error());
    // Overwrites the current token; callers that still need its text or position must take them
    // first.
    token_ = std::move(*t);
    return {};
  }

  tl::expected<void, CompileError> expect(Tok kind) {
    if (token_.kind != kind)
      return fail(ErrorKind::Syntax, "expected " + std::string(token_name(kind)) + ", found " +
                                         std::string(token_name(token_.kind)));
    return advance();
  }

  // Appends a node and returns its index; the kids must have been added already. A leaf has height
  // 1 and a parent one more than its tallest kid: in "a = b = c" the first "=" has height 2 and
  // the second 3. The check comes before both push_backs, so nodes and heights_ stay in step.
  Index add(std::size_t position, Op op, std::string text, std::vector<std::uint32_t> kids) {
    int height = 1;
    for (auto k : kids) height = std::max(height, heights_[k] + 1);
    if (height > kMaxDepth) return too_deep(position);
    program_.nodes.push_back(Node{op, std::move(text), std::move(kids)});
    heights_.push_back(height);
    return static_cast<std::uint32_t>(program_.nodes.size() - 1);
  }

  // "&" and "|" chains become one node with all their operands, so that a long chain stays flat.
  template <class Next>
  Index parse_chain(Tok separator, Op op, Next next) {
    // The chain's node is placed at its first operand, while a comparison is placed at its
    // operator.
    const std::size_t position = token_.position;
    auto first = (this->*next)();
    if (!first) return first;
    // A lone operand passes through without an And or Or node. "a & b & c" makes one node with
    // three kids, of height 2 when they are leaves.
    if (token_.kind != separator) return first;
    std::vector<std::uint32_t> kids{*first};
    while (token_.kind == separator) {
      if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
      auto operand = (this->*next)();
      if (!operand) return operand;
      kids.push_back(*operand);
    }
    return add(position, op, {}, std::move(kids));
  }

  Index parse_or() { return parse_chain(Tok::Or, Op::Or, &Parser::parse_and); }
  Index parse_and() { return parse_chain(Tok::And, Op::And, &Parser::parse_not); }

  // "!" takes a whole comparison as its operand, so "!a = b" means !(a = b). The right side of "="
  // must be a primary, so "a = !b" is a syntax error unless the "!b" stands in parentheses.
  Index parse_not() {
    if (token_.kind != Tok::Not) return parse_compare();
    const std::size_t position = token_.position;
    Nest nest(depth_);
    // Tested before the recursive call, so the recursion itself stays bounded. Exactly kMaxDepth
    // levels are still accepted.
    if (depth_ > kMaxDepth) return too_deep(position);
    if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
    auto operand = parse_not();
    if (!operand) return operand;
    return add(position, Op::Not, {}, {*operand});
  }

  Index parse_compare() {
    auto left = parse_primary();
    if (!left) return left;
    while (token_.kind == Tok::Equal || token_.kind == Tok::NotEqual) {
      const Op op = token_.kind == Tok::Equal ? Op::Equal : Op::NotEqual;
      const std::size_t position = token_.position;
      if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
      auto right = parse_primary();
      if (!right) return right;
      // The result so far becomes the left operand of the next operator, which groups from the
      // left: "a = b != c" is (a = b) != c.
      left = add(position, op, {}, {*left, *right});
      if (!left) return left;
    }
    return left;
  }

  Index parse_primary() {
    const std::size_t position = token_.position;
    switch (token_.kind) {
      case Tok::Text:
      // Numbers become Op::Text nodes as well, holding the text the lexer gave them.
      case Tok::Number: {
        // Taken before advance(), which replaces token_.
        std::string text = std::move(token_.text);
        if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
        return add(position, Op::Text, std::move(text), {});
      }
      case Tok::Item: {
        std::string name = std::move(token_.text);
        if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
        return add(position, Op::Item, std::move(name), {});
      }
      case Tok::LParen: {
        // Counts until the closing parenthesis has been consumed. Parentheses add no node, so they
        // use up nesting depth but no tree height.
        Nest nest(depth_);
        if (depth_ > kMaxDepth) return too_deep(position);
        if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
        auto inner = parse_or();
        if (!inner) return inner;
        if (auto ok = expect(Tok::RParen); !ok) return tl::unexpected(ok.error());
        return inner;
      }
      case Tok::Function: return parse_call();
      default:
        return fail(ErrorKind::Syntax, "expected a value, found " + std::string(token_name(token_.kind)));
    }
  }

  Index parse_call() {
    const std::size_t position = token_.position;
    // Looked up while token_ still holds the name, so an unknown function is reported before any
    // error in its arguments.
    const FunctionInfo* f = find_function(token_.text);
    // Function names are letters, digits, "_" and "$" only, so the name is safe to show.
    if (f == nullptr)
      return fail(ErrorKind::UnknownFunction, "unknown function @" + token_.text.substr(0, 64));
    if (auto ok = advance(); !ok) return tl::unexpected(ok.error());

    std::vector<std::uint32_t> args;
    // Without parentheses args stays empty, so "@UserName" is complete while "@LowerCase" fails
    // the count check below.
    if (token_.kind == Tok::LParen) {
      Nest nest(depth_);
      if (depth_ > kMaxDepth) return too_deep(token_.position);
      if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
      // Empty parentheses are a call without arguments: "@True()" is "@True", and the message
      // for "@LowerCase()" names the function instead of the ")".
      while (token_.kind != Tok::RParen) {
        auto arg = parse_or();
        if (!arg) return arg;
        args.push_back(*arg);
        // Any other token ends the list, and expect() below then accepts ")" or reports what it
        // found.
        if (token_.kind != Tok::Semicolon) break;
        if (auto ok = advance(); !ok) return tl::unexpected(ok.error());
        // Without this test the loop condition would end the list quietly, and "@LowerCase(a;)"
        // would pass as a call with one argument.
        if (token_.kind == Tok::RParen)
          return fail(ErrorKind::Syntax, "expected a value, found " + std::string(token_name(token_.kind)));
      }
      if (auto ok = expect(Tok::RParen); !ok) return tl::unexpected(ok.error());
    }
    // Checked after the whole call is parsed but reported at the function name. "@ismember(a)"
    // gives "@IsMember takes 2 arguments separated by ';'", with the spelling from the table.
    if (static_cast<int>(args.size()) != f->arguments) {
      std::string message = "@" + std::string(f->name) + " takes ";
      message += f->arguments == 0 ? "no arguments"
                 : f->arguments == 1 ? "one argument"
                                     : std::to_string(f->arguments) + " arguments separated by ';'";
      return fail_at(ErrorKind::Syntax, position, std::move(message));
    }
    return add(position, f->op, {}, std::move(args));
  }

  Lexer lexer_;
  Token token_;
  Program program_;
  std::vector<int> heights_;  // of each node in program_.nodes
  // Shared by "!", parentheses and argument lists, so the limit applies to their mix and not to
  // each kind alone.
  int depth_ = 0;
};

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::UnknownFunction: return "unknown function";
    case ErrorKind::UnterminatedConstant: return "unterminated constant";
    case ErrorKind::TooLong: return "formula too long";
    case ErrorKind::TooDeep: return "formula too deep";
    case ErrorKind::DamagedBlock: return "damaged compiled formula";
  }
  return "formula error";
}

// An error of kind Syntax, position 5 and message "unexpected ')'" reads "syntax error at byte 5:
// unexpected ')'".
std::string describe(const CompileError& error) {
  return std::string(kind_name(error.kind)) + " at byte " + std::to_string(error.position) + ": " +
         error.message;
}

tl::expected<Formula, CompileError> compile(std::string_view source) {
  // Refused before any parsing. A source of exactly kMaxSourceBytes passes; for a longer one the
  // position is that of the first byte over the limit, counting from 0.
  if (source.size() > kMaxSourceBytes)
    return tl::unexpected(CompileError{ErrorKind::TooLong, kMaxSourceBytes,
                                       "formula is longer than " + std::to_string(kMaxSourceBytes) +
                                           " bytes"});
  // Turns running out of memory into an ordinary error. It shares the kind TooLong, so only the
  // message tells the two apart.
  try {
    auto program = Parser(source).run();
    if (!program) return tl::unexpected(program.error());
    // The parser leaves the source empty; it is stored here, before the program becomes const.
    program->source.assign(source);
    return Formula(std::make_shared<const Program>(std::move(*program)));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(CompileError{ErrorKind::TooLong, 0, "out of memory compiling the formula"});
  }
}

// The reference points into the shared program and is valid only while some Formula still holds
// it.
const std::string& Formula::source() const { return program_->source; }

}  // namespace jurix::formula
