#include "internal/platform/json.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace orvanta::platform::jsontest {
namespace {

// Records of every field kind the reader supports.
struct Inner {
  std::string Label;
  std::int64_t Count = 0;
};

struct Outer {
  std::string Name;
  std::int64_t Quantity = 0;
  bool Enabled = false;
  Time At;
  std::optional<Time> Until;
  std::optional<std::vector<Inner>> Items;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Routes;
  Inner Nested;
  std::optional<boost::json::value> Raw;
};

void Decode(ObjectReader& r, Inner& v) { r.Field("label", v.Label).Field("count", v.Count); }

void Decode(ObjectReader& r, Outer& v) {
  r.Field("name", v.Name)
      .Field("quantity", v.Quantity)
      .Field("enabled", v.Enabled)
      .Field("at", v.At)
      .Field("until", v.Until)
      .Field("items", v.Items)
      .Field("tags", v.Tags)
      .Field("routes", v.Routes)
      .Field("nested", v.Nested)
      .Field("raw", v.Raw);
}

boost::json::value ToJSON(const Inner& v) { return ObjectWriter().Field("label", v.Label).Field("count", v.Count).Build(); }

Outer MustDecode(std::string_view text) {
  auto r = DecodeJSON<Outer>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Message();
  return r.value_or(Outer{});
}

TEST(JSONTest, EncodeEscapesHTMLAndLineSeparators) {
  struct Case {
    boost::json::value in;
    std::string want;
  };
  const Case cases[] = {
      {boost::json::value("a<b>c&d"), R"("a\u003cb\u003ec\u0026d")"},
      {boost::json::value("x\u2028y\u2029z"), R"("x\u2028y\u2029z")"},
      {boost::json::value("caf\u00e9 \u20ac \U0001F600"), "\"caf\u00e9 \u20ac \U0001F600\""},
      {boost::json::value("line\nquote\"back\\"), R"("line\nquote\"back\\")"},
      {boost::json::value("bad\xff\xc3("), R"("bad\ufffd\ufffd(")"},
      {boost::json::parse(R"({"<k>":["&",1,true,null]})"), R"({"\u003ck\u003e":["\u0026",1,true,null]})"},
      {boost::json::value(std::string("\x01\t\b\f\r\x1f\x7f/\0", 9)), R"("\u0001\t\b\f\r\u001f/\u0000")"},
      {boost::json::parse(R"({"a":-9223372036854775808,"b":18446744073709551615,"c":1.5,"d":"","e":[],"f":{}})"),
       R"({"a":-9223372036854775808,"b":18446744073709551615,"c":1.5E0,"d":"","e":[],"f":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(c.in), c.want);
}

TEST(JSONTest, ParseAcceptsExactlyOneValue) {
  for (const char* ok : {"{}", " {\"a\":1} \n", "null", "[1,2]", "\"s\""}) {
    EXPECT_TRUE(ParseJSON(ok).has_value()) << ok;
  }
  for (const char* bad : {"", " ", "{} {}", "{}x", "1 2", "{\"a\":1,}", "[1,]", "// c\n{}", "{'a':1}", "nul",
                          "1e400", "[-1e999]"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kJSONSyntaxError)) << bad;
  }
}

TEST(JSONTest, ParseAllowsDeepNestingWithinLimit) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto r = ParseJSON(deep);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(EncodeJSON(*r), deep);
  const std::string too_deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(ParseJSON(too_deep).has_value());
}

TEST(JSONTest, DecodesEveryFieldKind) {
  const Outer v = MustDecode(R"({
    "name": "n", "quantity": -3, "enabled": true, "at": "2024-05-01T10:00:00.12Z",
    "until": "2024-05-01T12:00:00+02:00",
    "items": [{"label": "a", "count": 1}, null, {"count": 2}],
    "tags": ["x", null, "z"],
    "routes": {"drinks": "bar", "none": null},
    "nested": {"label": "in"},
    "raw": {"any": [1, "two"]},
    "unknown": {"ignored": true}
  })");
  EXPECT_EQ(v.Name, "n");
  EXPECT_EQ(v.Quantity, -3);
  EXPECT_TRUE(v.Enabled);
  EXPECT_EQ(FormatRFC3339(v.At), "2024-05-01T10:00:00.12Z");
  ASSERT_TRUE(v.Until.has_value());
  EXPECT_EQ(FormatRFC3339(*v.Until), "2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(v.Items.has_value());
  ASSERT_EQ(v.Items->size(), 3u);
  EXPECT_EQ((*v.Items)[0].Label, "a");
  EXPECT_EQ((*v.Items)[1].Label, "");
  EXPECT_EQ((*v.Items)[2].Count, 2);
  EXPECT_EQ(v.Tags, (std::vector<std::string>{"x", "", "z"}));
  EXPECT_EQ(v.Routes, (std::map<std::string, std::string>{{"drinks", "bar"}, {"none", ""}}));
  EXPECT_EQ(v.Nested.Label, "in");
  ASSERT_TRUE(v.Raw.has_value());
  EXPECT_EQ(EncodeJSON(*v.Raw), R"({"any":[1,"two"]})");
}

TEST(JSONTest, MissingAndNullLeaveFieldsEmpty) {
  for (const char* text : {"{}", "null", R"({"name":null,"quantity":null,"at":null,"items":null,"tags":null,
        "routes":null,"nested":null,"raw":null,"until":null})"}) {
    const Outer v = MustDecode(text);
    EXPECT_EQ(v.Name, "") << text;
    EXPECT_EQ(v.Quantity, 0) << text;
    EXPECT_TRUE(v.At.IsZero()) << text;
    EXPECT_FALSE(v.Until.has_value()) << text;
    EXPECT_FALSE(v.Items.has_value()) << text;
    EXPECT_FALSE(v.Tags.has_value()) << text;
    EXPECT_FALSE(v.Routes.has_value()) << text;
    EXPECT_FALSE(v.Raw.has_value()) << text;
  }
  // An empty list stays distinguishable from one never set.
  const Outer empty = MustDecode(R"({"items":[],"tags":[]})");
  ASSERT_TRUE(empty.Items.has_value());
  EXPECT_TRUE(empty.Items->empty());
  ASSERT_TRUE(empty.Tags.has_value());
  EXPECT_TRUE(empty.Tags->empty());
}

TEST(JSONTest, KeyMatchingIgnoresASCIICaseExactKeyWins) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"NAME":"upper"})", "upper"},
      {R"({"nAmE":"mixed"})", "mixed"},
      {R"({"name":"exact","Name":"variant"})", "exact"},
      {R"({"Name":"variant","name":"exact"})", "exact"},
      {R"({"Name":"first","NAME":"last"})", "last"},      // several variants: the last one
      {R"({"name":"one","name":"two"})", "two"},          // repeated exact key: the last one
      {R"({"na_me":"no","nam":"no","namee":"no"})", ""},  // only letter case is ignored
  };
  for (const Case& c : cases) EXPECT_EQ(MustDecode(c.text).Name, c.want) << c.text;
}

