// Reading features that records of the control service rely on: enumeration words given as
// one-member objects, positional records with defaulted members left off, internally tagged
// unions built from held members, and the path and kind of a decode error.

#include "json/codec.hpp"
#include "json/path.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::json {
namespace {

// Each word names the enumerator in the same position: "red" is Red, "green" Green, "blue" Blue.
// Matching is case-sensitive, so "Green" is refused.
enum class Color : std::uint8_t { Red, Green, Blue };
ZORVANE_ENUM(Color, "red", "green", "blue")

struct Item {
  std::string id;
  std::optional<std::string> parent;
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> must;
  Color color = Color::Blue;
  std::vector<std::string> tags;
  bool operator==(const Item&) const = default;
  // Read as an array, members come in declaration order: id, parent, name, note, must, color,
  // tags, which is seven elements. Defaulted members may be left off only at the end. For example,
  // `["i",null,"n",null,null]` stops after `must`, so color keeps its Blue default and tags stays
  // empty.
  ZORVANE_RECORD(Item, ZORVANE_FIELD(id), ZORVANE_FIELD(parent).defaulted(), ZORVANE_FIELD(name),
                 ZORVANE_FIELD(note).write_null().defaulted(), ZORVANE_FIELD(must).write_null(),
                 ZORVANE_FIELD(color).defaulted(), ZORVANE_FIELD(tags).defaulted())
};

// `limit` is a u32, so -1 and 4294967296 (one past its largest value) are both refused as out of
// range.
struct Stop {
  std::string id;
  std::uint32_t limit = 0;
  bool operator==(const Stop&) const = default;
  ZORVANE_RECORD(Stop, ZORVANE_FIELD(id), ZORVANE_FIELD(limit))
};
// A unit alternative carries no data, so a reader ignores any other members that sit beside its
// tag.
struct Refresh {
  bool operator==(const Refresh&) const = default;
  ZORVANE_UNIT()
};
// Member "action" picks the alternative by position in the name list: "refresh" is Refresh and
// "stop" is Stop. Because the members are held, the tag may come before, after or between the
// variant's own members.
struct Command : std::variant<Refresh, Stop> {
  using variant::variant;
  ZORVANE_NAMED_UNION(Command, ::zorvane::json::internal("action").held_members(), "refresh", "stop")
};
// Puts the union inside a record, which checks how errors from a variant are placed once nested.
struct Envelope {
  std::string id;
  Command command;
  bool operator==(const Envelope&) const = default;
  ZORVANE_RECORD(Envelope, ZORVANE_FIELD(id), ZORVANE_FIELD(command))
};

// Runs the decode, which must throw DecodeError, and returns the error's message so tests can
// compare the exact text.
template <class T>
std::string error_of(std::string_view text) {
  return zorvane::test::expect_error<DecodeError>([&] { decode<T>(text); });
}

// An enumeration word may be written as an object with one member whose value is null. Blanks
// around the braces and the colon are allowed.
TEST(EnumWords, OneMemberObjectWithNullNamesTheWord) {
  EXPECT_EQ(decode<Color>(R"({"green":null})"), Color::Green);
  EXPECT_EQ(decode<Color>(R"( { "red" : null } )"), Color::Red);
  EXPECT_EQ(error_of<Color>(R"({"Green":null})"),
            "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 8");
  EXPECT_EQ(error_of<Color>(R"({"green":1})"), "invalid type: integer `1`, expected unit variant at line 1 column 10");
  // A second member is a syntax error, because the reader wants the object closed right after the
  // first member.
  EXPECT_EQ(error_of<Color>(R"({"green":null,"red":null})"), "expected `}` at line 1 column 19");
  // Neither an empty object nor a bare null names a word, and both are reported as a missing
  // value.
  EXPECT_EQ(error_of<Color>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(error_of<Color>("null"), "expected value at line 1 column 1");
}

TEST(PositionalRecords, DefaultedMembersMayBeLeftOffTheEnd) {
  // Two equal cases: one stops after `must` so the defaults fill the rest, and one gives all seven
  // members, with color as a plain word.
  EXPECT_EQ(decode<Item>(R"(["i",null,"n",null,null])"), (Item{"i", std::nullopt, "n", std::nullopt, std::nullopt}));
  EXPECT_EQ(decode<Item>(R"(["i","p","n","x","m","red",["t"]])"), (Item{"i", "p", "n", "x", "m", Color::Red, {"t"}}));
  // `must` is optional but not defaulted: it has to be given, null or not.
  EXPECT_EQ(error_of<Item>(R"(["i",null,"n"])"),
            "invalid length 4, expected struct Item with 7 elements at line 1 column 14");
  // Stopping before `must` fails whatever is left off, because `must` is the first member that is
  // not defaulted.
  EXPECT_EQ(error_of<Item>(R"(["i"])"), "invalid length 2, expected struct Item with 7 elements at line 1 column 5");
  // An eighth element goes past the record and is reported as trailing characters, not as a length
  // error.
  EXPECT_EQ(error_of<Item>(R"(["i",null,"n",null,null,"red",[],1])"), "trailing characters at line 1 column 34");
}

TEST(HeldUnion, ReadsTheTagAnywhereAndIgnoresOtherMembers) {
  // Tag last, members out of order, and an unknown nested member "x" skipped: the tag still
  // selects Stop, and id and limit fill it.
  EXPECT_EQ(decode<Command>(R"({"limit":3,"x":{"y":[1,2]},"id":"a","action":"stop"})"), Command(Stop{"a", 3}));
  // Refresh has no members, so "id":5 is ignored even though its value is not a string.
  EXPECT_EQ(decode<Command>(R"({"action":"refresh","id":5})"), Command(Refresh{}));
  // Inside Envelope, the command's tag is still found in the middle of its object.
  EXPECT_EQ(decode<Envelope>(R"({"command":{"id":"a","action":"stop","limit":1},"id":"e"})"),
            (Envelope{"e", Command(Stop{"a", 1})}));
}

TEST(HeldUnion, ErrorsOfTheObjectHavePositionsErrorsOfTheVariantDoNot) {
  const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"id":"a"})", "missing field `action` at line 1 column 10"},
      {R"({"action":"stop","action":"stop"})", "duplicate field `action` at line 1 column 25"},
      {R"({"action":"halt","x":tru})", "unknown variant `halt`, expected `refresh` or `stop` at line 1 column 16"},
      {R"({"action":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {R"("stop")", "invalid type: string \"stop\", expected internally tagged enum Command at line 1 column 6"},
      {R"({"action":"stop","x":tru})", "expected ident at line 1 column 25"},
      {R"({"action":"stop","limit":1})", "missing field `id`"},
      {R"({"action":"stop","id":"a","id":"b","limit":1})", "duplicate field `id`"},
      {R"({"action":"stop","id":"a","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"stop","id":"a","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"stop","id":1,"limit":1})", "invalid type: integer `1`, expected a string"},
  };
  // Only the first six messages carry a position; those come from reading the object itself. A bad
  // tag is reported at the tag (column 16) before the malformed `tru` that follows is reached,
  // while with "stop" the same `tru` becomes a syntax error. The last five, raised while building
  // Stop from the held members, have no line or column.
  for (const auto& c : cases) EXPECT_EQ(error_of<Command>(c.input), c.message) << c.input;
  // Nested, the enclosing reader places a variant's error after the union's object.
  EXPECT_EQ(error_of<Envelope>(R"({"id":"e","command":{"action":"stop","id":"a"}})"),
            "missing field `limit` at line 1 column 46");
}

