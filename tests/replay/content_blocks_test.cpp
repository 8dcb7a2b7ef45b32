// Content blocks, text limits and the three dialects' line rules, one table per question.

#include "replay/content_blocks.hpp"
#include "replay/json_value.hpp"
#include "replay/text_limits.hpp"
#include "replay/transcript_parser.hpp"

#include <gtest/gtest.h>

namespace zorvane::replay {
namespace {

using Json = nlohmann::json;

// Checks the per-line helpers of replay in tables. parse wraps parse_json_line; extract_raw_blocks
// and each dialect's parse_message turn a JSON value into blocks plus pending tool results;
// blocks_json flattens both into one string, so a whole case compares against one expected text.
// The other tables cover character-counting truncation, tool-input summaries, tick extraction from
// raw text, message ids, timestamps and the order in which each dialect looks for a tick anchor.
// Each table loop streams the row's input into the failure message, so a failing row names itself.
Json parse(const std::string& text) { return parse_json_line(text); }

// Writes every block first, each as compact JSON followed by ';', then every pending result as
// pending(id,content,image count,error or ok). An expected string therefore also fixes the order,
// with blocks before results whatever their order in the input, and of the images only their
// number is compared.
std::string blocks_json(const RawBlocks& content) {
  std::string out;
  for (const ReplayAgentBlock& block : content.blocks) out += json::to_compact(block) + ";";
  for (const PendingToolResult& pending : content.results) {
    out += "pending(" + pending.tool_use_id + "," + pending.content + "," + std::to_string(pending.images.size()) +
           "," + (pending.is_error ? "error" : "ok") + ");";
  }
  return out;
}

TEST(TextLimits, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  // One character over the limit keeps exactly 4000 characters and appends three dots, and the
  // dots are not counted in the limit.
  EXPECT_EQ(truncate(std::string(4001, 'a'), 4000), std::string(4000, 'a') + "...");
  std::string wide;
  // Each é takes two bytes in UTF-8, so 4001 of them are 8002 bytes; a byte count would cut after
  // 2000 characters instead of 4000.
  for (int i = 0; i < 4001; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "é";
  EXPECT_EQ(truncate(wide, 4000), expected + "...");
  EXPECT_EQ(truncate(expected, 4000), expected);
  // Only the text before the first line break is kept, with neither the surrounding spaces nor the
  // carriage return of a CRLF.
  EXPECT_EQ(first_line_clipped("  first  \r\nsecond"), "first");
  EXPECT_EQ(first_line_clipped("\nsecond"), "");
  EXPECT_EQ(first_line_clipped(""), "");
  // The first-line limit is 160 characters: 170 come back as 160 plus three dots.
  EXPECT_EQ(first_line_clipped(std::string(170, 'x')), std::string(160, 'x') + "...");
}

TEST(ContentBlocks, SummariesOfToolInputs) {
  struct Case {
    const char* input;
    const char* summary;
  };
  // nlohmann::json keeps object keys sorted, and that order decides the fallback rows. url is
  // looked up by name, so a non-string command falls through to it. When no named key matches,
  // only the first key in sorted order is tried, so alpha, a number, gives an empty summary even
  // though beta holds text.
  const Case cases[] = {
      {R"({"command":"ls -la\nrm -rf /"})", "ls -la"},
      {R"({"query":"q","path":"p\nx"})", "p"},
      {R"({"zeta":1,"beta":"b line\nrest","alpha":2})", ""},  // first in key order is "alpha"
      {R"({"beta":"b line\nrest","zeta":1})", "b line"},
      {R"(["command"])", ""},
      {R"({"command":5,"url":"https://x"})", "https://x"},
      {R"({"command":"\nafter"})", ""},
      {R"({})", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_tool_input(parse(c.input)), c.summary) << c.input;
  }
}

TEST(ContentBlocks, ParseJsonStringArgument) {
  const Json object = R"({"a":1})";
  const Json not_json = "not json";
  const Json number = 5;
  // A raw string literal assigned to a Json is a JSON string, so the first two arguments are
  // strings. A string holding JSON comes back parsed, a string that is not JSON comes back as
  // itself, and a number or a null pointer gives null.
  EXPECT_EQ(parse_json_string_arg(&object), Json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_json_string_arg(&not_json), Json("not json"));
  EXPECT_EQ(parse_json_string_arg(&number), Json());
  EXPECT_EQ(parse_json_string_arg(nullptr), Json());
}

TEST(ContentBlocks, ElementKinds) {
  struct Case {
    const char* message;
    const char* blocks;
  };
  // A plain string becomes one trimmed text block, or nothing if it is blank. Null, or a lone
  // object in place of an array, gives nothing. In an array, text, output_text and input_text all
  // become text blocks, blank and untyped elements are dropped, thinking keeps its trimmed
  // thinking field, and a top-level image yields no block.
  const Case cases[] = {
      {R"({"content":"  hello  "})", R"({"type":"text","text":"hello"};)"},
      {R"({"content":" \n "})", ""},
      {R"({"content":null})", ""},
      {R"({"content":{"type":"text","text":"x"}})", ""},
      {R"({"content":[{"type":"text","text":"  "},{"type":"output_text","text":"kept"},{"text":"no type"}]})",
       R"({"type":"text","text":"kept"};)"},
      {R"({"content":[{"type":"input_text","text":"in"},{"type":"thinking","thinking":" hmm "}]})",
       R"({"type":"text","text":"in"};{"type":"thinking","text":"hmm"};)"},
      {R"({"content":[{"type":"tool_use","input":{"path":"/a"}}]})",
       R"({"type":"tool_use","id":"","name":"tool","summary":"/a","input":{"path":"/a"}};)"},
      {R"({"content":[{"type":"tool_use","id":"t","name":""}]})",
       R"({"type":"tool_use","id":"t","name":"","summary":"","input":null};)"},
      {R"({"content":[{"type":"toolCall","id":"t","name":"n","arguments":"{\"a\":1}"}]})",
       R"({"type":"tool_use","id":"t","name":"n","summary":"","input":"{\"a\":1}"};)"},
      {R"({"content":[{"type":"image","source":{"type":"base64","data":"AAAA"}}]})", ""},
      {R"({"content":[{"type":"tool_result","tool_use_id":"r","is_error":"true","content":"  out  "}]})",
       "pending(r,out,0,ok);"},
      {R"({"content":[{"type":"tool_result","is_error":true,"content":[{"type":"text","text":""},{"text":" b "}]}]})",
       "pending(,b,0,error);"},
      {R"({"content":[{"type":"tool_result","tool_use_id":"r","content":5}]})", "pending(r,,0,ok);"},
  };
  // A tool_use missing its id and name gets an empty id and the name tool, while an explicitly
  // empty name is kept. toolCall arguments stay a string. Only the boolean true marks a
  // tool_result as an error, and its array content takes text parts even when they have no type.
  for (const Case& c : cases) {
    EXPECT_EQ(blocks_json(extract_raw_blocks(parse(c.message), 1)), c.blocks) << c.message;
  }
  // Plain string content of 4001 characters is cut by the same 4000-character rule as truncate.
  const std::string long_text = R"({"content":")" + std::string(4001, 'x') + R"("})";
  const auto cut = extract_raw_blocks(parse(long_text), 1);
  ASSERT_EQ(cut.blocks.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(cut.blocks[0]).text, std::string(4000, 'x') + "...");
}

TEST(ContentBlocks, ImagesInToolResults) {
  // 1x1 GIF header, an unknown format, and data that is not canonical Base64.
  const Json message = parse(R"({"content":[{"type":"tool_result","tool_use_id":"r","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUQAOw=="}},
      {"type":"image","source":{"type":"base64","data":"aGVsbG8gd29ybGQh"}},
      {"type":"image","source":{"type":"base64","media_type":"","data":"aGVsbG8gd29ybGQ"}},
      {"type":"image","source":{"type":"url","data":"aGVsbG8gd29ybGQh"}}]}]})");
  const auto blocks = extract_raw_blocks(message, 7);
  ASSERT_EQ(blocks.results.size(), 1u);
  const auto& images = blocks.results[0].images;
  // Only two of the four images are kept.
  ASSERT_EQ(images.size(), 2u);
  // byte_size is the decoded length: 48 Base64 characters ending in two padding characters give 36
  // − 2 = 34 bytes.
  EXPECT_EQ(json::to_compact(images[0]),
            R"({"media_type":"image/gif","line":7,"index":0,"byte_size":34,"sha256":")" +
                std::string("1567dfbeaa726933c5eea089948f699d89ce66884c2d3fc835ff489d72c71c7f") +
                R"(","width":1,"height":1})");
  // Without a media_type the image falls back to application/octet-stream, and an unrecognised
  // format reports no width or height.
  EXPECT_EQ(images[1].media_type, "application/octet-stream");
  EXPECT_EQ(images[1].index, 1u);
  EXPECT_FALSE(images[1].width);
  EXPECT_FALSE(images[1].height);
}

