// The record reader's rules, on a small record that uses every kind of field and presence.
#include "core/records/json_record.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace probe {

namespace json = core::json;

// The element record of Probe's list: name is required and count is defaulted, so an element read
// without "count" holds 0.
struct Item {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const Item&) const = default;
};

struct Probe {
  std::string text;                // required
  std::optional<std::uint64_t> u;  // optional
  // The defaults -7 and true differ from zero-initialised values, so a case with the key absent
  // shows the default was kept rather than overwritten with 0 or false.
  std::int64_t i = -7;             // defaulted
  std::optional<bool> flag;        // optional
  bool on = true;                  // defaulted
  std::vector<Item> items;         // defaulted list
  bool operator==(const Probe&) const = default;
};

// The table alone drives reading and writing: each entry pairs a member pointer with its key and
// presence rule. The entry order is the key order json::write emits.
constexpr json::Record item{
    json::required<&Item::name>("name"),
    json::defaulted<&Item::count>("count"),
};

// The items entry takes the item table, so each element of the list is read and written by that
// table with its own required and defaulted rules.
constexpr json::Record probe{
    json::required<&Probe::text>("text"), json::optional<&Probe::u>("u"),
    json::defaulted<&Probe::i>("i"),      json::optional<&Probe::flag>("flag"),
    json::defaulted<&Probe::on>("on"),    json::defaulted<&Probe::items>("items", item),
};

// Placed in namespace probe so gtest finds it by argument-dependent lookup and prints Probe values
// as JSON.
void PrintTo(const Probe& p, std::ostream* os) {
  *os << json::write(p, probe);
}

}  // namespace probe

namespace {

using probe::Item;
using probe::Probe;
namespace json = core::json;

// A Probe with only text set and every other field at its default, which is what a body holding
// just a "text" key should read into.
Probe text_only(std::string text) {
  Probe p;
  p.text = std::move(text);
  return p;
}

// Starts from text_only("a") because most bodies carry "text":"a", then applies the lambda, so
// each case states only the fields it expects to differ.
template <class F>
Probe with(F&& change) {
  Probe p = text_only("a");
  change(p);
  return p;
}

struct ReadCase {
  const char* name;
  std::string body;
  // An empty want means json::read must return nullopt for this body.
  std::optional<Probe> want;  // none: unreadable
};

// Takes the array by reference with its size as a template parameter, so each test passes its
// local case array directly.
template <std::size_t N>
void run(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::read(c.body, probe::probe), c.want) << "body: " << c.body;
  }
}

TEST(JsonReader, BodyIsExactlyOneObject) {
  // Only JSON whitespace (space, tab, CR, LF) may surround the one object. A form feed, a NUL, a
  // byte order mark, a comment or any second value refuses the body. The NUL cases pass explicit
  // lengths (13 and 15) because a string built from a plain literal would stop at the NUL.
  const ReadCase cases[] = {
      {"plain", R"({"text":"a"})", text_only("a")},
      {"whitespace around", " \t\r\n{ \"text\" : \"a\" }\r\n\t ", text_only("a")},
      {"empty body", "", std::nullopt},
      {"only whitespace", " \n", std::nullopt},
      {"second value after", R"({"text":"a"} {"text":"b"})", std::nullopt},
      {"garbage after", R"({"text":"a"}x)", std::nullopt},
      {"form feed after", "{\"text\":\"a\"}\f", std::nullopt},
      {"NUL after", std::string("{\"text\":\"a\"}\0", 13), std::nullopt},
      {"NUL then a second value", std::string("{\"text\":\"a\"}\0{}", 15), std::nullopt},
      {"byte order mark before", "\xEF\xBB\xBF{\"text\":\"a\"}", std::nullopt},
      {"comment after", R"({"text":"a"}//c)", std::nullopt},
      {"array instead of object", R"([{"text":"a"}])", std::nullopt},
      {"string instead of object", R"("text")", std::nullopt},
      {"null instead of object", "null", std::nullopt},
      {"truncated", R"({"text":"a")", std::nullopt},
      {"trailing comma", R"({"text":"a",})", std::nullopt},
  };
  run(cases);
}

