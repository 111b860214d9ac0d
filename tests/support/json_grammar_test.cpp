#include "support/json_grammar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

// Every text JSON.parse takes is accepted, whatever its numbers' size; everything outside the
// grammar is refused.
TEST(JsonGrammar, accepts_exactly_the_texts_of_the_json_grammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      // Numbers, by the grammar alone.
      {R"({"n":18446744073709552000})", true},
      {"-9223372036854775809", true},
      {"1e400", true},
      {"-1E-400", true},
      {"[0,-0,0.5,10,1e+2,1E-2,123456789012345678901234567890.5e-99999]", true},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[1e+]", false},
      {"[0x10]", false},
      {"[Infinity]", false},
      {"[NaN]", false},
      // Strings: escapes, lone surrogates as escapes, UTF-8 only when valid.
      {R"(["\u0000","\ud800","\udc00x","\ud83d\ude00","\ud800\u0041","\/\b\f\n\r\t\"\\"])", true},
      {R"(["\x41"])", false},
      {R"(["\u12"])", false},
      {R"(["\u12G4"])", false},
      {std::string("[\"a\0b\"]", 7), false},
      {"[\"a\tb\"]", false},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"[\"\xC3\"]", false},
      {"[\"\xC0\xAF\"]", false},         // overlong
      {"[\"\xED\xA0\x80\"]", false},     // a surrogate written as UTF-8
      {"[\"\xF4\x90\x80\x80\"]", false}, // beyond U+10FFFF
      {"[\"\xFF\"]", false},
      {"\"open", false},
      // Structure.
      {" \t\r\n{\"a\":[true,false,null,{}],\"b\":{\"c\":[]}} \n", true},
      {R"({"a":1,"a":2})", true},
      {"", false},
      {"  ", false},
      {"{}{}", false},
      {"{} x", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":}", false},
      {"[1 2]", false},
      {"[}", false},
      {"{]", false},
      {"[", false},
      {"tru", false},
      {"nul", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string("{}\0", 3), false},
      {"\f{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_text(c.text, 64), c.valid) << c.text;
    EXPECT_EQ(json_text_with_plain_scalars(c.text, 64).has_value(), c.valid) << c.text;
  }
}

TEST(JsonGrammar, bounds_the_nesting) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(is_json_text(nested(64), 64));
  EXPECT_FALSE(is_json_text(nested(65), 64));
  EXPECT_TRUE(is_json_text("[{\"a\":[1]}]", 3));
  EXPECT_FALSE(is_json_text("[{\"a\":[1]}]", 2));
  // Deep input costs no native stack.
  EXPECT_FALSE(is_json_text(nested(1'000'000), 1024));
  EXPECT_TRUE(is_json_text(nested(1'000'000), 1'000'000));
}

TEST(JsonGrammar, the_plain_copy_keeps_structure_names_and_offsets) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {R"({"n":18446744073709552000,"s":"\ud800"})", R"({"n":0                   ,"s":"\ufffd"})"},
      {R"([-1.5e400,"\ud83d\ude00","\udc00\ud800",7])", R"([0       ,"\ud83d\ude00","\ufffd\ufffd",0])"},
      {R"({"12":"34"})", R"({"12":"34"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text_with_plain_scalars(c.text, 64), c.plain) << c.text;
  }
}

} // namespace
} // namespace qb
