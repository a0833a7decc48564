// The strict reader against the reply's decode rules: what it accepts, what
// each field then holds, and what it rejects with which error.
#include "json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

/// A body whose specials list holds `items`, a comma-separated list.
std::string withItems(const std::string& items) {
  // Wraps `items` in the two enclosing objects. The array's '[' sits at offset 21, so the first
  // element starts at offset 22, which is where the item errors below point.
  return R"({"specials":{"items":[)" + items + "]}}";
}

/// `levels` arrays nested inside one another.
std::string nestedArrays(int levels) {
  // Each bracket pair is one level: nestedArrays(3) is "[[[]]]".
  return std::string(levels, '[') + std::string(levels, ']');
}

/// `levels` objects nested inside one another under the key "a".
std::string nestedObjects(int levels) {
  // nestedObjects(2) gives {"a":{"a":0}}: one key per level and a 0 at the bottom, so each level
  // is a complete object.
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"a\":";
  return out + "0" + std::string(levels, '}');
}

// The value-initialized item. An element that sets no field, whether null, {} or holding only
// unknown keys, is expected to equal it.
const FeaturedItem zeroItem{};

// Compares the five fields the reader fills, one by one, so that expectations need no equality
// operator on FeaturedItem.
bool sameItem(const FeaturedItem& a, const FeaturedItem& b) {
  return a.ID == b.ID && a.Name == b.Name && a.DiscountPct == b.DiscountPct &&
         a.FinalPrice == b.FinalPrice && a.OriginalPrice == b.OriginalPrice;
}

// Renders items for failure messages only. Each field is followed by a space, the name is quoted,
// and each item ends in "| ". For example {7,"Game",100,0,1999} gives 7 "Game" 100 0 1999 |.
std::string show(const std::vector<FeaturedItem>& items) {
  std::string out;
  for (const FeaturedItem& i : items) {
    for (const std::string& part :
         {std::to_string(i.ID), "\"" + i.Name + "\"",
          std::to_string(i.DiscountPct), std::to_string(i.FinalPrice),
          std::to_string(i.OriginalPrice)}) {
      out += part;
      out += ' ';
    }
    out += "| ";
  }
  return out;
}

// One expectation covers both length and content, so a failure prints both lists whole instead of
// one mismatch per element.
void expectItems(const std::vector<FeaturedItem>& got,
                 const std::vector<FeaturedItem>& want) {
  bool same = got.size() == want.size();
  // The sizes are compared first, so want[i] is in range. The loop stops at the first differing
  // element.
  for (size_t i = 0; same && i < got.size(); ++i) {
    same = sameItem(got[i], want[i]);
  }
  EXPECT_TRUE(same) << "got " << show(got) << "\nwant " << show(want);
}

// One accepted body: its label, the text to decode, and the exact Specials.Items it must yield in
// order.
struct Accepted {
  const char* what;
  std::string body;
  std::vector<FeaturedItem> want;
};

