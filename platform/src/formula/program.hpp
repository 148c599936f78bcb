#pragma once
// The compiled form of a formula: a tree of nodes kept in one array, children by index.

#include <cstdint>
#include <string>
#include <vector>

namespace jurix::formula {

enum class Op : std::uint8_t {
  Text,        // text: the constant
  Item,        // text: the item name as written
  ServerName,
  UserName,
  True,
  False,
  LowerCase,   // kids: the argument
  IsMember,    // kids: the two arguments
  Equal,       // kids: left, right
  NotEqual,
  Not,         // kids: the operand
  And,         // kids: two or more operands, in order
  Or,
};

struct Node {
  Op op;
  std::string text;
  std::vector<std::uint32_t> kids;
};

struct Program {
  std::string source;
  std::vector<Node> nodes;
  std::uint32_t root = 0;
};

}  // namespace jurix::formula