TEST(TranscriptParsers, ExtractTickFromText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> tick;
  };
  // The scan works on raw text, not JSON: after the quoted word tick it takes the first colon,
  // then the first run of digits after it. So a word value borrows the next number (7), a minus
  // sign is passed over (42) and an unquoted tick never counts. A value past 2^64 − 1 gives
  // nothing instead of wrapping.
  const Case cases[] = {
      {R"({"tick": 1200, "x": 1})", 1200},
      {R"({"tick": "soon", "other": 7})", 7},
      {R"({"tick": -42})", 42},
      {R"("tick" but no colon)", std::nullopt},
      {R"(tick: 5)", std::nullopt},
      {R"({"tick": "none"})", std::nullopt},
      {R"({"tick":18446744073709551615})", 18446744073709551615ull},
      {R"({"tick":18446744073709551616})", std::nullopt},
      {R"(a "tick" then later: 3, "tick": 9)", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_tick_from_text(c.text), c.tick) << c.text;
  }
}

TEST(TranscriptParsers, MessageIdsAndTimes) {
  // The id is the first string among the candidates. uuid comes before the payload fields, a
  // numeric id gives way to payload.call_id, and timestamp serves when nothing else is present. A
  // non-object gives an empty id.
  EXPECT_EQ(extract_message_id(parse(R"({"uuid":"u","payload":{"id":"p"}})")), "u");
  EXPECT_EQ(extract_message_id(parse(R"({"id":5,"payload":{"call_id":"c"}})")), "c");
  EXPECT_EQ(extract_message_id(parse(R"({"timestamp":"t"})")), "t");
  EXPECT_EQ(extract_message_id(parse(R"([1])")), "");

  // 01:00 at +01:00 is the epoch, so only the fraction remains, and it is cut, not rounded: .5009
  // s gives 500 ms, not 501.
  EXPECT_EQ(claude_parser().parse_timestamp_ms(parse(R"({"timestamp":"1970-01-01T01:00:00.5009+01:00"})")), 500);
  EXPECT_EQ(claude_parser().parse_timestamp_ms(parse(R"({"timestamp":"yesterday"})")), std::nullopt);
  // codex_parser reads message.timestamp as whole milliseconds and allows negatives; a fraction or
  // a top-level ISO text gives nothing.
  EXPECT_EQ(codex_parser().parse_timestamp_ms(parse(R"({"message":{"timestamp":-5}})")), -5);
  EXPECT_EQ(codex_parser().parse_timestamp_ms(parse(R"({"message":{"timestamp":1.5}})")), std::nullopt);
  EXPECT_EQ(codex_parser().parse_timestamp_ms(parse(R"({"timestamp":"1970-01-01T00:00:01Z"})")), std::nullopt);
  // kimi_parser needs time to fit a signed 64-bit integer, and 9223372036854775808 is 2^63, one
  // past the maximum; a numeric string is not read either.
  EXPECT_EQ(kimi_parser().parse_timestamp_ms(parse(R"({"time":9223372036854775808})")), std::nullopt);
  EXPECT_EQ(kimi_parser().parse_timestamp_ms(parse(R"({"time":"1"})")), std::nullopt);
}

