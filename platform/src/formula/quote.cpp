// Text constants built from outside text, and the text form of numbers.

#include <charconv>
#include <system_error>

#include "formula/formula.hpp"

namespace jurix::formula {

std::string quote_text_constant(std::string_view text) {
  // Inside "..." only '"' ends the constant and only '\' changes what follows it; every other
  // byte (braces, ';', '|', line ends, control characters) already stands for itself.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string number_text(double value) {
  if (value == 0) return "0";  // also -0
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";  // cannot happen: 32 bytes hold any shortest double
  return std::string(buf, end);
}

}  // namespace jurix::formula