TEST(JSONTest, WrongTypeFailsWholeDecode) {
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"quantity":"2"})", "json: cannot decode string into field quantity of type int64"},
      {R"({"quantity":1.5})", "json: cannot decode number into field quantity of type int64"},
      {R"({"quantity":1.0})", "json: cannot decode number into field quantity of type int64"},
      {R"({"quantity":1e2})", "json: cannot decode number into field quantity of type int64"},
      {R"({"quantity":9223372036854775808})", "json: cannot decode number into field quantity of type int64"},
      {R"({"quantity":-9223372036854775809})", "json: cannot decode number into field quantity of type int64"},
      {R"({"quantity":true})", "json: cannot decode bool into field quantity of type int64"},
      {R"({"name":5})", "json: cannot decode number into field name of type string"},
      {R"({"name":["a"]})", "json: cannot decode array into field name of type string"},
      {R"({"enabled":"true"})", "json: cannot decode string into field enabled of type bool"},
      {R"({"items":{"label":"a"}})", "json: cannot decode object into field items of type list"},
      {R"({"items":[{"count":"1"}]})", "json: cannot decode string into field items.count of type int64"},
      {R"({"items":["a"]})", "json: cannot decode string into field items of type object"},
      {R"({"tags":[1]})", "json: cannot decode number into field tags of type string"},
      {R"({"routes":["a"]})", "json: cannot decode array into field routes of type map"},
      {R"({"routes":{"a":1}})", "json: cannot decode number into field routes.a of type string"},
      {R"({"nested":"x"})", "json: cannot decode string into field nested of type object"},
      {R"({"at":5})", "json: cannot decode number into field at of type time"},
      {R"({"at":"2024-13-01T00:00:00Z"})",
       "json: cannot decode time into field at: parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"[]", "json: cannot decode array into value of type object"},
      {"\"x\"", "json: cannot decode string into value of type object"},
      {"7", "json: cannot decode number into value of type object"},
  };
  for (const Case& c : cases) {
    // A valid field before the bad one must not leak a half-filled record.
    auto r = DecodeJSON<Outer>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
    EXPECT_TRUE(r.error().Is(kJSONTypeError)) << c.text;
  }
  EXPECT_EQ(MustDecode(R"({"quantity":-9223372036854775808})").Quantity, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(MustDecode(R"({"quantity":-0})").Quantity, 0);
}