TEST(JsonReader, KeysAndPresence) {
  // Keys match exactly and after their escapes are decoded. A different letter case is an unknown
  // key, skipped like any other, even when repeated. A named key given twice refuses the body even
  // with equal values or a null first. Null counts as absent only for optional fields; required
  // and defaulted fields refuse it.
  const ReadCase cases[] = {
      {"all fields",
       R"({"text":"t","u":3,"i":-2,"flag":false,"on":false,"items":[{"name":"n","count":4}]})",
       Probe{"t", 3, -2, false, false, {{"n", 4}}}},
      {"key order does not matter", R"({"u":3,"text":"a"})", with([](Probe& p) { p.u = 3; })},
      {"unknown keys skipped whatever their value",
       R"({"x":{"a":[1,2.5,-0,1e3,{"b":null}],"text":5},"text":"a","y":[[]],"z":"s","w":true})",
       text_only("a")},
      {"unknown key given twice", R"({"x":1,"x":2,"text":"a"})", text_only("a")},
      {"named key given twice", R"({"text":"a","text":"a"})", std::nullopt},
      {"optional key twice, first null", R"({"text":"a","u":null,"u":1})", std::nullopt},
      {"key differing in case is unknown", R"({"text":"a","U":1})", text_only("a")},
      {"only a case-different required key", R"({"Text":"a"})", std::nullopt},
      {"escaped key names the field", R"({"te\u0078t":"a"})", text_only("a")},
      {"required missing", R"({"u":1})", std::nullopt},
      {"required null", R"({"text":null})", std::nullopt},
      {"optional null is absent", R"({"text":"a","u":null,"flag":null})", text_only("a")},
      {"defaulted absent keeps default", R"({"text":"a"})", text_only("a")},
      {"defaulted null", R"({"text":"a","i":null})", std::nullopt},
      {"defaulted bool null", R"({"text":"a","on":null})", std::nullopt},
      {"defaulted list null", R"({"text":"a","items":null})", std::nullopt},
  };
  run(cases);
}

TEST(JsonReader, Integers) {
  // Only plain integer tokens read: no fraction even as 5.0, no exponent, no leading zero, no plus
  // sign, no string or bool. Bounds are exact, with UINT64_MAX and INT64_MIN/MAX accepted and one
  // past them refused. -0 is refused for the unsigned field but reads as 0 for the signed one.
  const ReadCase cases[] = {
      {"u64 zero", R"({"text":"a","u":0})", with([](Probe& p) { p.u = 0; })},
      {"u64 max", R"({"text":"a","u":18446744073709551615})",
       with([](Probe& p) { p.u = UINT64_MAX; })},
      {"u64 above max", R"({"text":"a","u":18446744073709551616})", std::nullopt},
      {"u64 far above max", R"({"text":"a","u":1000000000000000000000000})", std::nullopt},
      {"u64 negative", R"({"text":"a","u":-1})", std::nullopt},
      {"u64 minus zero", R"({"text":"a","u":-0})", std::nullopt},
      {"u64 fraction", R"({"text":"a","u":5.0})", std::nullopt},
      {"u64 exponent", R"({"text":"a","u":1e3})", std::nullopt},
      {"u64 upper exponent", R"({"text":"a","u":1E3})", std::nullopt},
      {"u64 leading zero", R"({"text":"a","u":01})", std::nullopt},
      {"u64 plus sign", R"({"text":"a","u":+1})", std::nullopt},
      {"u64 from string", R"({"text":"a","u":"7"})", std::nullopt},
      {"u64 from bool", R"({"text":"a","u":true})", std::nullopt},
      {"i64 min", R"({"text":"a","i":-9223372036854775808})",
       with([](Probe& p) { p.i = INT64_MIN; })},
      {"i64 max", R"({"text":"a","i":9223372036854775807})",
       with([](Probe& p) { p.i = INT64_MAX; })},
      {"i64 minus zero is zero", R"({"text":"a","i":-0})", with([](Probe& p) { p.i = 0; })},
      {"i64 above max", R"({"text":"a","i":9223372036854775808})", std::nullopt},
      {"i64 below min", R"({"text":"a","i":-9223372036854775809})", std::nullopt},
      {"i64 fraction", R"({"text":"a","i":-2.5})", std::nullopt},
      {"i64 exponent", R"({"text":"a","i":-1e2})", std::nullopt},
      {"i64 from string", R"({"text":"a","i":"-5"})", std::nullopt},
  };
  run(cases);
}

