// Scalar kinds follow the YAML 1.2 core schema, which the readers depend on: "8443" in quotes is
// not a port, and yes/on are not booleans.
#include <gtest/gtest.h>

#include <cmath>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace tovek::config {
namespace {

using test::describe;
using test::store_of;

// Each row is placed after "v: " and read as a document of one key, and describe folds kind and
// content into one string, so 8443 read as a string fails even though the digits agree. The number
// rows sit on the edges: 9223372036854775807 is the largest signed 64-bit integer, one more
// becomes a real, and a hexadecimal number or an exponent that does not fit stays a string.
TEST(ValueKinds, ScalarsResolveByCoreSchema) {
  struct Case {
    const char* yaml;  // the text after "v: "
    const char* expected;
  } cases[] = {
      {"8443", "int 8443"},
      {"\"8443\"", "str \"8443\""},
      {"'8443'", "str \"8443\""},
      {"-12", "int -12"},
      {"+12", "int 12"},
      {"007", "int 7"},
      {"0x1F", "int 31"},
      {"0o17", "int 15"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"9223372036854775808", "real 9.223372036854776e+18"},
      {"0xFFFFFFFFFFFFFFFF", "str \"0xFFFFFFFFFFFFFFFF\""},
      {"1_000", "str \"1_000\""},
      {"1.5", "real 1.5"},
      {"-2.5e3", "real -2500"},
      {".5", "real 0.5"},
      {"1e999", "str \"1e999\""},
      {"true", "bool true"},
      {"True", "bool true"},
      {"FALSE", "bool false"},
      {"\"true\"", "str \"true\""},
      {"yes", "str \"yes\""},
      {"on", "str \"on\""},
      {"No", "str \"No\""},
      {"tRUE", "str \"tRUE\""},
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"NULL", "null"},
      {"\"null\"", "str \"null\""},
      {"''", "str \"\""},
      {"!!str 5", "str \"5\""},
      {"!!int \"5\"", "int 5"},
      {"|\n  two\n  lines", "str \"two\nlines\n\""},
      {">-\n  9443", "str \"9443\""},
      {"0.0.0.0", "str \"0.0.0.0\""},
      {"[]", "seq[0]"},
      {"{}", "map{0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v: " << c.yaml);
    // The newline added here ends the document and also the last line of the block scalars: "|"
    // keeps it, hence "two\nlines\n", while ">-" strips it and leaves "9443".
    ConfigStore store = store_of(std::string("v: ") + c.yaml + "\n");
    EXPECT_EQ(describe(config_get(store, "v")), c.expected);
  }
}

// NaN compares unequal even to itself, so the third value goes through std::isnan where the
// infinities can use equality.
TEST(ValueKinds, InfinitiesAndNaN) {
  ConfigStore store = store_of("a: .inf\nb: -.Inf\nc: .NaN\n");
  ASSERT_NE(store.user().find("a")->as_real(), nullptr);
  EXPECT_EQ(*store.user().find("a")->as_real(), INFINITY);
  EXPECT_EQ(*store.user().find("b")->as_real(), -INFINITY);
  EXPECT_TRUE(std::isnan(*store.user().find("c")->as_real()));
}

// A key keeps its kind just as a value does, so the integer 1 and the string "1" are two entries
// of one mapping.
TEST(ValueKinds, MappingsKeepKeyKindsAndOrder) {
  ConfigStore store = store_of("m: {z: 1, 1: 2, true: 3, \"1\": 4, ~: 5, a: 6}\n");
  const Value::Mapping* m = store.user().find("m")->as_mapping();
  ASSERT_NE(m, nullptr);
  std::string keys;
  // The keys are joined in iteration order, so one comparison checks their kinds and that document
  // order is kept, neither sorted nor grouped by kind.
  for (const auto& [k, v] : *m) keys += describe(k) + "; ";
  EXPECT_EQ(keys, "str \"z\"; int 1; bool true; str \"1\"; null; str \"a\"; ");

  ConfigStore seq = store_of("s: [1, \"1\", [x], {k: v}]\n");
  const Value::Sequence* s = seq.user().find("s")->as_sequence();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ(describe((*s)[0]), "int 1");
  EXPECT_EQ(describe((*s)[1]), "str \"1\"");
  EXPECT_EQ(describe((*s)[2]), "seq[1]");
  EXPECT_EQ(describe(*(*s)[3].find("k")), "str \"v\"");
}

}  // namespace
}  // namespace tovek::config
