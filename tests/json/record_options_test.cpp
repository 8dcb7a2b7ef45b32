// Record options, named unions, data-less variants given content, and transparent wrappers.

#include "json/codec.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zorvane::json::record_options {
namespace {

// The options set the type name used in type errors, and turn off reading this record from an
// array.
struct Runtime {
  std::string runtime_id;
  bool operator==(const Runtime&) const = default;
  ZORVANE_RECORD(Runtime, ZORVANE_FIELD(runtime_id))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant Target::Runtime", .positional = false)
};
// Has no options, so it may still be read from an array, as `[5]` in the test shows.
struct Pid {
  std::uint32_t pid = 0;
  bool operator==(const Pid&) const = default;
  ZORVANE_RECORD(Pid, ZORVANE_FIELD(pid))
};
struct Idle {
  bool operator==(const Idle&) const = default;
  ZORVANE_UNIT()
};
// "kind" holds the tag and "target" holds the content. Names go by position: "process" is Pid,
// "runtime" is Runtime, "keep_alive" is Idle.
struct Target : std::variant<Pid, Runtime, Idle> {
  using variant::variant;
  ZORVANE_NAMED_UNION(Target, ::zorvane::json::adjacent("kind", "target"), "process", "runtime", "keep_alive")
};
// Internally tagged, so Runtime's members sit beside "kind" in one object. Idle is written as
// "daemon".
struct Stop : std::variant<Idle, Runtime> {
  using variant::variant;
  ZORVANE_NAMED_UNION(Stop, ::zorvane::json::internal("kind"), "daemon", "runtime")
};
// Alternatives that name themselves; one derives from a record and takes a name of its own.
struct Ping {
  // A self-named union takes the tag for this alternative from this constant.
  static constexpr std::string_view kWireName = "ping";
  bool operator==(const Ping&) const = default;
  ZORVANE_UNIT()
};
// Reads and writes Runtime's record (a `runtime_id` member) but goes by its own tag name.
struct Attach : Runtime {
  static constexpr std::string_view kWireName = "attach_terminal";
};
struct Call : std::variant<Attach, Ping> {
  using variant::variant;
  // The names come from each alternative's kWireName, in alternative order. That is why the
  // unknown-variant message lists `attach_terminal` before `ping`.
  ZORVANE_SELF_NAMED_UNION(Call, ::zorvane::json::adjacent("method", "params"))
};
struct Snapshot {
  // ordered_json keeps member order, so `{"z":1,"a":[true]}` is written back in that order and not
  // sorted.
  nlohmann::ordered_json value;
  bool operator==(const Snapshot&) const = default;
  ZORVANE_TRANSPARENT(Snapshot, value)
};
// A transparent wrapper is written as its member alone, here a bare string, and wrong input is
// reported as if for that member.
struct Id {
  std::string text;
  bool operator==(const Id&) const = default;
  ZORVANE_TRANSPARENT(Id, text)
};
struct Holder {
  Id id;
  // Optional, so a null snapshot reads as nullopt and does not reach the wrapper.
  std::optional<Snapshot> snapshot;
  bool operator==(const Holder&) const = default;
  ZORVANE_RECORD(Holder, ZORVANE_FIELD(id), ZORVANE_FIELD(snapshot))
};

// Returns "decoded" when nothing is thrown, so a test that expects an error fails with a readable
// mismatch.
template <class T>
std::string failure(const std::string& text) {
  try {
    decode<T>(text);
    return "decoded";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// Both a string and an array are refused for Runtime's content, and the message uses the expecting
// text from its options.
TEST(RecordOptions, ExpectingTextAndNoPositionalForm) {
  EXPECT_EQ(failure<Target>(R"({"kind":"runtime","target":"r"})"),
            "invalid type: string \"r\", expected struct variant Target::Runtime at line 1 column 30");
  EXPECT_EQ(failure<Target>(R"({"kind":"runtime","target":["r"]})"),
            "invalid type: sequence, expected struct variant Target::Runtime at line 1 column 27");
  // Without options a record still reads from an array.
  EXPECT_EQ(decode<Target>(R"({"kind":"process","target":[5]})"), Target{Pid{5}});
}

// A named union gives its kind and name in type errors. sample::Body, declared without a name,
// only says it expected a map.
TEST(NamedUnions, TypeErrorsNameTheUnion) {
  EXPECT_EQ(failure<Target>("1"),
            "invalid type: integer `1`, expected adjacently tagged enum Target at line 1 column 1");
  EXPECT_EQ(failure<Stop>("null"), "invalid type: null, expected internally tagged enum Stop at line 1 column 4");
  EXPECT_EQ(failure<sample::Body>("1"), "invalid type: integer `1`, expected a map at line 1 column 1");
  EXPECT_EQ(variant_name(Target{Runtime{"x"}}), "runtime");
  // variant_name gives the wire name of the held alternative, here "daemon" for Idle.
  EXPECT_EQ(variant_name(Stop{Idle{}}), "daemon");
}

// Idle is written with no "target" member. When read, a missing or null content is accepted and
// any other value is refused, wherever "target" sits.
TEST(NamedUnions, AdjacentVariantWithoutDataTakesOnlyMissingOrNullContent) {
  EXPECT_EQ(to_compact(Target{Idle{}}), R"({"kind":"keep_alive"})");
  EXPECT_EQ(decode<Target>(R"({"kind":"keep_alive"})"), Target{Idle{}});
  EXPECT_EQ(decode<Target>(R"({"target":null,"kind":"keep_alive"})"), Target{Idle{}});
  EXPECT_EQ(failure<Target>(R"({"kind":"keep_alive","target":{}})"),
            "invalid type: map, expected unit variant Target::KeepAlive at line 1 column 30");
  EXPECT_EQ(failure<Target>(R"({"target":false,"kind":"keep_alive"})"),
            "invalid type: boolean `false`, expected unit variant Target::KeepAlive at line 1 column 15");
  // The flattened sample::Body reports its unit variant as plain Status, with no union name.
  EXPECT_EQ(failure<sample::Envelope>(R"({"request_id":"r","method":"status","params":"x"})"),
            "invalid type: string \"x\", expected unit variant Status at line 1 column 48");
  // Internally tagged, other members beside the tag are ignored.
  EXPECT_EQ(decode<Stop>(R"({"kind":"daemon","runtime_id":"x"})"), Stop{Idle{}});
}

// Attach is written under its own name with Runtime's members as params. A name close to
// "attach_terminal" is refused, and so is content given to the unit Ping.
TEST(NamedUnions, AlternativesMayNameThemselves) {
  EXPECT_EQ(to_compact(Call{Attach{{"r"}}}), R"({"method":"attach_terminal","params":{"runtime_id":"r"}})");
  EXPECT_EQ(decode<Call>(R"({"method":"ping"})"), Call{Ping{}});
  EXPECT_EQ(variant_name(Call{Ping{}}), "ping");
  EXPECT_EQ(failure<Call>(R"({"method":"attach"})"),
            "unknown variant `attach`, expected `attach_terminal` or `ping` at line 1 column 18");
  EXPECT_EQ(failure<Call>(R"({"method":"ping","params":0})"),
            "invalid type: integer `0`, expected unit variant Call::Ping at line 1 column 27");
}

// Snapshot round-trips with its member order kept. Id appears as a plain string, and its type
// error is the string's own.
TEST(TransparentWrappers, WrittenAndReadAsTheirMember) {
  const Holder h{Id{"a"}, Snapshot{nlohmann::ordered_json::parse(R"({"z":1,"a":[true]})")}};
  EXPECT_EQ(to_compact(h), R"({"id":"a","snapshot":{"z":1,"a":[true]}})");
  EXPECT_EQ(decode<Holder>(to_compact(h)), h);
  EXPECT_EQ(decode<Holder>(R"({"id":"a","snapshot":null})").snapshot, std::nullopt);
  EXPECT_EQ(failure<Holder>(R"({"id":1})"), "invalid type: integer `1`, expected a string at line 1 column 7");
}

}  // namespace
}  // namespace zorvane::json::record_options
