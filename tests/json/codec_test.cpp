/*
 * Exercises the JSON codec on the sample record types: writing records in compact and pretty
 * layouts, reading them back, 128-bit integers, tagged unions, and conversion to and from parsed
 * nlohmann values. Most error tests compare the full message, including its line and column,
 * character for character, so any change in how the reader reports a position shows up here. Round
 * trips through decode of to_compact and to_pretty check that the writer and the reader agree on
 * both layouts.
 */
#include "json/codec.hpp"
#include "sample_records.hpp"
#include "test_support/expect_error.hpp"

#include <gtest/gtest.h>

namespace zorvane::json {
namespace {

using namespace sample;

// Fills every optional member, so the writer tests see all seven keys in declaration order, the
// nested agent record included.
Descriptor full_descriptor() {
  return Descriptor{"0b6b", Kind::Agent, State::Running, "Main", "vim x", "/home/u", Agent{"claude", "s-1"}};
}

TEST(RecordWriter, CompactLeavesOutAbsentOptionalsAndKeepsDeclarationOrder) {
  // With terminal_title and agent absent, the compact text has no key for them at all rather than
  // a null, and the keys follow declaration order, not alphabetical order.
  Descriptor d{"id", Kind::Terminal, State::Starting, "Terminal", std::nullopt, "/tmp", std::nullopt};
  EXPECT_EQ(to_compact(d),
            R"({"runtime_id":"id","kind":"terminal","state":"starting","title":"Terminal","cwd":"/tmp"})");
  EXPECT_EQ(to_compact(full_descriptor()),
            R"({"runtime_id":"0b6b","kind":"agent","state":"running","title":"Main","terminal_title":"vim x",)"
            R"("cwd":"/home/u","agent":{"provider":"claude","session_id":"s-1"}})");
}

TEST(RecordWriter, PrettyLayout) {
  EXPECT_EQ(to_pretty(full_descriptor()),
            "{\n"
            "  \"runtime_id\": \"0b6b\",\n"
            "  \"kind\": \"agent\",\n"
            "  \"state\": \"running\",\n"
            "  \"title\": \"Main\",\n"
            "  \"terminal_title\": \"vim x\",\n"
            "  \"cwd\": \"/home/u\",\n"
            "  \"agent\": {\n"
            "    \"provider\": \"claude\",\n"
            "    \"session_id\": \"s-1\"\n"
            "  }\n"
            "}");
  // Defaults show how empty values are written: an empty env as [], empty counts and extra as {},
  // a zero ratio as 0.0, and nullable as null. tags is missing from this text while it is empty,
  // yet it appears once it holds an element.
  Settings s;
  s.port = 7;
  s.extra = nlohmann::json::object();
  EXPECT_EQ(to_pretty(s),
            "{\n  \"port\": 7,\n  \"size\": 0,\n  \"delta\": 0,\n  \"ratio\": 0.0,\n  \"env\": [],\n"
            "  \"counts\": {},\n  \"nullable\": null,\n  \"extra\": {}\n}");
  // env holds pairs, which are written as nested two-element arrays; find checks only those
  // fragments, not the whole text.
  s.env = {{"A", "1"}};
  s.tags = {"x"};
  EXPECT_NE(to_pretty(s).find("  \"tags\": [\n    \"x\"\n  ],\n"), std::string::npos);
  EXPECT_NE(to_pretty(s).find("  \"env\": [\n    [\n      \"A\",\n      \"1\"\n    ]\n  ],\n"), std::string::npos);
}

TEST(RecordWriter, StringEscaping) {
  Agent a{std::string("q\" b\\ \b\f\n\r\t \x01\x1f / \x7f \xC3\xA9 \xE2\x82\xAC", 25), std::nullopt};
  EXPECT_EQ(to_compact(a),
            "{\"provider\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \x7f \xC3\xA9 \xE2\x82\xAC\"}");
  // Bytes that are not UTF-8 are replaced so the output stays readable.
  Agent bad{std::string("a\xFF"
                        "b"),
            std::nullopt};
  EXPECT_EQ(to_compact(bad),
            "{\"provider\":\"a\xEF\xBF\xBD"
            "b\"}");
  // A filesystem path holding bytes that are not UTF-8 is refused with EncodeError instead of
  // having them replaced like a string member.
  EXPECT_THROW(to_compact(std::filesystem::path("/tmp/\xFF")), EncodeError);
}

TEST(RecordWriter, Numbers) {
  // A double is always written with a decimal point or an exponent, so a whole value such as -2.0
  // keeps its ".0"; large and tiny values use an exponent with no plus sign or leading zeros, as
  // in 1e20 and 1.5e-7.
  EXPECT_EQ(format_double(0.0), "0.0");
  EXPECT_EQ(format_double(1.5), "1.5");
  EXPECT_EQ(format_double(-2.0), "-2.0");
  EXPECT_EQ(format_double(0.001), "0.001");
  EXPECT_EQ(format_double(1e20), "1e20");
  EXPECT_EQ(format_double(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_double(123456.789), "123456.789");
}

TEST(RecordWriter, Unsigned128BitNumbersRoundTripAsPlainDigits) {
  // Uint128 values are written as full decimal digits with no rounding: 2^64 + 5 prints as
  // 18446744073709551621. Reading refuses one past the maximum, a minus sign and a fraction.
  const Uint128 max = ~Uint128{0};
  const Uint128 past_64 = (Uint128{1} << 64) + 5;
  EXPECT_EQ(to_compact(max), "340282366920938463463374607431768211455");
  EXPECT_EQ(to_compact(past_64), "18446744073709551621");
  EXPECT_EQ(to_compact(Uint128{0}), "0");
  EXPECT_TRUE(decode<Uint128>("340282366920938463463374607431768211455") == max);
  EXPECT_TRUE(decode<Uint128>("18446744073709551621") == past_64);
  EXPECT_TRUE(decode<Uint128>("7") == 7);
  EXPECT_THROW(decode<Uint128>("340282366920938463463374607431768211456"), DecodeError);
  EXPECT_THROW(decode<Uint128>("-1"), DecodeError);
  EXPECT_THROW(decode<Uint128>("1.5"), DecodeError);
}

TEST(RecordReader, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // Input members may come in any order, and unknown members are skipped whole, nested arrays and
  // objects included; the record then survives both the compact and the pretty round trip.
  const auto d = decode<Descriptor>(
      R"({"cwd":"/home/u","agent":{"session_id":"s-1","provider":"claude","x":[1,{"y":null}]},"title":"Main",)"
      R"("state":"running","extra":{"deep":[true,false,null,"s",-1.5e3]},"kind":"agent","runtime_id":"0b6b",)"
      R"("terminal_title":"vim x"})");
  EXPECT_EQ(d, full_descriptor());
  EXPECT_EQ(decode<Descriptor>(to_compact(d)), d);
  EXPECT_EQ(decode<Descriptor>(to_pretty(d)), d);
}

TEST(RecordReader, NullAndMissingOptionalsReadAsAbsent) {
  // An explicit null and a missing key both leave an optional empty, and the unknown z is skipped.
  const auto d = decode<Descriptor>(
      R"({"runtime_id":"a","kind":"terminal","state":"exited","title":"t","cwd":"/","terminal_title":null,"agent":null,"z":[]})");
  EXPECT_FALSE(d.terminal_title);
  EXPECT_FALSE(d.agent);
}

TEST(RecordReader, DefaultedMembers) {
  // A missing defaulted member takes its default, but an explicit null for a member that is not
  // optional is an error rather than a default.
  const auto s = decode<Settings>(R"({"port":1})");
  EXPECT_EQ(s.size, 0u);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_THROW(decode<Settings>(R"({"port":1,"size":null})"), DecodeError);
}

// The column is where the reader stood when it noticed the error. In the first case,
// {"runtime_id":"a","kind":"terminal","state":"running","title":"t"} is 66 characters long, and a
// missing cwd is reported at column 66, its closing brace.
struct ErrorCase {
  const char* input;
  const char* message;
};

class DescriptorErrors : public ::testing::TestWithParam<ErrorCase> {};

// Compares the text that expect_error reports for the thrown DecodeError with the expected message
// in full.
TEST_P(DescriptorErrors, ExactText) {
  EXPECT_EQ(zorvane::test::expect_error<DecodeError>([&] { decode<Descriptor>(GetParam().input); }),
            GetParam().message);
}

// Positions count from 1, and empty input reports column 0. The duplicate title is caught at
// column 20, the closing quote of the second key, before its value is read. A bad byte in a string
// is reported at the byte the reader stopped on, so the columns differ with the sequence's length.
INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorErrors,
    ::testing::Values(
        ErrorCase{R"({"runtime_id":"a","kind":"terminal","state":"running","title":"t"})",
                  "missing field `cwd` at line 1 column 66"},
        ErrorCase{R"({"runtime_id":"a","state":"running","title":"t"})", "missing field `kind` at line 1 column 48"},
        ErrorCase{R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
        ErrorCase{R"({"runtime_id":"a","kind":"terminal","state":"running","title":"t","cwd":"/","agent":{}})",
                  "missing field `provider` at line 1 column 86"},
        ErrorCase{R"({"kind":"Terminal"})",
                  "unknown variant `Terminal`, expected `terminal` or `agent` at line 1 column 18"},
        ErrorCase{R"({"state":"paused"})",
                  "unknown variant `paused`, expected one of `starting`, `running`, `stopping`, `exited`, `failed` at "
                  "line 1 column 17"},
        ErrorCase{R"({"kind":0})", "expected value at line 1 column 9"},
        ErrorCase{R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        ErrorCase{R"({"agent":"x"})", "invalid type: string \"x\", expected struct Agent at line 1 column 12"},
        ErrorCase{R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
        ErrorCase{"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"{\"title\"", "EOF while parsing an object at line 1 column 8"},
        ErrorCase{"{\"title\":\"ab", "EOF while parsing a string at line 1 column 12"},
        ErrorCase{"{\"title\":\"a\" \"b\"}", "expected `,` or `}` at line 1 column 14"},
        ErrorCase{"{\"title\":\"a\",}", "trailing comma at line 1 column 14"},
        ErrorCase{"{\"title\" 1}", "expected `:` at line 1 column 10"},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"{\n  \"title\": \"a\\q\"\n}", "invalid escape at line 2 column 15"},
        ErrorCase{"{\"title\":\"a\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        ErrorCase{R"({"runtime_id":"a","kind":"agent","state":"running","title":"t","cwd":"/"} x)",
                  "trailing characters at line 1 column 75"},
        ErrorCase{"{\"title\":\"\xC0\x80\"}", "invalid unicode code point at line 1 column 11"},
        ErrorCase{"{\"title\":\"a\xE2\x28\xA1\"}", "invalid unicode code point at line 1 column 12"},
        ErrorCase{"{\"title\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 13"},
        ErrorCase{"{\"title\":\"\xE0\x80\x80\"}", "invalid unicode code point at line 1 column 13"},
        ErrorCase{"{\"title\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
        ErrorCase{"{\"title\":\"\xE2\x82", "EOF while parsing a string at line 1 column 10"},
        ErrorCase{"x", "expected value at line 1 column 1"}));

TEST(RecordReader, IntegerRangeAndSign) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Integers are range-checked against the member's type, and a literal too large for u64 is read
  // as floating point, which is why 18446744073709551616 is reported as 1.8446744073709552e19.
  const Case cases[] = {
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 11"},
      {R"({"port":1,"delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
      {R"({"port":1,"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
      {R"({"port":1,"verbose":1})", "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"port":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 20"},
      {R"({"port":1,"env":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 22"},
  };
  // ADD_FAILURE rather than FAIL lets the loop go on, so every case that decodes is reported.
  for (const auto& c : cases) {
    try {
      decode<Settings>(c.input);
      ADD_FAILURE() << "decoded " << c.input;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
  // The exact limits are accepted: 65535 for u16, 2^64 - 1 for u64 and -2^31 for i32, and the
  // integer 3 is accepted for a double.
  const auto s = decode<Settings>(R"({"port":65535,"size":18446744073709551615,"delta":-2147483648,"ratio":3})");
  EXPECT_EQ(s.port, 65535);
  EXPECT_EQ(s.size, 18446744073709551615ull);
  EXPECT_EQ(s.delta, -2147483648);
  EXPECT_EQ(s.ratio, 3.0);
}

TEST(RecordReader, StringEscapesAndUnicode) {
  const auto a = decode<Agent>(R"({"provider":"\u00e9\ud83d\ude00\/\n"})");
  EXPECT_EQ(a.provider, "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_THROW(decode<Agent>(R"({"provider":"\ud83d"})"), DecodeError);
  EXPECT_THROW(decode<Agent>("{\"provider\":\"\xFF\"}"), DecodeError);
}

TEST(RecordReader, MapNameGivenTwiceKeepsTheLaterValue) {
  // Unlike a record, where a repeated field is an error, a map keeps one entry per key, and the
  // later value replaces the earlier.
  const auto m = decode<std::map<std::string, Agent>>(R"({"a":{"provider":"x"},"a":{"provider":"y"}})");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a").provider, "y");
}

TEST(RecordReader, RecordsAlsoReadFromPositionalArrays) {
  // A record may also be read from an array whose elements follow declaration order; an empty
  // array is refused with a message that gives Agent's element count of 2.
  EXPECT_EQ(decode<Agent>(R"(["claude","s"])"), (Agent{"claude", "s"}));
  try {
    decode<Agent>("[]");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid length 0, expected struct Agent with 2 elements at line 1 column 2");
  }
}

TEST(RecordReader, DeepNestingIsRefused) {
  // 200 nested arrays inside extra are refused, so the reader limits nesting depth even in a
  // member whose content it would otherwise accept freely.
  std::string deep = "{\"port\":1,\"extra\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_THROW(decode<Settings>(deep), DecodeError);
}

TEST(TaggedUnions, AdjacentFlattenedIntoEnvelope) {
  // Envelope writes the variant's name under method and its content under params, in the same
  // object as request_id. Status has no content, so it gets no params key, while Attach keeps its
  // empty cols as null.
  const Envelope hello{"r1", Hello{"0.1.3"}};
  EXPECT_EQ(to_compact(hello), R"({"request_id":"r1","method":"hello","params":{"client_version":"0.1.3"}})");
  const Envelope status{"r2", Status{}};
  EXPECT_EQ(to_compact(status), R"({"request_id":"r2","method":"status"})");
  const Envelope attach{"r3", Attach{"x", std::nullopt}};
  EXPECT_EQ(to_compact(attach),
            R"({"request_id":"r3","method":"attach_terminal","params":{"runtime_id":"x","cols":null}})");
  for (const auto& e : {hello, status, attach}) {
    EXPECT_EQ(decode<Envelope>(to_compact(e)), e);
    EXPECT_EQ(decode<Envelope>(to_pretty(e)), e);
  }
  // Content before the tag reads the same.
  EXPECT_EQ(decode<Envelope>(R"({"params":{"client_version":"0.1.3"},"method":"hello","request_id":"r1"})"), hello);
}

TEST(TaggedUnions, AdjacentErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Columns again mark where the reader was: a missing params is only known at the closing brace
  // of {"request_id":"r","method":"hello"}, column 35.
  const Case cases[] = {
      {R"({"request_id":"r"})", "missing field `method` at line 1 column 18"},
      {R"({"request_id":"r","method":"fly"})",
       "unknown variant `fly`, expected one of `hello`, `status`, `attach_terminal` at line 1 column 32"},
      {R"({"request_id":"r","method":"hello"})", "missing field `params` at line 1 column 35"},
      {R"({"method":"status"})", "missing field `request_id` at line 1 column 19"},
      {R"({"request_id":"r","method":"hello","method":"hello"})", "duplicate field `method` at line 1 column 43"},
      {R"({"request_id":"r","method":"hello","params":{}})", "missing field `client_version` at line 1 column 46"},
  };
  for (const auto& c : cases) {
    try {
      decode<Envelope>(c.input);
      ADD_FAILURE() << "decoded " << c.input;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

TEST(TaggedUnions, Internal) {
  // Internally tagged: the action name is written first among the variant's own members, and when
  // reading it may come anywhere. Unknown members are ignored, force defaults to false, and input
  // with no action is refused.
  const Action stop = StopRun{"run-1", true};
  EXPECT_EQ(to_compact(stop), R"({"action":"stop_run","run_id":"run-1","force":true})");
  EXPECT_EQ(to_compact(Action{Ping{}}), R"({"action":"ping"})");
  EXPECT_EQ(to_compact(Action{ListRuns{}}), R"({"action":"list_runs"})");
  EXPECT_EQ(decode<Action>(R"({"run_id":"run-1","action":"stop_run","force":true})"), stop);
  EXPECT_EQ(decode<Action>(R"({"action":"ping","whatever":1})"), Action{Ping{}});
  EXPECT_EQ(std::get<StopRun>(decode<Action>(R"({"action":"stop_run","run_id":"x"})")).force, false);
  EXPECT_THROW(decode<Action>(R"({"run_id":"x"})"), DecodeError);
  try {
    decode<Action>(R"({"action":"stop_run"})");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "missing field `run_id` at line 1 column 21");
  }
}

TEST(TaggedUnions, AdjacentWithPlainContent) {
  // Target's content is a plain value rather than a record, so target holds the number or the
  // string itself, and kind may come after it when reading.
  EXPECT_EQ(to_compact(Target{std::uint32_t{42}}), R"({"kind":"pid","target":42})");
  EXPECT_EQ(decode<Target>(R"({"target":"/x","kind":"path"})"), Target{std::string("/x")});
}

TEST(ParsedValues, DecodeValueAndToValue) {
  // decode_value reads an already parsed value, and its error has no line and column suffix.
  // to_value followed by dump gives the same text as to_compact, key order included.
  const nlohmann::json doc = nlohmann::json::parse(R"({"provider":"p","session_id":null})");
  EXPECT_EQ(decode_value<Agent>(doc), (Agent{"p", std::nullopt}));
  try {
    decode_value<Agent>(nlohmann::json::parse("{}"));
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "missing field `provider`");
  }
  EXPECT_EQ(to_value(full_descriptor()).dump(), to_compact(full_descriptor()));
}

TEST(ParsedValues, ValuesNestedBeyondAnyStackAreWrittenWhole) {
  // Parsed elsewhere without a depth bound (a child's output line): writing must not recurse.
  constexpr std::size_t kDepth = 200000;
  // 200000 levels each, of arrays and of objects, far more than the recursion a call stack could
  // hold. to_compact must give back the text byte for byte, which also checks that it keeps
  // ordered_json's key order.
  std::string arrays = std::string(kDepth, '[') + "1,{\"k\":[]}" + std::string(kDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "\"x\",\"b\":null" + std::string(kDepth, '}');
  for (const std::string& text : {arrays, objects}) {
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
    // EXPECT_TRUE with a short message avoids printing two strings hundreds of thousands of
    // characters long when the check fails.
    EXPECT_TRUE(to_compact(value) == text) << "the text came back changed";
  }
}

TEST(Reformat, PrettyAndCompact) {
  // reformat parses any JSON text and writes it again, dropping all whitespace for Compact and
  // indenting two spaces per level for Pretty; a second value after the first is a DecodeError.
  EXPECT_EQ(reformat(R"( {"a" : [1, {}, []], "b":{"c":null}} )", Writer::Layout::Compact),
            R"({"a":[1,{},[]],"b":{"c":null}})");
  EXPECT_EQ(reformat(R"({"a":[1]})", Writer::Layout::Pretty), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_THROW(reformat("{} {}", Writer::Layout::Compact), DecodeError);
}

}  // namespace
}  // namespace zorvane::json
