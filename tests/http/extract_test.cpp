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

struct Seek {
  std::string session;
  std::optional<std::string> note;
  ZORVANE_RECORD(Seek, ZORVANE_FIELD(session), ZORVANE_FIELD(note))
};

struct Tick {
  std::uint64_t tick = 0;
  bool enabled = false;
  ZORVANE_RECORD(Tick, ZORVANE_FIELD(tick), ZORVANE_FIELD(enabled))
};

Exchange with_target(std::string target) {
  Exchange exchange;
  exchange.request.target(target);
  return exchange;
}

Exchange with_body(std::string content_type, std::string body) {
  Exchange exchange;
  if (!content_type.empty()) exchange.request.set(beast_http::field::content_type, content_type);
  exchange.request.body() = std::move(body);
  return exchange;
}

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
  Seek seek = read_query<Seek>(with_target("/x?session=a%20b+c&note=%C3%A9"));
  EXPECT_EQ(seek.session, "a b c");
  EXPECT_EQ(seek.note, "\xC3\xA9");
  EXPECT_EQ(read_query<Seek>(with_target("/x?session=42")).session, "42");
  Tick tick = read_query<Tick>(with_target("/x?tick=42&enabled=true"));
  EXPECT_EQ(tick.tick, 42u);
  EXPECT_TRUE(tick.enabled);
}

// A value is given as a number only when all of it is one; a NUL byte does not end it.
TEST(QueryObject, TypedValuesAreNumbersOnlyWhenWhollyNumbers) {
  const std::string value("42\0,\"admin\":true", 16);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"tick", value}, {"count", "-1.5e3"}};
  const nlohmann::json object = nlohmann::json::parse(query_object(pairs, true));
  EXPECT_EQ(object, (nlohmann::json{{"tick", value}, {"count", -1.5e3}}));
}

TEST(ReadQuery, RefusesWhatTheRecordCannotRead) {
  for (const char* target : {"/x", "/x?note=1", "/x?session=a&session=b", "/x?session=%FF"}) {
    expect_rejection<Seek>([&] { read_query<Seek>(with_target(target)); }, Status::bad_request,
                           "Failed to deserialize query string: ");
  }
  expect_rejection<Tick>([&] { read_query<Tick>(with_target("/x?tick=soon&enabled=true")); }, Status::bad_request,
                         "Failed to deserialize query string: ");
}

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
  };
  for (const Case& c : cases) {
    expect_rejection<Seek>([&] { read_json<Seek>(with_body(c.content_type, c.body)); }, c.status, c.prefix);
  }
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.x+json"}) {
    EXPECT_EQ(read_json<Seek>(with_body(type, R"({"session":"a"})")).session, "a") << type;
  }
}

}  // namespace
}  // namespace zorvane::http