// What each dialect makes of one line: the role and blocks, or "-" for no message.
std::string message_of(const TranscriptLineParser& parser, const std::string& line) {
  const auto message = parser.parse_message(parse(line), 1, 1);
  if (!message) return "-";
  // The id comes first, so each row also fixes where its dialect takes the id from; an empty id
  // leaves the string starting with |.
  return message->id + "|" + message->role + "|" + blocks_json(message->content);
}

TEST(TranscriptParsers, MessagesPerDialect) {
  struct Case {
    const TranscriptLineParser* parser;
    const char* line;
    const char* message;
  };
  // For claude_parser the line's type gives the role: an empty message.role leaves it as is, while
  // system rejects the line. For codex_parser only agent_message events and response_item payloads
  // count. A function_call uses call_id as both the message id and the tool id, and its arguments
  // are parsed when they are valid JSON and kept as text otherwise. A function_call_output becomes
  // a pending result under the assistant role.
  const Case cases[] = {
      {&claude_parser(), R"({"type":"assistant","uuid":"u","message":{"content":"hi"}})",
       R"(u|assistant|{"type":"text","text":"hi"};)"},
      {&claude_parser(), R"({"type":"assistant","message":{"role":"","content":"hi"}})",
       R"(|assistant|{"type":"text","text":"hi"};)"},
      {&claude_parser(), R"({"type":"assistant","message":{"role":"system","content":"hi"}})", "-"},
      {&claude_parser(), R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"}]}})",
       "|user|pending(a,,0,ok);"},
      {&claude_parser(), R"({"type":"user","content":"no message"})", "-"},
      {&claude_parser(), R"({"type":"user","message":{"content":"  "}})", "-"},
      {&codex_parser(), R"({"type":"event_msg","payload":{"type":"agent_message","message":" hi "}})",
       R"(|assistant|{"type":"text","text":"hi"};)"},
      {&codex_parser(), R"({"type":"event_msg","payload":{"type":"agent_message","message":""}})", "-"},
      {&codex_parser(), R"({"type":"event_msg","payload":{"type":"user_message","message":"x"}})", "-"},
      {&codex_parser(), R"({"type":"response_item","payload":{"type":"message","role":"system","content":"x"}})", "-"},
      {&codex_parser(),
       R"({"type":"response_item","payload":{"type":"function_call","call_id":"c","arguments":"{\"path\":\"/p\"}"}})",
       R"(c|assistant|{"type":"tool_use","id":"c","name":"tool","summary":"/p","input":{"path":"/p"}};)"},
      {&codex_parser(), R"({"type":"response_item","payload":{"type":"function_call","name":"n","arguments":"{bad"}})",
       R"(|assistant|{"type":"tool_use","id":"","name":"n","summary":"","input":"{bad"};)"},
      {&codex_parser(), R"({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"c"}})",
       R"(c|assistant|{"type":"tool_use","id":"c","name":"tool","summary":"","input":null};)"},
      {&codex_parser(), R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c"}})",
       "c|assistant|pending(c,,0,ok);"},
      {&codex_parser(), R"({"type":"response_item","payload":{"type":"reasoning"}})", "-"},
      {&codex_parser(), R"({"type":"turn_context","payload":{"type":"message","role":"user","content":"x"}})", "-"},
      {&kimi_parser(), R"({"type":"context.append_message","message":{"role":"user","content":"q"}})",
       R"(|user|{"type":"text","text":"q"};)"},
      {&kimi_parser(), R"({"type":"context.append_loop_event","event":{"type":"tool.result","toolCallId":"t"}})", "-"},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","id":"line","event":{"type":"tool.result","id":"ev","toolCallId":"t","result":{"output":" o ","isError":"true"}}})",
       "ev|user|pending(t,o,0,ok);"},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","event":{"type":"tool.call","toolCallId":"t","args":{"url":"u"}}})",
       R"(|assistant|{"type":"tool_use","id":"t","name":"tool","summary":"u","input":{"url":"u"}};)"},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"think","think":"t"}}})",
       R"(|assistant|{"type":"thinking","text":"t"};)"},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":" "}}})",
       "-"},
      {&kimi_parser(), R"({"type":"context.append_loop_event","event":{"type":"step.begin"}})", "-"},
  };
  // For kimi_parser a tool.result needs a result object. It then becomes a user message whose id
  // comes from the event, not the line, with trimmed output, and a string isError does not count.
  // A tool.call becomes an assistant tool_use built from args, a think part becomes thinking, and
  // a blank text part gives nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(*c.parser, c.line), c.message) << c.line;
  }
}