TEST(JsonReader, TextsAndBooleans) {
  const ReadCase cases[] = {
      {"escapes decoded", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u20ac"})",
       text_only("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC")},
      {"surrogate pair decoded", R"({"text":"\ud83d\ude00"})", text_only("\xF0\x9F\x98\x80")},
      {"escaped NUL kept", R"({"text":"a\u0000b"})", text_only(std::string("a\0b", 3))},
      {"raw UTF-8 kept", "{\"text\":\"\xC3\xA9\xF0\x9F\x98\x80\"}",
       text_only("\xC3\xA9\xF0\x9F\x98\x80")},
      {"raw DEL kept", "{\"text\":\"\x7F\"}", text_only("\x7F")},
      {"lone high surrogate", R"({"text":"\ud83d"})", std::nullopt},
      {"lone low surrogate", R"({"text":"\ude00"})", std::nullopt},
      {"truncated UTF-8", "{\"text\":\"\xC3\"}", std::nullopt},
      {"overlong UTF-8", "{\"text\":\"\xC0\xAF\"}", std::nullopt},
      {"UTF-8 encoded surrogate", "{\"text\":\"\xED\xA0\x80\"}", std::nullopt},
      {"byte FF", "{\"text\":\"\xFF\"}", std::nullopt},
      {"invalid UTF-8 in a skipped value", "{\"text\":\"a\",\"x\":\"\xFF\"}", std::nullopt},
      {"raw control character", "{\"text\":\"a\nb\"}", std::nullopt},
      {"unknown escape", R"({"text":"\q"})", std::nullopt},
      {"text from number", R"({"text":5})", std::nullopt},
      {"text from bool", R"({"text":true})", std::nullopt},
      {"text from array", R"({"text":["a"]})", std::nullopt},
      {"text from object", R"({"text":{}})", std::nullopt},
      {"bool true", R"({"text":"a","flag":true})", with([](Probe& p) { p.flag = true; })},
      {"bool false", R"({"text":"a","on":false})", with([](Probe& p) { p.on = false; })},
      {"bool from string", R"({"text":"a","flag":"true"})", std::nullopt},
      {"bool from number", R"({"text":"a","flag":1})", std::nullopt},
  };
  run(cases);
}