// offset() is a byte offset into the input. In `{"action":"halt"}` the bytes 10 to 15 hold
// `"halt"`, so 16 is just past its closing quote.
TEST(DecodeErrors, OffsetAndKind) {
  try {
    decode<Command>(R"({"action":"halt"})");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.offset(), 16u);
    EXPECT_FALSE(e.syntax());
  }
  try {
    // Text after a complete value is a syntax error, unlike an unknown tag or a missing member.
    decode<Command>(R"({"action":"refresh"} x)");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_TRUE(e.syntax());
  }
  try {
    decode<Command>(R"({"action":"stop"})");
    FAIL();
  } catch (const DecodeError& e) {
    // An error from building the variant has no place in the text, so its offset is npos.
    EXPECT_EQ(e.offset(), DecodeError::npos);
    EXPECT_FALSE(e.syntax());
  }
}

// path_at returns the member and index path of the value that contains the offset. Names are
// joined by "." and array positions are written as "[n]". An offset outside every value gives the
// empty root path.
TEST(ErrorPath, NamesTheValueHoldingTheOffset) {
  const struct {
    const char* text;
    std::size_t offset;
    const char* path;
  } cases[] = {
      {R"({"action":"halt"})", 16, "action"},
      {R"({"action":"halt"})", 17, ""},
      {R"({"a":1,"b":2})", 8, ""},  // between a name and its ':'
      {R"({"a":{"b":[1,{"c":x}]}})", 19, "a.b[1].c"},
      {R"([{"id":1},{"id":2}])", 16, "[1].id"},
      {R"({"a\"b":{"c":1}})", 14, "a\"b.c"},
      {R"({"a":"x,y","b":[])", 16, "b[0]"},
      {R"({"a":"x,y","b":[])", 17, "b"},
  };
  // The failure output includes the text and the offset, so a broken case can be picked out of the
  // table.
  for (const auto& c : cases) EXPECT_EQ(path_at(c.text, c.offset), c.path) << c.text << " @" << c.offset;
}

}  // namespace
}  // namespace zorvane::json
