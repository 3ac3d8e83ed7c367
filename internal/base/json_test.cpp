/*
 * Pins the exact bytes the encoder writes, the texts the parser accepts or refuses, and the rules
 * that bind JSON members to C++ fields. The encoder and parser tests walk tables of cases, each
 * under a SCOPED_TRACE so that a failure names its row. The binding test goes through DecodeJSON
 * and DecodeObject into two small records, one nested in the other. The tests share no state and
 * need no order.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(EncodeJSON, Golden) {
  struct Case {
    const char* name;
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {"null", Json(nullptr), "null\n"},
      {"bools", Json::array({true, false}), "[true,false]\n"},
      {"integers", Json::array({0, -1, int64_t{9007199254740993}, uint64_t{18446744073709551615u}}),
       "[0,-1,9007199254740993,18446744073709551615]\n"},
      {"whole float has no .0", Json(1.0), "1\n"},
      {"short float", Json(0.7), "0.7\n"},
      {"large float", Json(1e21), "1e+21\n"},
      {"below 1e21 stays fixed", Json(1e20), "100000000000000000000\n"},
      {"tiny float", Json(1e-7), "1e-7\n"},
      {"small fixed", Json(0.000001), "0.000001\n"},
      {"negative", Json(-2.5), "-2.5\n"},
      {"html escapes", Json("<a href=\"x\">&</a>"), "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"\n"},
      {"line separators", Json("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\"\n"},
      {"controls", Json(std::string("\n\r\t\b\f\x01\x1f\x7f", 8)), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"\n"},
      {"backslash and slash", Json("a\\b/c"), "\"a\\\\b/c\"\n"},
      {"utf8 kept", Json("中文 é 😀"), "\"中文 é 😀\"\n"},
      {"invalid utf8", Json(std::string("a\xff" "b\xe4\xb8", 5)), "\"a\\ufffdb\\ufffd\\ufffd\"\n"},
      {"object keeps insertion order", Json{{"b", 1}, {"a", 2}}, "{\"b\":1,\"a\":2}\n"},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, "{\"a\":[],\"o\":{}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeJSON(c.in), c.want);
  }
}

TEST(EncodeJSON, MapKeysInByteOrder) {
  // B is byte 42 and a is 61, while é starts with C3 in UTF-8 and so lands after z.
  std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"a", 3}, {"é", 4}, {"z", 5}};
  EXPECT_EQ(EncodeJSONCompact(JsonMap(m)), R"({"B":1,"a":3,"b":2,"z":5,"é":4})");
}

TEST(EncodeJSON, Indent) {
  Json v{{"a", 1}, {"b", Json::array({1, "x"})}, {"c", Json::object()}, {"d", Json::array()}};
  EXPECT_EQ(EncodeJSONIndent(v), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": []\n}\n");
}

TEST(ParseJSON, Values) {
  struct Case {
    const char* in;
    std::string wantCompact;  // empty: must fail
  };
  // A lone surrogate and a stray FF byte both decode to U+FFFD (EF BF BD) instead of failing,
  // whereas a raw line end inside a string does fail. -3e2 returns as -300 because the value is
  // encoded anew.
  const Case cases[] = {
      {R"({"a":[1,2.5,-3e2,true,null,"x"]})", R"({"a":[1,2.5,-300,true,null,"x"]})"},
      {R"("\u00e9\ud83d\ude00\n")", "\"é😀\\n\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {"\"a\xff\"", "\"a\xEF\xBF\xBD\""},
      {" 12 ", "12"},
      {"18446744073709551615", "18446744073709551615"},
      {"", ""},
      {"{", ""},
      {"[1,]", ""},
      {"01", ""},
      {"1.", ""},
      {"\"a\nb\"", ""},
      {"tru", ""},
      {"{\"a\" 1}", ""},
      {"{} x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJSON(c.in);
    if (c.wantCompact.empty()) {
      EXPECT_FALSE(v.has_value());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(EncodeJSONCompact(*v), c.wantCompact);
  }
}

TEST(ParseJSON, PrefixIgnoresTrailingData) {
  size_t used = 0;
  auto v = ParseJSONPrefix(R"({"a":1} garbage)", &used);
  ASSERT_TRUE(v.has_value());
  // {"a":1} takes seven bytes; the count stops before the blank.
  EXPECT_EQ(used, 7u);
  EXPECT_FALSE(ParseJSONPrefix("  ").has_value());
}

struct Inner {
  std::string tag;
  // The field list holds references to this object's members, so it must not outlive the call.
  Status FromJson(const Json& j) { return DecodeObject(j, {{"tag", tag}}); }
};

// The non-empty defaults let the test tell an untouched field from a reset one: after nulls, name
// and port must survive while temperature and tags end up empty.
struct Record {
  std::string name = "keep";
  int64_t port = 22;
  bool enabled = false;
  std::optional<double> temperature = 0.5;
  std::vector<std::string> tags{"x"};
  Inner inner;
  Status FromJson(const Json& j) {
    return DecodeObject(j, {{"name", name}, {"port", port}, {"enabled", enabled}, {"temperature", temperature},
                            {"tags", tags}, {"inner", inner}});
  }
};

TEST(DecodeJSON, Rules) {
  auto r = DecodeJSON<Record>(R"({"NAME":"web","Port":2222,"unknown":{"x":1},"enabled":true,"inner":{"TAG":"t"}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->port, 2222);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->inner.tag, "t");

  auto nulls = DecodeJSON<Record>(R"({"name":null,"port":null,"temperature":null,"tags":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->name, "keep");
  EXPECT_EQ(nulls->port, 22);
  EXPECT_FALSE(nulls->temperature.has_value());
  EXPECT_TRUE(nulls->tags.empty());

  // An exact key wins over a case-insensitive one regardless of order; the
  // last member wins among members for the same field.
  auto dup = DecodeJSON<Record>(R"({"name":"a","Name":"b"})");
  // Name matches no key exactly and falls back to the name field, where b overwrites a.
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->name, "b");

  // Nothing is converted between types: 1e3 is refused for an integer although its value is whole,
  // and 1 is no bool.
  const char* bad[] = {R"({"port":"22"})", R"({"port":1.5})", R"({"name":5})", R"({"enabled":1})",
                       R"({"tags":"x"})", R"([1])", R"({"port":1e3})", "", "nope"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DecodeJSON<Record>(b).has_value());
  }
}

}  // namespace
}  // namespace varnok::base