// nlohmann's lexer refuses numbers beyond a double and lone surrogate escapes, though the
// grammar allows both: skipped they read, in a field they stay refused.
TEST(JsonReader, ValuesNoFieldTakesAreSkippedWhateverTheyAre) {
  // A 400-digit integer, beyond both 64 bits and a double's range.
  const std::string digits400 = "1" + std::string(399, '0');
  // The skipping path accepts anything the grammar allows, while a field's own value is still
  // checked strictly. Syntax errors, a run-on number, a leading zero or bad UTF-8 anywhere still
  // refuse the whole body.
  const ReadCase cases[] = {
      {"huge exponent skipped", R"({"text":"a","x":1e400})", text_only("a")},
      {"huge negative skipped", R"({"x":-1e400,"text":"a"})", text_only("a")},
      {"upper-case exponent with sign skipped", R"({"text":"a","x":1.5E+999})", text_only("a")},
      {"400-digit integer skipped", R"({"text":"a","x":)" + digits400 + "}", text_only("a")},
      {"lone high surrogate skipped", R"({"text":"a","x":"\ud800"})", text_only("a")},
      {"lone low surrogate skipped", R"({"x":"z\udc00z","text":"a"})", text_only("a")},
      {"high surrogate before a plain escape skipped", R"({"x":"\ud800\u0041","text":"a"})",
       text_only("a")},
      {"nested in skipped objects and arrays",
       R"({"x":{"y":[1e400,{"z":"\udfff"}],"w":-)" + digits400 + R"(},"text":"a"})",
       text_only("a")},
      {"lone surrogate in an unknown key", R"({"k\ud800":1,"text":"a"})", text_only("a")},
      {"other texts still decoded", R"({"x":"\ud800","text":"\u00e9\ud83d\ude00"})",
       text_only("\xC3\xA9\xF0\x9F\x98\x80")},
      {"a real replacement character is a text", R"({"text":"\ufffd","x":"\udbff"})",
       text_only("\xEF\xBF\xBD")},
      {"fields around it all kept",
       R"({"u":1,"x":1e400,"i":-3,"items":[{"name":"n","y":"\ud800"}],"text":"t"})",
       with([](Probe& p) {
         // "x" and the element's "y" are skipped, and the element's count takes its default of 0.
         p.text = "t";
         p.u = 1;
         p.i = -3;
         p.items = {{"n", 0}};
       })},
      {"huge number in a u64 field", R"({"text":"a","u":1e400})", std::nullopt},
      {"huge integer in a u64 field", R"({"text":"a","u":)" + digits400 + "}", std::nullopt},
      {"huge negative in an i64 field", R"({"text":"a","i":-1e400})", std::nullopt},
      {"huge number in a text field", R"({"text":1e400})", std::nullopt},
      {"lone surrogate in a text field", R"({"text":"a\ud800"})", std::nullopt},
      {"lone surrogate in an element's text", R"({"text":"a","items":[{"name":"\udc00"}]})",
       std::nullopt},
      {"a field's name with a lone surrogate is no field", R"({"text\ud800":"a"})", std::nullopt},
      {"still malformed around it", R"({"text":"a","x":1e400,})", std::nullopt},
      {"number run on after the exponent", R"({"text":"a","x":1e400e5})", std::nullopt},
      {"leading zero", R"({"text":"a","x":01e400})", std::nullopt},
      {"invalid UTF-8 beside it", "{\"text\":\"a\",\"x\":1e400,\"y\":\"\xFF\"}", std::nullopt},
  };
  run(cases);

  // A list read twice keeps the elements of the second reading only.
  EXPECT_EQ(json::read_list(R"([{"name":"a"},{"name":"b","x":1e400},{"name":"c"}])", probe::item),
            (std::vector<Item>{{"a", 0}, {"b", 0}, {"c", 0}}));
  // A lone surrogate inside an element's required name refuses the whole list, not just that
  // element.
  EXPECT_EQ(json::read_list(R"([{"name":"a"},{"name":"\ud800"}])", probe::item), std::nullopt);
}

TEST(JsonReader, ListsOfRecords) {
  // Each element applies its own defaults, so {"name":"y"} reads with count 0. Any bad element,
  // whether missing a field, repeating a key, not an object, null or nested, refuses the whole
  // Probe. A list field must be an array, and a scalar field must not be an array or object.
  const ReadCase cases[] = {
      {"empty list", R"({"text":"a","items":[]})", text_only("a")},
      {"elements in order with their own defaults",
       R"({"text":"a","items":[{"name":"x","count":2},{"name":"y","z":[1]}]})", with([](Probe& p) {
         p.items = {{"x", 2}, {"y", 0}};
       })},
      {"element missing a required field", R"({"text":"a","items":[{"name":"x"},{"count":1}]})",
       std::nullopt},
      {"element with a key twice", R"({"text":"a","items":[{"name":"x","name":"y"}]})",
       std::nullopt},
      {"element that is not an object", R"({"text":"a","items":[{"name":"x"},3]})", std::nullopt},
      {"null element", R"({"text":"a","items":[null]})", std::nullopt},
      {"nested list as element", R"({"text":"a","items":[[]]})", std::nullopt},
      {"list given as object", R"({"text":"a","items":{"name":"x"}})", std::nullopt},
      {"scalar field given as list", R"({"text":"a","u":[1]})", std::nullopt},
      {"scalar field given as object", R"({"text":"a","u":{}})", std::nullopt},
  };
  run(cases);
}