TEST(JSONReader, AcceptsAndFillsFields) {
  // Discount 100 with final price 0, the shape of a free item, so the field order and the values
  // at both ends are checked.
  const FeaturedItem full{7, "Game", 100, 0, 1999};
  // Keys match exactly, else under simple case folding: U+017F folds to s, but U+0130 and U+0131
  // never match i. Repeated keys take the later value, and null leaves the earlier one. Nesting
  // counts every open array or object. Under "x" the top object adds 1, so maxJSONNesting - 1
  // reaches 10000. Inside an item, the top object, specials, items and the item add 4, hence
  // maxJSONNesting - 4.
  const Accepted cases[] = {
      // Empty and null shapes.
      {"empty object", "{}", {}},
      {"bare null", "null", {}},
      {"white space around", " \t\r\n{} \t\r\n", {}},
      {"null specials", R"({"specials":null})", {}},
      {"specials without items", R"({"specials":{}})", {}},
      {"null items", R"({"specials":{"items":null}})", {}},
      {"empty items", R"({"specials":{"items":[ ]}})", {}},
      {"null element is a zero item", withItems("null"), {zeroItem}},
      {"empty element", withItems("{}"), {zeroItem}},
      // Fields.
      {"all fields",
       withItems(R"({"id":7,"name":"Game","discount_percent":100,)"
                 R"("final_price":0,"original_price":1999})"),
       {full}},
      {"null fields stay zero",
       withItems(R"({"id":null,"name":null,"discount_percent":null,)"
                 R"("final_price":null,"original_price":null})"),
       {zeroItem}},
      {"null keeps the earlier value",
       withItems(R"({"id":5,"id":null})"),
       {FeaturedItem{5, "", 0, 0, 0}}},
      {"later value wins",
       withItems(R"({"id":5,"id":6})"),
       {FeaturedItem{6, "", 0, 0, 0}}},
      {"second items list replaces the first",
       R"({"specials":{"items":[{"id":1}],"items":[{"id":2}]}})",
       {FeaturedItem{2, "", 0, 0, 0}}},
      {"null items empties the list",
       R"({"specials":{"items":[{"id":1}],"items":null}})",
       {}},
      {"order and repeats kept",
       withItems(R"({"id":2},{"id":1},{"id":2})"),
       {FeaturedItem{2, "", 0, 0, 0}, FeaturedItem{1, "", 0, 0, 0},
        FeaturedItem{2, "", 0, 0, 0}}},
      {"64-bit limits and minus zero",
       withItems(R"({"id":-9223372036854775808,"final_price":-0,)"
                 R"("original_price":9223372036854775807})"),
       {FeaturedItem{INT64_MIN, "", 0, 0, INT64_MAX}}},
      {"19-digit values",
       withItems(
           R"({"id":1000000000000000000,"final_price":-999999999999999999})"),
       {FeaturedItem{1000000000000000000, "", 0, -999999999999999999, 0}}},
      // Keys: exact bytes, then simple case folding.
      {"keys in capitals",
       R"({"SPECIALS":{"Items":[{"ID":1,"NAME":"n","Discount_Percent":2,)"
       R"("FINAL_price":3,"original_PRICE":4}]}})",
       {FeaturedItem{1, "n", 2, 3, 4}}},
      {"long s folds to s",
       "{\"\xC5\xBFpecial\xC5\xBF\":{\"item\xC5\xBF\":[{\"id\":1}]}}",
       {FeaturedItem{1, "", 0, 0, 0}}},
      {"escaped key",
       R"({"\u0073pecials":{"items":[{"\u0069D":3}]}})",
       {FeaturedItem{3, "", 0, 0, 0}}},
      {"escaped long s",
       R"({"\u017Fpecials":{"items":[{"id":4}]}})",
       {FeaturedItem{4, "", 0, 0, 0}}},
      {"dotted capital I is no i",
       withItems("{\"\xC4\xB0"
                 "d\":1,\"\xC4\xB1"
                 "d\":2}"),
       {zeroItem}},
      {"prefix and longer keys select nothing",
       withItems(R"({"i":1,"idd":2,"id ":3,"names":"x"})"),
       {zeroItem}},
      // Unknown keys, whatever they hold.
      {"unknown keys at every level",
       R"({"x":[1,{"a":[true,false,null,"s",-1.5e+3,0.0,1E-2]}],)"
       R"("specials":{"id":"cat","name":"Specials","y":{"z":[]},)"
       R"("items":[{"q":{"id":7},"id":1,"type":[{}],"name":"a"}]},"z":{}})",
       {FeaturedItem{1, "a", 0, 0, 0}}},
      {"unknown keys' strings need not be UTF-8",
       "{\"\xFF\":\"\xC0\xAF\xED\xA0\x80\",\"specials\":null}",
       {}},
      {"raw DEL and escaped control characters",
       withItems(R"({"name":"a)"
                 "\x7F"
                 R"(\u0001\u0000b"})"),
       {FeaturedItem{0, std::string("a\x7F\x01\0b", 5), 0, 0, 0}}},
      // Names: escapes and repairs.
      {"name escapes",
       withItems(R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83c\udfae"})"),
       {FeaturedItem{0, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE",
                     0, 0, 0}}},
      {"raw UTF-8 name kept",
       withItems("{\"name\":\"Caf\xC3\xA9\xC2\xAE \xF0\x9F\x8E\xAE\"}"),
       {FeaturedItem{0, "Caf\xC3\xA9\xC2\xAE \xF0\x9F\x8E\xAE", 0, 0, 0}}},
      {"unpaired surrogate escapes",
       withItems(
           R"({"name":"\ud800|\udc00|\ud800A|\ud800\ud800\udc00|\ud800"})"),
       {FeaturedItem{0,
                     "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
                     "A|"
                     "\xEF\xBF\xBD\xF0\x90\x80\x80|\xEF\xBF\xBD",
                     0, 0, 0}}},
      {"each invalid byte becomes U+FFFD",
       withItems("{\"name\":\"\xFF|\xE2\x82|\xC0\xAF|\xED\xA0\x80|"
                 "\xF4\x90\x80\x80|\x80\"}"),
       {FeaturedItem{0,
                     "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
                     "\xEF\xBF\xBD\xEF\xBF\xBD|"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
                     "\xEF\xBF\xBD",
                     0, 0, 0}}},
      {"truncated sequence before the quote",
       withItems("{\"name\":\"a\xF0\x9F\x8E\"}"),
       {FeaturedItem{0, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0, 0, 0}}},
      // Nesting: 10,000 levels open at once pass, wherever they stand.
      {"10000 levels under an unknown key",
       "{\"x\":" + nestedArrays(maxJSONNesting - 1) + "}",
       {}},
      {"10000 objects under an unknown key",
       "{\"x\":" + nestedObjects(maxJSONNesting - 1) + "}",
       {}},
      {"10000 levels inside an item",
       withItems("{\"x\":" + nestedArrays(maxJSONNesting - 4) + ",\"id\":9}"),
       {FeaturedItem{9, "", 0, 0, 0}}},
  };
  // A fresh FeaturedCategories per case means nothing decoded by one case carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeaturedCategories got;
    Error err = decodeFeaturedCategories(c.body, &got);
    // An Error tests true only when decoding failed. ASSERT ends the whole test at the first case
    // that fails, and the trace names it.
    ASSERT_FALSE(err) << err.message();
    expectItems(got.Specials.Items, c.want);
  }
}

