/*
 * Holds the non-template parts of the JSON codec: writing paths, and transcode, which copies one
 * value from a Reader to a Writer token by token so that the Writer alone decides the spacing.
 * read_raw_value returns a value's text as it stands when it has no white space outside its
 * strings, and otherwise rewrites it compact through transcode. reformat rewrites a whole document
 * in a chosen layout and refuses text after it.
 */
#include "json/codec.hpp"

#include "json/raw_json.hpp"
#include "utf8/utf8.hpp"

namespace zorvane::json {

namespace {

// Recurses once per level of nesting.
void transcode(Reader& r, Writer& w) {
  std::string scratch;
  const char c = r.peek();
  switch (c) {
    case '"':
      // The string view may point into `scratch`; the writer consumes it before `scratch` is
      // reused.
      w.string(r.read_string(scratch));
      return;
    case 't':
    case 'f':
      w.boolean(r.read_literal_bool());
      return;
    case 'n':
      r.read_literal_null();
      w.null();
      return;
    case '[':
      w.begin_array();
      r.enter_array();
      while (r.next_element()) transcode(r, w);
      w.end_array();
      return;
    case '{': {
      w.begin_object();
      r.enter_object();
      std::string_view key;
      while (r.next_member(key, scratch)) {
        w.key(key);
        transcode(r, w);
      }
      w.end_object();
      return;
    }
    default:
      // Numbers are copied by kind, so integers stay exact instead of passing through a double.
      if (c == '-' || (c >= '0' && c <= '9')) {
        const Number n = r.read_number();
        switch (n.kind) {
          case Number::Kind::Unsigned:
            w.unsigned_integer(n.u);
            break;
          case Number::Kind::Negative:
            w.integer(n.i);
            break;
          case Number::Kind::Float:
            w.number(n.f);
            break;
        }
        return;
      }
      // Any other character does not start a value; skip_value reports the syntax error.
      r.skip_value();
  }
}

}  // namespace

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  const std::string& s = v.native();
  // Checked before anything is written, so a failing path leaves the writer untouched.
  if (!utf8::is_valid(s)) throw EncodeError("path contains invalid UTF-8 characters");
  w.string(s);
}

namespace {

// Whether the text has white space outside its strings.
bool has_outer_space(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string read_raw_value(Reader& r) {
  r.peek();
  const std::size_t start = r.offset();
  r.skip_value();
  const std::string_view text = r.text().substr(start, r.offset() - start);
  // Example: `[1,"a b"]` has its space inside a string and is returned as it stands; `[1, 2]` is
  // rewritten as `[1,2]`.
  if (!has_outer_space(text)) return std::string(text);
  // The text was already checked by skip_value, so this reader runs without positions.
  Reader again(text, false);
  Writer w;
  transcode(again, w);
  return w.take();
}

std::string reformat(std::string_view text, Writer::Layout layout) {
  Reader r(text);
  Writer w(layout);
  transcode(r, w);
  // Checked after transcoding, so any non-white-space text after the value fails the whole call.
  r.finish();
  return w.take();
}

}  // namespace zorvane::json
