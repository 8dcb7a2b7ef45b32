/*
 * Checks how request extractors turn a query string or a JSON body into records, and how they
 * refuse input. read_query decodes the target's query, with query_object building a JSON object
 * from name and value pairs. In that object, values are typed as numbers or booleans only where a
 * value is wholly one. read_json first checks the Content-Type, then the JSON syntax, then the
 * shape against the record. Each kind of refusal is a Rejection with its own HTTP status and
 * message prefix, which expect_rejection checks.
 */
#include "http/extract.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::http {
namespace {

// Only text members, with note optional, so any valid query value can fill it.
struct Seek {
  std::string session;
  std::optional<std::string> note;
  ZORVANE_RECORD(Seek, ZORVANE_FIELD(session), ZORVANE_FIELD(note))
};

// Needs a number and a boolean, so it reads only if query values are typed.
struct Tick {
  std::uint64_t tick = 0;
  bool enabled = false;
  ZORVANE_RECORD(Tick, ZORVANE_FIELD(tick), ZORVANE_FIELD(enabled))
};

// Two text members and two unsigned members, used to see which error is named when several are
// wrong.
struct ImageAt {
  std::string run;
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t index = 0;
  ZORVANE_RECORD(ImageAt, ZORVANE_FIELD(run), ZORVANE_FIELD(path), ZORVANE_FIELD(line), ZORVANE_FIELD(index))
};

Exchange with_target(std::string target) {
  Exchange exchange;
  exchange.request.target(target);
  return exchange;
}

Exchange with_body(std::string content_type, std::string body) {
  Exchange exchange;
  // An empty content_type leaves the header out entirely, which is not the same as sending an
  // empty header value.
  if (!content_type.empty()) exchange.request.set(beast_http::field::content_type, content_type);
  exchange.request.body() = std::move(body);
  return exchange;
}

// Runs the call and fails the test if it returns normally; otherwise the Rejection must carry the
// given status and its message must begin with the given prefix.
template <class T, class F>
void expect_rejection(F call, Status status, const std::string& prefix) {
  try {
    call();
    ADD_FAILURE() << "no rejection, expected " << prefix;
  } catch (const Rejection& rejection) {
    EXPECT_EQ(rejection.status(), status) << rejection.what();
    EXPECT_TRUE(std::string(rejection.what()).starts_with(prefix)) << rejection.what();
  }
}

TEST(ReadQuery, DecodesTextNumbersAndBooleans) {
  // Both %20 and + decode to a space, and %C3%A9 is kept as its two UTF-8 bytes.
  Seek seek = read_query<Seek>(with_target("/x?session=a%20b+c&note=%C3%A9"));
  EXPECT_EQ(seek.session, "a b c");
  EXPECT_EQ(seek.note, "\xC3\xA9");
  // A value that looks numeric is still read as text for a string member.
  EXPECT_EQ(read_query<Seek>(with_target("/x?session=42")).session, "42");
  Tick tick = read_query<Tick>(with_target("/x?tick=42&enabled=true"));
  EXPECT_EQ(tick.tick, 42u);
  EXPECT_TRUE(tick.enabled);
}

// A value is given as a number only when all of it is one; a NUL byte does not end it.
TEST(QueryObject, TypedValuesAreNumbersOnlyWhenWhollyNumbers) {
  // The value is 16 bytes long, counting the NUL and the text after it, so it is not wholly a
  // number and stays one string. The object therefore gains no extra member, while "-1.5e3"
  // becomes the number -1500.
  const std::string value("42\0,\"admin\":true", 16);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"tick", value}, {"count", "-1.5e3"}};
  const nlohmann::json object = nlohmann::json::parse(query_object(pairs, true));
  EXPECT_EQ(object, (nlohmann::json{{"tick", value}, {"count", -1.5e3}}));
}

TEST(ReadQuery, RefusesWhatTheRecordCannotRead) {
  // In order, these refuse a missing session, a note without a session, a repeated session, and
  // %FF, which is not valid UTF-8 text.
  for (const char* target : {"/x", "/x?note=1", "/x?session=a&session=b", "/x?session=%FF"}) {
    expect_rejection<Seek>([&] { read_query<Seek>(with_target(target)); }, Status::bad_request,
                           "Failed to deserialize query string: ");
  }
  // A non-numeric tick is refused with the same 400 status and prefix as the text cases.
  expect_rejection<Tick>([&] { read_query<Tick>(with_target("/x?tick=soon&enabled=true")); }, Status::bad_request,
                         "Failed to deserialize query string: ");
}

// The refusal names what is wrong with the query, whichever numbers come with it.
TEST(ReadQuery, NamesTheMissingOrRepeatedNameBesideNumbers) {
  // The first missing member in declaration order is the one named, and a repeated name is
  // reported even when its second value, x, could not be read as a number at all.
  const struct {
    const char* target;
    const char* reason;
  } cases[] = {
      {"/x?run=a&path=b&line=9", "missing field `index`"},
      {"/x?line=9&index=2&run=a", "missing field `path`"},
      {"/x?run=a&path=b&line=9&line=10&index=1", "duplicate field `line`"},
      {"/x?run=a&path=b&index=1&line=9&line=x", "duplicate field `line`"},
      {"/x?run=a&run=b&path=b&line=9&index=1", "duplicate field `run`"},
      {"/x?run=a&path=b&line=soon&index=1", "invalid type: string \"soon\", expected u64"},
      {"/x?run=a&path=b&line=-1&index=1", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    expect_rejection<ImageAt>([&] { read_query<ImageAt>(with_target(c.target)); }, Status::bad_request,
                              std::string("Failed to deserialize query string: ") + c.reason);
  }
  // A number where text is wanted stays text, beside a number that is one.
  const ImageAt at = read_query<ImageAt>(with_target("/x?run=12&path=true&line=9&index=0"));
  // Values that look like a number or a boolean still fill text members as text.
  EXPECT_EQ(at.run, "12");
  EXPECT_EQ(at.path, "true");
  EXPECT_EQ(at.line, 9u);
}

// A missing or wrong media type gives 415, broken syntax or trailing text gives 400, and
// well-formed JSON of the wrong shape gives 422. A three-element array is too long for the
// two-member Seek, but the same array left unclosed counts as a syntax error.
TEST(ReadJson, TellsMediaTypeSyntaxAndShapeApart) {
  struct Case {
    const char* content_type;
    const char* body;
    Status status;
    const char* prefix;
  } cases[] = {
      {"", R"({"session":"a"})", Status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"session":"a"})", Status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"session":)", Status::bad_request, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"session":"a"} x)", Status::bad_request, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"session":1})", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({})", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      // Well-formed, but more elements than the record has members.
      {"application/json", R"(["a",null,1])", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"(["a",null,1)", Status::bad_request, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    expect_rejection<Seek>([&] { read_json<Seek>(with_body(c.content_type, c.body)); }, c.status, c.prefix);
  }
  // The media type is matched without regard to case, its parameters are ignored, and a +json
  // suffix type is accepted.
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.x+json"}) {
    EXPECT_EQ(read_json<Seek>(with_body(type, R"({"session":"a"})")).session, "a") << type;
  }
}

}  // namespace
}  // namespace zorvane::http