// `n` arrays or objects nested inside one another, around a number.
std::string nested(std::size_t n, bool objects) {
  // Recurses n times. For example, nested(2, false) is "[[0]]" and nested(1, true) is {"k":0}.
  if (n == 0) return "0";
  return objects ? "{\"k\":" + nested(n - 1, objects) + "}" : "[" + nested(n - 1, objects) + "]";
}

// The value of an unknown key, so the outermost object makes one level more.
std::string nested_in_skipped(std::size_t levels, bool objects) {
  // levels must be at least 1, since levels - 1 is taken on a size_t. With levels 3 and arrays the
  // body is {"text":"a","x":[[0]]}: the outer object plus two arrays makes three levels.
  return R"({"text":"a","x":)" + nested(levels - 1, objects) + "}";
}

// max_depth counts the outer object and the levels of skipped values alike. Exactly max_depth
// levels reads, and one more is refused, for arrays and objects both.
TEST(JsonReader, NestingLimitCountsSkippedValues) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_EQ(json::read(nested_in_skipped(json::max_depth, objects), probe::probe),
              text_only("a"));
    EXPECT_EQ(json::read(nested_in_skipped(json::max_depth + 1, objects), probe::probe),
              std::nullopt);
  }
}

// A million unclosed brackets is both far deeper than max_depth and truncated. Both entry points
// must return nullopt for it rather than crash.
TEST(JsonReader, VeryDeepBodyIsRefusedWithoutCrashing) {
  const std::string deep = std::string(1'000'000, '[');
  EXPECT_EQ(json::read(deep, probe::probe), std::nullopt);
  EXPECT_EQ(json::read_list(deep, probe::item), std::nullopt);
}

TEST(JsonReader, TopLevelList) {
  // Whitespace around the array is allowed and an empty array gives an empty vector. An object
  // instead of an array, any bad element, or a second value after the list gives nullopt.
  EXPECT_EQ(json::read_list(" [ ] \n", probe::item), std::vector<Item>{});
  EXPECT_EQ(json::read_list(R"([{"name":"a"},{"name":"b","count":1}])", probe::item),
            (std::vector<Item>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(json::read_list(R"({"name":"a"})", probe::item), std::nullopt);
  EXPECT_EQ(json::read_list(R"([{"name":"a"},{}])", probe::item), std::nullopt);
  EXPECT_EQ(json::read_list(R"([{"name":"a"}] [])", probe::item), std::nullopt);
}

TEST(JsonWriter, WritesTableOrderAndReadsBack) {
  // Integer extremes at both ends and a text needing escapes check that write emits table order
  // regardless of values and that read(write(x)) gives x back.
  const Probe full{"t\"\n", 3, INT64_MIN, false, false, {{"n", UINT64_MAX}, {"m", 0}}};
  const std::string text = json::write(full, probe::probe);
  EXPECT_EQ(text, R"({"text":"t\"\n","u":3,"i":-9223372036854775808,"flag":false,"on":false,)"
                  R"("items":[{"name":"n","count":18446744073709551615},{"name":"m","count":0}]})");
  EXPECT_EQ(json::read(text, probe::probe), full);

  // Empty optionals are written as null, which reads back as absent.
  const Probe sparse = text_only("");
  // Every key is always written: defaulted fields with their current values (-7, true, []) and
  // empty optionals as null.
  EXPECT_EQ(json::write(sparse, probe::probe),
            R"({"text":"","u":null,"i":-7,"flag":null,"on":true,"items":[]})");
  EXPECT_EQ(json::read(json::write(sparse, probe::probe), probe::probe), sparse);

  // write_list uses the same element table, and an empty vector becomes "[]".
  EXPECT_EQ(json::write_list(std::vector<Item>{{"a", 1}}, probe::item),
            R"([{"name":"a","count":1}])");
  EXPECT_EQ(json::write_list(std::vector<Item>{}, probe::item), "[]");
}

TEST(JsonQuote, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7F", "\"/ \x7F\""},  // slash and DEL stay as they are
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quote(c.in), c.out);
  }
}

}  // namespace