TEST(TranscriptParsers, TickAnchorsTryEachCandidateInTurn) {
  struct Case {
    const TranscriptLineParser* parser;
    const char* line;
    std::optional<std::uint64_t> tick;
  };
  // claude_parser tries toolUseResult.stdout first and falls back to message.message only when
  // stdout holds no tick. In message.content it tries each element's content before its text,
  // skips a non-string content, and the first element with a tick decides. codex_parser reads only
  // under payload, in the order output, message, content, and kimi_parser takes anchors only from
  // tool.result events.
  const Case cases[] = {
      {&claude_parser(), R"({"toolUseResult":{"stdout":"{\"tick\": 4}"},"message":{"message":"{\"tick\": 5}"}})", 4},
      {&claude_parser(), R"({"toolUseResult":{"stdout":"no tick"},"message":{"message":"{\"tick\": 5}"}})", 5},
      {&claude_parser(), R"({"toolUseResult":{"stdout":"{\"tick\": 4}"}})", 4},
      {&claude_parser(), R"({"toolUseResult":{"stdout":""}})", std::nullopt},
      {&claude_parser(),
       R"({"message":{"content":[{"text":"none"},{"content":"{\"tick\":6}","text":"{\"tick\":7}"}]}})", 6},
      {&claude_parser(), R"({"message":{"content":[{"content":5,"text":"{\"tick\":7}"}]}})", 7},
      {&codex_parser(), R"({"payload":{"output":"x","message":"m","content":[{"text":"{\"tick\":8}"}]}})", 8},
      {&codex_parser(), R"({"payload":{"output":"{\"tick\":1}","message":"{\"tick\":2}"}})", 1},
      {&codex_parser(), R"({"output":"{\"tick\":1}"})", std::nullopt},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","event":{"type":"tool.result","result":{"output":"{\"tick\":3}"}}})", 3},
      {&kimi_parser(),
       R"({"type":"context.append_loop_event","event":{"type":"tool.call","result":{"output":"{\"tick\":3}"}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.parser->extract_tick_anchor(parse(c.line)), c.tick) << c.line;
  }
}

}  // namespace
}  // namespace zorvane::replay