TEST(JSONTest, SyntaxErrorsAreNotTypeErrors) {
  auto r = DecodeJSON<Outer>(R"({"name":"a")");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kJSONSyntaxError));
  EXPECT_FALSE(r.error().Is(kJSONTypeError));
}

TEST(JSONTest, InvalidUTF8InStringsBecomesReplacementCharacter) {
  const Outer v = MustDecode("{\"name\":\"a\xff" "b\xed\xa0\x80\"}");
  EXPECT_EQ(v.Name, "a\uFFFDb\uFFFD\uFFFD\uFFFD");
}

TEST(JSONTest, WriterKeepsOrderAndOmits) {
  const std::optional<std::vector<std::string>> never;
  const std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  const std::optional<Time> no_time;
  const std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
  const std::vector<Inner> inners{{"x", 1}};
  const boost::json::value v = ObjectWriter()
                                   .Field("z", std::string("s"))
                                   .Field("lit", "<p>")
                                   .Field("n", std::int64_t{-5})
                                   .Field("b", false)
                                   .Field("never", never)
                                   .Field("empty", empty)
                                   .Field("map", m)
                                   .Field("inners", inners)
                                   .Field("at", Time())
                                   .FieldUnlessEmpty("skip", "")
                                   .FieldUnlessEmpty("keep", "k")
                                   .FieldIfPresent("no_time", no_time)
                                   .Build();
  EXPECT_EQ(EncodeJSON(v),
            R"({"z":"s","lit":"\u003cp\u003e","n":-5,"b":false,"never":null,"empty":[],"map":{"a":"1","b":"2"},)"
            R"("inners":[{"label":"x","count":1}],"at":"0001-01-01T00:00:00Z","keep":"k"})");
}

}  // namespace
}  // namespace orvanta::platform::jsontest

namespace orvanta::platform {
namespace {

TEST(ParseFirstJSON, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;  // serialized
  } cases[] = {
      {R"({"a":1} trailing garbage {)", true, R"({"a":1})"},
      {R"(  [1,2][3])", true, "[1,2]"},
      {"123 456", true, "123"},
      {"123", true, "123"},
      {"null", true, "null"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a":)", false, ""},
      {"{bad}", false, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstJSON(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(EncodeJSON(*v), c.want) << c.text;
    } else {
      EXPECT_TRUE(v.error().Is(kJSONSyntaxError)) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvanta::platform