// wantError is matched as a substring, so a case can pin just the wording, or the wording and the
// byte offset.
struct Rejected {
  std::string body;
  const char* wantError;  // a fragment of the error text
};

TEST(JSONReader, RejectsWithOffset) {
  // Inside the top object these arrays make 10001 levels. `{"x":` takes offsets 0 to 4, so the '['
  // that opens level 10001 sits at 5 + 9999 = 10004, the offset the first depth case expects.
  const std::string deep = nestedArrays(maxJSONNesting);
  // Offsets are byte positions of the offending character. In "{} {}" the second '{' is at 3, and
  // in withItems("{},7") the 7 is at 22 + 3 = 25. Integers must be written without a fraction or
  // an exponent, even when their value is whole. A key matched by case folding is still
  // type-checked ("NAME":0). A million '[' fail on depth, never reaching the end of input.
  const Rejected cases[] = {
      // Not one JSON text.
      {"", "unexpected end of input at offset 0"},
      {" \t\r\n", "unexpected end of input at offset 4"},
      {"\xEF\xBB\xBF{}",
       "invalid character byte 0xEF looking for beginning of value at offset "
       "0"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"null x", "after top-level value at offset 5"},
      {"{}\f", "invalid character byte 0x0C after top-level value at offset 2"},
      {"{}\0"s, "byte 0x00 after top-level value at offset 2"},
      // Wrong kinds.
      {"[]", "the reply must be an object, not an array at offset 0"},
      {"\"x\"", "the reply must be an object, not a string"},
      {"0", "the reply must be an object, not a number"},
      {"true", "the reply must be an object, not a boolean"},
      {R"({"specials":[]})",
       "\"specials\" must be an object, not an array at offset 12"},
      {R"({"specials":false})",
       "\"specials\" must be an object, not a boolean"},
      {R"({"specials":{"items":{}}})",
       "\"items\" must be an array, not an object at offset 21"},
      {R"({"specials":{"items":"[]"}})",
       "\"items\" must be an array, not a string"},
      {R"({"specials":{"items":0}})",
       "\"items\" must be an array, not a number"},
      {withItems("[]"), "an item must be an object, not an array at offset 22"},
      {withItems("{},7"),
       "an item must be an object, not a number at offset 25"},
      {withItems("\"x\""), "an item must be an object, not a string"},
      {withItems("true"), "an item must be an object, not a boolean"},
      {withItems(R"({"discount_percent":100.0})"),
       "\"discount_percent\" must be an integer, not 100.0 at offset 42"},
      {withItems(R"({"discount_percent":1e2})"),
       "\"discount_percent\" must be an integer, not 1e2"},
      {withItems(R"({"id":1E+2})"), "\"id\" must be an integer, not 1E+2"},
      {withItems(R"({"id":-0.0})"), "\"id\" must be an integer, not -0.0"},
      {withItems(R"({"original_price":"1999"})"),
       "\"original_price\" must be an integer, not a string"},
      {withItems(R"({"final_price":true})"),
       "\"final_price\" must be an integer, not a boolean"},
      {withItems(R"({"id":[]})"), "\"id\" must be an integer, not an array"},
      {withItems(R"({"id":{}})"), "\"id\" must be an integer, not an object"},
      {withItems(R"({"id":9223372036854775808})"),
       "\"id\" is outside the 64-bit range: 9223372036854775808 at offset 28"},
      {withItems(R"({"id":-9223372036854775809})"), "outside the 64-bit range"},
      {withItems(R"({"id":123456789012345678901234567890})"),
       "outside the 64-bit range"},
      {withItems(R"({"name":1})"), "\"name\" must be a string, not a number"},
      {withItems(R"({"name":false})"),
       "\"name\" must be a string, not a boolean"},
      {withItems(R"({"name":["x"]})"),
       "\"name\" must be a string, not an array"},
      {withItems(R"({"name":{}})"), "\"name\" must be a string, not an object"},
      {withItems(R"({"NAME":0})"), "\"name\" must be a string"},
      // A value that does not fit fails the decode however sound the rest is.
      {withItems(R"({"discount_percent":100,"original_price":1},)"
                 R"({"discount_percent":1e2})"),
       "must be an integer"},
      // Syntax errors, also inside values that no field takes.
      {R"({"x":[1,]})",
       "invalid character ']' looking for beginning of value at offset 8"},
      {R"({"x":{"a" 1}})",
       "invalid character '1' after object key at offset 10"},
      {R"({"x":{"a":1,}})",
       "invalid character '}' looking for beginning of object key string at "
       "offset 12"},
      {R"({"x":[1 2]})",
       "invalid character '2' after array element at offset 8"},
      {R"({"x":1 "y":2})",
       "invalid character '\"' after object key:value pair at offset 7"},
      {R"({,})", "looking for beginning of object key string at offset 1"},
      {R"({'x':1})",
       "invalid character ''' looking for beginning of object key string"},
      {R"({"x":01})",
       "invalid character '1' after object key:value pair at offset 6"},
      {R"({"x":1.})", "invalid character '}' after decimal point at offset 7"},
      {R"({"x":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"x":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"x":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"x":1e})", "invalid character '}' in exponent at offset 7"},
      {R"({"x":1e+})", "in exponent"},
      {R"({"x":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"x":tru})", "invalid character '}' in literal at offset 8"},
      {R"({"x":nul})", "in literal"},
      {R"({"x":True})", "looking for beginning of value"},
      {"{\"x\":\"a\x01\"}",
       "invalid character byte 0x01 in string literal at offset 7"},
      {"{\"x\":\"a\tb\"}", "invalid character byte 0x09 in string literal"},
      {R"({"x":"\q"})",
       "invalid character 'q' in string escape code at offset 7"},
      {R"({"x":"\u12G4"})",
       "invalid character 'G' in \\u hexadecimal character escape at offset "
       "10"},
      {R"({"x":"\u12"})", "in \\u hexadecimal character escape"},
      {R"({"x":"\U0041"})", "in string escape code"},
      {"{\"\x01\":1}", "in string literal at offset 2"},
      {withItems("{\"name\":\"a\nb\"}"), "in string literal"},
      {withItems(R"({"name":"\x"})"), "in string escape code"},
      {withItems(R"({"id":-})"), "in numeric literal"},
      {withItems(R"({"id":01})"), "after object key:value pair"},
      {withItems(R"({"id":1}})"), "invalid character '}' after array element"},
      {R"({"specials":{"items":[{"id":1}]},"x":[1,]})",
       "looking for beginning of value at offset 40"},
      // Unterminated input.
      {R"({"x":"abc)", "unexpected end of input at offset 9"},
      {R"({"x":[)", "unexpected end of input at offset 6"},
      {R"({"x":"\)", "unexpected end of input"},
      {R"({"x":"\u00)", "unexpected end of input"},
      {R"({"x":1)", "unexpected end of input"},
      {R"({"x":-)", "unexpected end of input"},
      {R"({"x":t)", "unexpected end of input"},
      {R"({"x")", "unexpected end of input"},
      {R"({)", "unexpected end of input at offset 1"},
      // One level more than 10,000 fails wherever it stands.
      {"{\"x\":" + deep + "}",
       "more than 10000 nested arrays and objects at offset 10004"},
      {withItems("{\"x\":" + nestedArrays(maxJSONNesting - 3) + "}"),
       "more than 10000 nested arrays and objects"},
      {"{\"x\":" + nestedObjects(maxJSONNesting), "more than 10000 nested"},
      {"{\"x\":" + std::string(1000000, '['), "more than 10000 nested"},
  };
  // Only the first 80 bytes are traced, because some bodies are over 10,000 bytes deep.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    FeaturedCategories got;
    Error err = decodeFeaturedCategories(c.body, &got);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.wantError));
  }
}

