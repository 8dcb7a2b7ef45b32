// A browser's action posted to the web application: content type and body to status and text.

#include "control_plane/json_body.hpp"

#include <gtest/gtest.h>

namespace zorvane::control_plane {
namespace {

// Every accepted action name appears in this text in its order, so adding, removing or renaming an
// action changes the expected 422 text.
constexpr std::string_view kUnknownStop =
    "unknown variant `stop`, expected one of `refresh`, `stop_runtime`, `stop_run`, `browse_directory`, "
    "`add_run_root`, `resolve_run`, `resolve_active_run`, `read_artifact`, `read_active_artifact`, "
    "`read_agent_session`, `read_active_agent_session`";
// The two prefixes tell the statuses apart: a body that is not well-formed JSON gets k400, and
// well-formed JSON of the wrong shape gets k422.
constexpr std::string_view k400 = "Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";

// Folds both outcomes into one BodyRejection so a single EXPECT_EQ covers them. A refusal is
// returned as it is, and an accepted action becomes status 200 with the text encode_action writes
// for it.
BodyRejection rejection(std::optional<std::string_view> content_type, std::string_view body) {
  auto result = read_action_body(content_type, body);
  if (auto* r = std::get_if<BodyRejection>(&result)) return *r;
  return BodyRejection{200, encode_action(std::get<ControlAction>(result))};
}

// The accepted types show the rules: case is ignored, parameters after a semicolon and surrounding
// spaces are dropped, and any application subtype ending in +json counts. text/json and
// application/json+xml do not count.
TEST(JsonBody, ContentType) {
  const std::string_view body = R"({"action":"refresh"})";
  for (std::string_view accepted : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                                    "application/vnd.api+json", " application/problem+json ;x=y"}) {
    EXPECT_EQ(rejection(accepted, body).status, 200) << accepted;
  }
  const BodyRejection refused{415, "Expected request with `Content-Type: application/json`"};
  // A missing header is refused with the same 415 and text as a wrong one.
  EXPECT_EQ(rejection(std::nullopt, body), refused);
  for (std::string_view other : {"", "text/plain", "text/json", "application/jsonx", "application/json+xml",
                                 "application/", "json", "application/x json"}) {
    EXPECT_EQ(rejection(other, body), refused) << other;
  }
  // The content type is judged before the body.
  EXPECT_EQ(rejection("text/plain", "not json"), refused);
}

// Columns count the last character read. In {"action":"stop"}, the closing quote of stop is the
// 16th character. In {"run_id":"r"}, the closing brace is the 14th, and that is where the missing
// field is noticed.
TEST(JsonBody, StatusTextPathAndPosition) {
  const struct {
    std::string_view body;
    int status;
    std::string text;
  } cases[] = {
      // Shape errors: 422, path of the refused value when below the top, position when read from text.
      {R"({"action":"stop"})", 422,
       std::string(k422) + "action: " + std::string(kUnknownStop) + " at line 1 column 16"},
      {R"({"action":7})", 422,
       std::string(k422) + "action: invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {R"({"run_id":"r"})", 422, std::string(k422) + "missing field `action` at line 1 column 14"},
      {R"({"action":"refresh","action":"refresh"})", 422,
       std::string(k422) + "duplicate field `action` at line 1 column 28"},
      {R"({"action":"read_artifact","catalog_id":"c"})", 422, std::string(k422) + "missing field `path`"},
      {R"({"action":"stop_run","run_id":5})", 422, std::string(k422) + "invalid type: integer `5`, expected a string"},
      {R"(["refresh"])", 422,
       std::string(k422) + "invalid type: sequence, expected internally tagged enum ControlAction at line 1 column 0"},
      // Malformed JSON or text after the object: 400.
      {"", 400, std::string(k400) + "EOF while parsing a value at line 1 column 0"},
      {"{", 400, std::string(k400) + "EOF while parsing an object at line 1 column 1"},
      {R"({"action":"refresh"} x)", 400, std::string(k400) + "trailing characters at line 1 column 22"},
      {R"({"action":"stop_run","run_id":"r","note":{"a":[tru]}})", 400,
       std::string(k400) + "note.a[0]: expected ident at line 1 column 51"},
      {"{\"action\":\"stop_run\",\n \"run_id\":\"r\x01\"}", 400,
       std::string(k400) +
           "run_id: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 13"},
  };
  for (const auto& c : cases) {
    // A fixed valid content type leaves the body alone to decide the status and text.
    const BodyRejection r = rejection("application/json", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
}

// An accepted action is re-encoded, not passed through: the unknown note field is dropped, and an
// absent optional path is written as an explicit null.
TEST(JsonBody, ForwardedActionKeepsOnlyItsFields) {
  EXPECT_EQ(rejection("application/json", R"({"action":"stop_run","note":1,"run_id":"r-1"})"),
            (BodyRejection{200, R"({"action":"stop_run","run_id":"r-1"})"}));
  EXPECT_EQ(rejection("application/json", "  {\"action\":\"browse_directory\"}\n"),
            (BodyRejection{200, R"({"action":"browse_directory","path":null})"}));
}

// A one-field record to show that read_json_body works for types other than ControlAction.
struct Label {
  std::string label;
  ZORVANE_RECORD(Label, ZORVANE_FIELD(label))
};

TEST(JsonBody, OtherBodyTypes) {
  auto bad = read_json_body<std::vector<Label>>("application/json", R"([{"label":"a"},{"label":1}])");
  ASSERT_TRUE(std::holds_alternative<BodyRejection>(bad));
  // Errors inside an array name the element index before the field, and column 25 is the integer 1
  // itself.
  EXPECT_EQ(std::get<BodyRejection>(bad).text,
            std::string(k422) + "[1].label: invalid type: integer `1`, expected a string at line 1 column 25");
}

}  // namespace
}  // namespace zorvane::control_plane
