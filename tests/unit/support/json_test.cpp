/*
 * Exercises strict JSON decoding and writing through two small records, one nested in the other.
 * Each record has a read_fields overload that binds keys to members, and decode either fills the
 * whole record or returns an error with the record, the path of the field and a reason. The
 * remaining tests feed raw text to parse_strict for duplicate keys and depth, and check that
 * Writer, dump and quote give exact text or fail as a value.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include "support/json_object.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel::support::json {
namespace {

struct Inner {
  std::string id;
  std::optional<std::string> label;
};
void read_fields(Reader& r, Inner& v) {
  r.required("id", v.id);
  r.optional("label", v.label);
}

// The integer members differ in width and sign so that the range checks can be tested at the
// limits of each type.
struct Outer {
  std::string name;
  std::uint32_t count = 0;
  std::int32_t delta = 0;
  std::uint64_t big = 0;
  bool flag = false;
  std::optional<std::string> note;
  Inner inner;
  std::vector<Inner> items;
};
// The inner and items members rely on the Inner overload above, which is how an error path such as
// items[1].id arises.
void read_fields(Reader& r, Outer& v) {
  r.required("name", v.name);
  r.required("count", v.count);
  r.required("delta", v.delta);
  r.required("big", v.big);
  r.required("flag", v.flag);
  r.optional("note", v.note);
  r.required("inner", v.inner);
  r.required("items", v.items);
}

// A valid Outer body with some fields' raw JSON replaced; an empty replacement drops the field.
std::string body(const test::Fields& overrides = {}) {
  // The optional note is absent from this base. The case that needs it passes it as an override,
  // so overrides can add a field as well as replace one.
  return test::json_object({{"name", "\"n\""}, {"count", "1"}, {"delta", "-1"}, {"big", "2"}, {"flag", "true"},
                            {"inner", R"({"id":"i"})"}, {"items", "[]"}},
                           overrides);
}

TEST(StrictJson, ReadsAWholeRecordAndSkipsUnknownKeys) {
  // The numbers sit at the edge of their types: 2^32-1, -2^31 and 2^64-1. Unknown keys appear both
  // at the top and inside inner, and label is null once to show that an optional field reads null
  // as absent.
  auto ok = decode<Outer>(
      R"({"name":"n","count":4294967295,"delta":-2147483648,"big":18446744073709551615,"flag":false,)"
      R"("inner":{"id":"i","label":null,"extra":{"x":1}},"items":[{"id":"a"},{"id":"b","label":"B"}],"zzz":null})",
      "Outer");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->count, 4294967295u);
  EXPECT_EQ(ok->delta, INT32_MIN);
  EXPECT_EQ(ok->big, UINT64_MAX);
  EXPECT_FALSE(ok->note.has_value());
  EXPECT_FALSE(ok->inner.label.has_value());
  ASSERT_EQ(ok->items.size(), 2u);
  EXPECT_EQ(ok->items[1].label, "B");
}

// The field is a path from the record's root, with dots between members and zero-based indexes for
// array items.
struct FailureCase {
  const char* name;
  std::string body;
  std::string field;
  std::string reason;
};

TEST(StrictJson, EveryDefectFailsTheWholeRecord) {
  // Each body has a single defect, so the expected path and reason are unambiguous. An empty
  // override drops the key and gives "missing", while a literal null gives "null". A whole number
  // written as 1.0 is still refused for an integer, and 4294967296 is one past the 32-bit maximum.
  const std::vector<FailureCase> cases = {
      {"missing required", body({{"name", ""}}), "name", "missing"},
      {"null required", body({{"name", "null"}}), "name", "null"},
      {"negative unsigned", body({{"count", "-5"}}), "count", "wrong type"},
      {"fraction", body({{"count", "1.5"}}), "count", "wrong type"},
      {"whole float", body({{"count", "1.0"}}), "count", "wrong type"},
      {"u32 overflow", body({{"count", "4294967296"}}), "count", "wrong type"},
      {"i32 underflow", body({{"delta", "-2147483649"}}), "delta", "wrong type"},
      {"u64 overflow", body({{"big", "18446744073709551616"}}), "big", "wrong type"},
      {"string for bool", body({{"flag", "\"true\""}}), "flag", "wrong type"},
      {"number for bool", body({{"flag", "0"}}), "flag", "wrong type"},
      {"nested missing", body({{"inner", "{}"}}), "inner.id", "missing"},
      {"wrong nested type", body({{"inner", "[]"}}), "inner", "wrong type"},
      {"null array item", body({{"items", "[null]"}}), "items[0]", "null"},
      {"bad array item", body({{"items", R"([{"id":"a"},{"id":3}])"}}), "items[1].id", "wrong type"},
      {"wrong optional type", body({{"note", "5"}}), "note", "wrong type"},
  };
  for (const auto& c : cases) {
    auto v = decode<Outer>(c.body, "Outer");
    ASSERT_FALSE(v.has_value()) << c.name << ": " << c.body;
    EXPECT_EQ(v.error().field, c.field) << c.name << ": " << c.body;
    EXPECT_EQ(v.error().reason, c.reason) << c.name;
  }
}

TEST(StrictJson, DuplicateKeysFailAtAnyDepth) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})").has_value());
  // Equal values do not excuse the repetition: the key itself is what must be unique within an
  // object.
  EXPECT_FALSE(parse_strict(R"({"a":{"b":1,"b":1}})").has_value());
  EXPECT_FALSE(parse_strict(R"([{"x":1},{"y":1,"y":2}])").has_value());
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"x":1},{"x":2}])").has_value());
}

// Copying and writing a value recurse per level: a small document nested thousands deep
// would overflow the stack of whoever copies it, so it fails to parse instead.
TEST(StrictJson, NestingDeeperThanTheLimitFailsBeforeAnythingRecursesOverIt) {
  // The outer object counts as the first level, so the loops add depth - 1 more. Depth 3 with '['
  // gives {"a":[[1]]}.
  auto nested = [](int depth, char open, char close) {
    std::string text = R"({"a":)";
    // An object needs a key before its nested value, whereas an array can open directly.
    for (int i = 1; i < depth; ++i) text += open == '{' ? std::string(R"({"a":)") : std::string(1, open);
    text += "1";
    for (int i = 1; i < depth; ++i) text += close;
    return text + "}";
  };
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    const auto at_limit = parse_strict(nested(kMaxDepth, open, close));
    ASSERT_TRUE(at_limit.has_value()) << open;
    // A document at the limit must also be writable, since dump has to walk the same levels.
    EXPECT_TRUE(dump(*at_limit).has_value());
    const auto deeper = parse_strict(nested(kMaxDepth + 1, open, close), "Deep");
    ASSERT_FALSE(deeper.has_value()) << open;
    EXPECT_EQ(deeper.error(), (DecodeError{"Deep", "", "nested too deeply"}));
  }
  // The brackets balance, so depth is the sole reason for this text to fail.
  const auto huge = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_strict(huge).error().reason, "nested too deeply");
}

TEST(StrictJson, MalformedTextIsADecodeErrorThatDoesNotQuoteTheBody) {
  // The inputs are empty, unclosed, followed by extra text, not valid UTF-8, and not JSON at all.
  // The last one holds the word that must not leak into the error text.
  for (std::string_view text : {"", "{", "{\"a\":1} trailing", "\"\xff\"", "<html>secret-token</html>"}) {
    auto v = decode<Inner>(text, "Inner");
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().text().find("secret"), std::string::npos);
    EXPECT_EQ(v.error().record, "Inner");
  }
  // Well-formed JSON of the wrong shape gets its own reason, distinct from a syntax error.
  EXPECT_EQ(decode<Inner>("[]", "Inner").error().reason, "not an object");
}

TEST(StrictJson, WriterKeepsOrderAndLeavesAbsentOptionalsOut) {
  std::optional<std::string> absent;
  std::optional<std::string> present = "p";
  Writer w;
  // Here zeta comes before alpha, so a writer that sorted its keys would fail. An absent optional
  // must leave no key behind, not a null.
  w.field("zeta", 1).optional("skip", absent).field("alpha", "a").optional("mid", present);
  EXPECT_EQ(dump(w.value()), R"({"zeta":1,"alpha":"a","mid":"p"})");
}

TEST(StrictJson, DumpAndQuoteRefuseInvalidUtf8InsteadOfThrowing) {
  EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // The bytes C3 A9 form one valid character and pass through unescaped, as does the slash. The
  // lone C3 below is a sequence cut short.
  EXPECT_EQ(quote("caf\xc3\xa9/"), "\"caf\xc3\xa9/\"");
  EXPECT_FALSE(quote("bad\xc3").has_value());
  Writer w;
  // The writer accepts the bad bytes, so the failure has to surface as an empty result from dump.
  w.field("token", std::string("\xff\xfe"));
  EXPECT_FALSE(dump(w.value()).has_value());
}

}  // namespace
}  // namespace brisel::support::json
