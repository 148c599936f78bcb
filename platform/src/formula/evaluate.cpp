// The evaluator: walks a Program for one note.
//
// Recursion follows the tree, whose height the parser bounds by kMaxDepth; "&" and "|" nodes hold
// all the operands of a chain and are walked in a loop, and stop at the first operand that
// decides.

#include <exception>
#include <string_view>
#include <unordered_set>

#include "formula/formula.hpp"
#include "formula/program.hpp"
#include "text/lower_case.hpp"

namespace jurix::formula {
namespace {

// The answer is a list of one text, so an operator's result can itself be an operand: "(a = b) =
// {1}" compares texts like any other comparison.
Value truth(bool b) { return Value{b ? "1" : "0"}; }

// Only the first element counts, and it is compared as text: {"", "x"} is false, while "00" and
// "0.0" are true.
bool is_true(const Value& v) { return !v.empty() && !v.front().empty() && v.front() != "0"; }

// Lists from notes can be long; past this many pairs, look up in a set instead of comparing all.
constexpr std::size_t kPairsBeforeSet = 256;

// An empty list equals nothing, not even another empty list. For NotEqual that turns into true.
bool any_equal(const Value& a, const Value& b) {
  // 16 by 16 values are still compared pair by pair; 1 by 257 already goes to the set.
  if (a.size() * b.size() <= kPairsBeforeSet) {
    for (const auto& x : a)
      for (const auto& y : b)
        if (x == y) return true;
    return false;
  }
  // Equality works both ways, so the set can be built from the shorter list. With equal sizes,
  // small is b and large is a, so the two never name the same list.
  const Value& small = a.size() < b.size() ? a : b;
  const Value& large = a.size() < b.size() ? b : a;
  // The set holds views into the strings of the list, which must stay unchanged while it is in
  // use.
  std::unordered_set<std::string_view> set(small.begin(), small.end());
  for (const auto& y : large)
    if (set.count(y) != 0) return true;
  return false;
}

bool all_in(const Value& a, const Value& b) {
  // An empty a gives true without looking at b.
  if (a.size() * b.size() <= kPairsBeforeSet) {
    for (const auto& x : a) {
      bool found = false;
      for (const auto& y : b)
        if (x == y) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  }
  // Unlike in any_equal, the roles cannot be swapped by size: the set must be b, whose values are
  // the permitted ones.
  std::unordered_set<std::string_view> set(b.begin(), b.end());
  for (const auto& x : a)
    if (set.count(x) == 0) return false;
  return true;
}

class Evaluator {
 public:
  Evaluator(const Program& program, const ItemSource& items, const EvalContext& context)
      : program_(program), items_(items), context_(context) {}

  Value eval(std::uint32_t index) const {
    const Node& n = program_.nodes[index];
    switch (n.op) {
      case Op::Text: return Value{n.text};
      case Op::Item: {
        auto values = items_.text_values(n.text);
        if (!values || values->empty()) return Value{""};
        return std::move(*values);
      }
      case Op::ServerName: return Value{context_.server_name};
      case Op::UserName: return Value{context_.user_name};
      case Op::True: return truth(true);
      case Op::False: return truth(false);
      case Op::LowerCase: {
        Value v = eval(n.kids[0]);
        for (auto& s : v) s = text::lower_case(s);
        return v;
      }
      case Op::IsMember: return truth(all_in(eval(n.kids[0]), eval(n.kids[1])));
      case Op::Equal: return truth(any_equal(eval(n.kids[0]), eval(n.kids[1])));
      // {x, y} != {x} is false, although y differs, because one shared value decides.
      case Op::NotEqual: return truth(!any_equal(eval(n.kids[0]), eval(n.kids[1])));
      case Op::Not: return truth(!is_true(eval(n.kids[0])));
      case Op::And:
        // Operands after the deciding one are not evaluated, so their items are not read and
        // cannot make the evaluation fail.
        for (auto k : n.kids)
          if (!is_true(eval(k))) return truth(false);
        return truth(true);
      case Op::Or:
        for (auto k : n.kids)
          if (is_true(eval(k))) return truth(true);
        return truth(false);
    }
    // Each Op returns inside the switch; this covers only a value outside the enumeration.
    return truth(false);
  }

 private:
  const Program& program_;
  const ItemSource& items_;
  const EvalContext& context_;
};

}  // namespace

tl::expected<Value, std::string> Formula::evaluate(const ItemSource& items,
                                                   const EvalContext& context) const noexcept {
  // The function is noexcept, so an exception leaving it would end the process. bad_alloc comes
  // first because it is also a std::exception.
  try {
    return Evaluator(*program_, items, context).eval(program_->root);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("out of memory evaluating the formula"));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("reading an item failed: ") + e.what());
  } catch (...) {
    return tl::unexpected(std::string("reading an item failed"));
  }
}

bool Formula::matches(const ItemSource& items, const EvalContext& context) const noexcept {
  auto value = evaluate(items, context);
  return value && is_true(*value);
}

}  // namespace jurix::formula
