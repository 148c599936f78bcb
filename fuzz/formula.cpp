// Selection formulas of the stand-in: the input's first line is a formula, the rest item values
// (';'-separated) that every item with a name of odd length holds. Compile, evaluate, serialise
// and read back; the rest also as a block to read back and as text to quote into a constant.
//
// Properties: a compiled formula serialises to a block that reads back to a formula with the same
// source and the same value; a quoted constant compiles (when short enough) and stands for exactly
// its text; a compile error names its position inside the text and echoes none of it.

#include <string>
#include <vector>

#include "formula/formula.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace jurix::formula;

class Items : public ItemSource {
 public:
  explicit Items(std::string_view values) {
    std::size_t i = 0;
    while (i <= values.size()) {
      std::size_t j = values.find(';', i);
      if (j == std::string_view::npos) j = values.size();
      values_.emplace_back(values.substr(i, j - i));
      i = j + 1;
    }
  }
  std::optional<std::vector<std::string>> text_values(std::string_view name) const override {
    if (name.size() % 2 == 0) return std::nullopt;
    return values_;
  }

 private:
  std::vector<std::string> values_;
};

struct NoItems : ItemSource {
  std::optional<std::vector<std::string>> text_values(std::string_view) const override { return std::nullopt; }
};

const EvalContext kContext{"CN=Server1/O=Example", "CN=Server1/O=Example"};

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [source, rest] = tovek::fuzz::split_line(tovek::fuzz::text(data, size));
  Items items(rest);

  auto f = compile(source);
  if (f) {
    auto value = f->evaluate(items, kContext);
    FUZZ_CHECK(value.has_value());
    (void)f->matches(items, kContext);
    auto back = deserialize(f->serialize());
    FUZZ_CHECK(back && back->source() == f->source());
    FUZZ_CHECK(back->evaluate(items, kContext) == value);
  } else {
    FUZZ_CHECK(f.error().position <= source.size());
    FUZZ_CHECK(printable_ascii(f.error().message));
    (void)describe(f.error());
  }

  if (auto read = deserialize(rest)) (void)read->evaluate(items, kContext);

  std::string quoted = quote_text_constant(rest);
  auto constant = compile(quoted);
  FUZZ_CHECK(constant.has_value() == (quoted.size() <= kMaxSourceBytes));
  if (constant) FUZZ_CHECK(constant->evaluate(NoItems{}, kContext) == Value{std::string(rest)});
  return 0;
}
