/*
 * Turns a parsed TOML table into JSON text and records, for every value written, the byte range it
 * takes in that text, its TOML source region and its dotted key path. TomlJsonWriter walks the
 * tree depth-first with a stack of frames. open writes a scalar whole, or writes the opening
 * bracket of a table or array and pushes a frame for it. value then works through the frames,
 * writing commas, keys and closers. place_of later maps a JSON offset back to the narrowest
 * recorded span, and toml_error_text lays out a message with its source line and carets.
 */
#include "world/toml_json.hpp"

#include "json/writer.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

namespace zorvane::world {

namespace {

// A begin line of 0 means the reader kept no position for the node, so no region is reported.
std::optional<SourceRegion> region_of(const toml::node& node) {
  const toml::source_region& source = node.source();
  if (source.begin.line == 0) return std::nullopt;
  return SourceRegion{source.begin.line, source.begin.column, source.end.line, source.end.column};
}

std::string datetime_text(const toml::node& node) {
  std::ostringstream out;
  // visit calls the lambda with the node's concrete value type. Only date, time and date-time
  // values are printed, so any other node gives an empty string.
  node.visit([&](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>) {
      out << value;
    }
  });
  return out.str();
}

}  // namespace

class TomlJsonWriter {
 public:
  explicit TomlJsonWriter(TomlJson& out) : out_(out) {}

  // Depth-first with a stack of its own: how deep a document nests is the document's choice.
  void value(const toml::node& root) {
    std::vector<Frame> stack;
    open(stack, root, "");
    while (!stack.empty()) {
      Frame& frame = stack.back();
      // Once all children are written, the closer ends the container and its span is recorded.
      // Because this happens last, a container's span follows those of its children and covers
      // them.
      if (frame.next == frame.children.size()) {
        out_.text_ += frame.close;
        out_.spans_.push_back({frame.begin, out_.text_.size(), region_of(*frame.node), std::move(frame.keys)});
        stack.pop_back();
        continue;
      }
      // Copied before open runs, because open pushes onto the stack and may move the frame this
      // reference points at.
      const Child child = frame.children[frame.next++];
      // frame.next was already advanced, so it exceeds 1 for every child but the first.
      if (frame.next > 1) out_.text_ += ',';
      std::string keys = frame.keys;
      if (child.key) {
        json::append_quoted(out_.text_, *child.key);
        out_.text_ += ':';
        // For example, under keys "server" the child "port" gives "server.port". Array elements
        // keep their parent's path unchanged.
        keys = keys.empty() ? std::string(*child.key) : keys + "." + std::string(*child.key);
      }
      open(stack, *child.node, std::move(keys));
    }
  }

 private:
  struct Child {
    std::optional<std::string_view> key;
    const toml::node* node;
  };
  struct Frame {
    const toml::node* node;
    std::string keys;
    std::size_t begin;
    char close;
    std::vector<Child> children;
    std::size_t next = 0;
  };

  // Writes a scalar whole, or the opening of a table or array and pushes its frame.
  void open(std::vector<Frame>& stack, const toml::node& node, std::string keys) {
    std::string& text = out_.text_;
    const std::size_t begin = text.size();
    switch (node.type()) {
      case toml::node_type::table: {
        text += '{';
        std::vector<Child> children;
        // Children are taken in the table's iteration order, and the JSON members come out in that
        // same order.
        for (const auto& [key, child] : *node.as_table()) children.push_back({key.str(), &child});
        stack.push_back({&node, std::move(keys), begin, '}', std::move(children)});
        return;
      }
      case toml::node_type::array: {
        text += '[';
        std::vector<Child> children;
        for (const toml::node& child : *node.as_array()) children.push_back({std::nullopt, &child});
        stack.push_back({&node, std::move(keys), begin, ']', std::move(children)});
        return;
      }
      case toml::node_type::string:
        json::append_quoted(text, node.as_string()->get());
        break;
      case toml::node_type::integer:
        text += std::to_string(node.as_integer()->get());
        break;
      case toml::node_type::floating_point: {
        const double v = node.as_floating_point()->get();
        // JSON has no infinities or NaN; such a value is only ever the wrong type here.
        text += std::isfinite(v) ? json::format_double(v) : std::string("0.0");
        break;
      }
      case toml::node_type::boolean:
        text += node.as_boolean()->get() ? "true" : "false";
        break;
      // Every node type not matched above lands here and is written as a {"$datetime": ...} object
      // around datetime_text's output.
      default:
        text += "{\"$datetime\":";
        json::append_quoted(text, datetime_text(node));
        text += '}';
        break;
    }
    // Scalars get their span here; containers get theirs when value closes them.
    out_.spans_.push_back({begin, text.size(), region_of(node), std::move(keys)});
  }

  TomlJson& out_;
};

TomlJson TomlJson::render(const toml::table& root) {
  TomlJson out;
  TomlJsonWriter(out).value(root);
  return out;
}

// A linear scan keeps the shortest span containing offset, with both ends inclusive; among equal
// lengths the first recorded wins. For example, offset 5 inside a string spanning 3..8, within an
// object spanning 0..20, gives the string's place. No match gives an empty Place.
TomlJson::Place TomlJson::place_of(std::size_t offset) const {
  const Span* best = nullptr;
  for (const Span& span : spans_) {
    if (span.begin <= offset && offset <= span.end && (!best || span.end - span.begin < best->end - best->begin)) {
      best = &span;
    }
  }
  if (!best) return {};
  return {best->region, best->keys};
}

std::string toml_error_text(std::string_view source, const std::optional<SourceRegion>& region,
                            std::string_view message, std::string_view keys) {
  std::string out;
  if (region) {
    const std::size_t line_number = region->line;
    std::size_t start = 0;
    // Skips forward to the start of line line_number. If the source has fewer lines, start goes
    // past size() and the shown content stays empty.
    for (std::size_t line = 1; line < line_number && start <= source.size(); ++line) {
      const std::size_t next = source.find('\n', start);
      start = next == std::string_view::npos ? source.size() + 1 : next + 1;
    }
    std::string_view content;
    if (start <= source.size()) {
      content = source.substr(start);
      content = content.substr(0, content.find('\n'));
    }
    // Columns are 1-based; a column of 0 is treated as 1, giving index 0.
    const std::size_t column = std::max<std::size_t>(region->column, 1) - 1;
    std::size_t highlight = 1;
    if (region->end_line == region->line && region->end_column > region->column) {
      highlight = region->end_column - region->column;
    } else if (region->end_line > region->line) {
      highlight = content.size() > column ? content.size() - column : 1;
    }
    // Carets never run past the line's end, yet at least one is always drawn, even under an empty
    // line.
    if (content.size() > column) highlight = std::min(highlight, content.size() - column);
    highlight = std::max<std::size_t>(highlight, 1);

    const std::string number = std::to_string(line_number);
    const std::string gutter(number.size() + 1, ' ');
    out += "TOML parse error at line " + number + ", column " + std::to_string(column + 1) + "\n";
    out += gutter + "|\n";
    out += number + " | " + std::string(content) + "\n";
    // One extra space after the pipe matches the space in " | " above, so the carets start under
    // the reported column.
    out += gutter + "|" + std::string(column + 1, ' ') + std::string(highlight, '^') + "\n";
  }
  out += std::string(message) + "\n";
  // Without a source position, the key path is the only pointer to the value at fault.
  if (!region && !keys.empty()) out += "in `" + std::string(keys) + "`\n";
  return out;
}

}  // namespace zorvane::world
