#include "base/json.hpp"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJson, OneBoundedValueOrAClearRefusal) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
    bool too_deep;
  };
  const std::string nul_after = std::string(R"({"a":1})") + '\0' + " garbage";
  const std::string nul_inside = std::string(R"({"a":")") + '\0' + R"("})";
  const Case cases[] = {
      {"object", R"({"a":[1,{"b":null}]})", true, false},
      {"at_the_limit", nested(kMaxJsonDepth), true, false},
      {"objects_at_the_limit",
       nested(kMaxJsonDepth, R"({"k":)", "}").insert(kMaxJsonDepth * 5, "1"), true, false},
      {"objects_past_the_limit",
       nested(kMaxJsonDepth + 1, R"({"k":)", "}").insert((kMaxJsonDepth + 1) * 5, "1"), false,
       true},
      {"one_past_the_limit", nested(kMaxJsonDepth + 1), false, true},
      {"mixed_past_the_limit", nested(kMaxJsonDepth + 1, R"({"k":[)", "]}"), false, true},
      {"brackets_inside_strings_do_not_count", "[\"" + std::string(5000, '[') + "\\\"{\"]", true,
       false},
      {"seventy_five_thousand_deep", nested(75000), false, true},
      {"unclosed_and_deep", std::string(1000000, '['), false, true},
      {"nul_after_the_value", nul_after, false, false},
      {"nul_inside_a_string", nul_inside, false, false},
      {"trailing_value", R"({"a":1} {"b":2})", false, false},
      {"empty", "", false, false},
      {"space_around", " \n[1, 2]\r\n ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!c.parses) {
      EXPECT_EQ(parsed.error().too_deep, c.too_deep);
      EXPECT_FALSE(parsed.error().text.empty());
      if (c.too_deep) {
        EXPECT_EQ(parsed.error().text, "嵌套超过 512 层");
      }
    } else {
      // Whatever parses can be printed and copied without meeting unbounded recursion.
      Json copy = *parsed;
      EXPECT_EQ(Json::parse(copy.dump()), *parsed);
    }
  }
  EXPECT_EQ(parse_json(nul_after).error().text, "含有 NUL 字节");
}

}  // namespace
}  // namespace corvanta
