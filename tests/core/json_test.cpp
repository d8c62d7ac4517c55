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
      EXPECT_EQ(parsed.error().too_deep(), c.too_deep);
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

// Values are counted before anything is built: the object and array themselves, every element
// and every member's value (keys do not count), commas and brackets inside strings not at all.
TEST(ParseJson, ValueCountIsBoundedBeforeParsing) {
  struct Case {
    const char* text;
    std::size_t values;  // exactly what the text holds
  };
  const Case cases[] = {
      {"7", 1},
      {"[]", 1},
      {"{}", 1},
      {" [ ] ", 1},
      {"[1,2,3]", 4},
      {"[[],{},[[]]]", 5},
      {R"({"a":1,"b":[true,null]})", 5},
      {R"({"a,b":"[x,{y}]"})", 2},
      {R"(["\"],[" , "\\"])", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(parse_json(c.text, c.values).has_value());
    auto refused = parse_json(c.text, c.values - 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, JsonError::Kind::TooManyValues);
    EXPECT_EQ(refused.error().text, "超过 " + std::to_string(c.values - 1) + " 个值的上限");
  }
  // Ten million empty objects are refused without building one of them.
  std::string flood = "[{}";
  for (int i = 0; i < 1000000; ++i) flood += ",{}";
  flood += "]";
  EXPECT_EQ(parse_json(flood).error().kind, JsonError::Kind::TooManyValues);
}

// The library's English description, which quotes the offending bytes, never reaches a caller:
// the reason is a Chinese sentence naming the place.
TEST(ParseJson, SyntaxFaultsAreNamedInChineseByPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "内容为空"},
      {" \n\t", "内容为空"},
      {"{\"a\":", "内容在第 1 行第 6 列意外结束"},
      {"[1,\n 2,\n 中文]", "第 3 行第 2 列不符合 JSON 语法"},
      {"[1e999]", "数值超出可表示的范围"},
      {"{} x", "第 1 行第 4 列不符合 JSON 语法"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, JsonError::Kind::Syntax);
    EXPECT_EQ(parsed.error().text, reason);
  }
}

// A lone surrogate escape is valid JSON syntax but no Unicode text, and bytes that are not UTF-8
// are no text either: each becomes U+FFFD, so that one bad name costs that name, not the answer.
TEST(ParseJson, TextThatIsNoUnicodeBecomesReplacementCharacters) {
  const std::string kR = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {R"(["phone\ud800"])", "phone" + kR},
      {R"(["\udc00x"])", kR + "x"},
      {R"(["\ud800\ud800\udc00"])", kR + "\U00010000"},
      {R"(["\udc00\ud800"])", kR + kR},
      {R"(["\ud83d\ude00"])", "\U0001F600"},
      {R"(["\ud800\n"])", kR + "\n"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain letters
      {"[\"bad\xff\xfe\"]", "bad" + kR + kR},
      {"[\"\xe4\xb8\"]", kR},
      {"[\"中文\"]", "中文"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(parsed->at(0), expected);
  }
  // A key is text too; the rest of the object is kept as it came.
  auto peers = parse_json(R"({"peers":[{"hostname":"a\udfff"},{"hostname":"b"}],"k\ud801":1})");
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->at("peers").at(0).at("hostname"), "a" + kR);
  EXPECT_EQ(peers->at("peers").at(1).at("hostname"), "b");
  EXPECT_EQ(peers->at("k" + kR), 1);
  // Bad bytes outside strings are still a syntax fault.
  EXPECT_FALSE(parse_json("[1,\xff]").has_value());
}

}  // namespace
}  // namespace corvanta