// With a keep rule the list holds only the elements it accepts, judged
// once each element is whole; every other decode rule stays as it is.
TEST(JSONReader, KeepsOnlyWhatTheRuleAccepts) {
  // The element shape the cases below expect isFreeNow to keep: discount 100 with a positive
  // original price.
  const std::string free = R"({"id":9,"discount_percent":100,)"
                           R"("original_price":5})";
  // 10,000 elements at discount 50 that the rule must drop. Each carries a trailing comma so that
  // another element can follow.
  std::string many;
  for (int i = 0; i < 10000; ++i) {
    many += R"({"id":)" + std::to_string(i) +
            R"(,"name":"Not free","discount_percent":50,)"
            R"("final_price":1,"original_price":2},)";
  }
  // "judged on the whole element": the second element has discount 100 until a later key sets 50,
  // so it is dropped, while the first is kept whatever its key order. A second "specials" without
  // "items" leaves the earlier list in place.
  const Accepted cases[] = {
      {"one free among many",
       withItems(many +
                 R"({"id":9,"name":"Free","discount_percent":100,)"
                 R"("final_price":0,"original_price":5},)" +
                 many + "null"),
       {FeaturedItem{9, "Free", 100, 0, 5}}},
      {"judged on the whole element",
       withItems(R"({"original_price":5,"discount_percent":100,"id":1},)"
                 R"({"discount_percent":100,"original_price":5,)"
                 R"("discount_percent":50})"),
       {FeaturedItem{1, "", 100, 0, 5}}},
      {"null and empty elements are not free", withItems("null,{}"), {}},
      {"second items list replaces the first",
       R"({"specials":{"items":[)" + free + R"(],"items":[{"id":2}]}})",
       {}},
      {"null items empties the list",
       R"({"specials":{"items":[)" + free + R"(],"items":null}})",
       {}},
      {"second specials merges",
       R"({"specials":{"items":[)" + free + R"(]},"specials":{"x":1}})",
       {FeaturedItem{9, "", 100, 0, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeaturedCategories got;
    // The third argument is the keep rule. Without it, as in the other tests, every element is
    // kept.
    Error err = decodeFeaturedCategories(c.body, &got, isFreeNow);
    ASSERT_FALSE(err) << err.message();
    expectItems(got.Specials.Items, c.want);
  }

  // Dropped elements are still checked, and a fault after a kept one still
  // fails the decode.
  const Rejected bad[] = {
      {withItems(many + R"({"id":1.5})"), "\"id\" must be an integer"},
      {withItems(free + R"(,{"name":"\x"})"), "in string escape code"},
      {R"({"specials":{"items":[)" + free + R"(]},"x":[1,]})",
       "looking for beginning of value"},
  };
  // Here the fault sits at the end of a long body, so the trace shows the last 80 bytes instead of
  // the first.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body.substr(c.body.size() > 80 ? c.body.size() - 80 : 0));
    FeaturedCategories got;
    Error err = decodeFeaturedCategories(c.body, &got, isFreeNow);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.wantError));
  }
}

// Every proper prefix of a reply is incomplete, and every byte that is cut
// away shows: no prefix may pass.
TEST(JSONReader, RejectsEveryTruncation) {
  // Holds every token kind: a negative number, an escaped name with a surrogate pair, literals, an
  // exponent inside an unknown value, and a spaced null element. Cutting it at each byte stops
  // inside each kind.
  const std::string body =
      withItems(R"({"id":-12,"name":"a\u00e9\ud83c\udfae","x":[true,false,)"
                R"(null,{"k":1.5e-3}],"discount_percent":100}, null)");
  FeaturedCategories whole;
  // The whole body must decode first. Otherwise the failing prefixes below would prove nothing.
  ASSERT_FALSE(decodeFeaturedCategories(body, &whole));
  // n runs from 0 to size - 1, so every proper prefix is tried, the empty one included. On failure
  // the stream shows n.
  for (size_t n = 0; n < body.size(); ++n) {
    FeaturedCategories got;
    EXPECT_TRUE(decodeFeaturedCategories(body.substr(0, n), &got)) << n;
  }
}

TEST(JSONReader, DecodesRealReply) {
  const std::string body =
      readFile(TARNWICK_DATA_DIR "/featuredcategories-real.json");
  // The size is pinned so that a changed data file fails here instead of silently shifting the
  // expectations below.
  ASSERT_EQ(body.size(), 51381u);
  FeaturedCategories got;
  Error err = decodeFeaturedCategories(body, &got);
  ASSERT_FALSE(err) << err.message();
  const auto& items = got.Specials.Items;
  // Checks the item count, both ends of the list, and one long name by its byte length.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_TRUE(
      sameItem(items[0], FeaturedItem{4001890, "How to Fish", 38, 495, 799}));
  EXPECT_TRUE(sameItem(
      items[9], FeaturedItem{1067360, "Pax Autocratica", 17, 2489, 2999}));
  EXPECT_EQ(items[1].Name.size(), 134u);
  // No element of this reply combines discount 100 with a positive original price.
  for (const FeaturedItem& item : items) {
    EXPECT_FALSE(item.DiscountPct == 100 && item.OriginalPrice > 0) << item.ID;
  }
}

}  // namespace
