/*
 * Renders the runtime list as a fixed-column text table or as pretty JSON. Names and folders pass
 * through printable before entering the table. Columns are padded by byte count, so a multi-byte
 * name pads less than its visible width suggests.
 */
#include "cli/runtime_view.hpp"

#include "json/codec.hpp"
#include "terminal_cli/short_id.hpp"

namespace zorvane::cli {

namespace protocol = daemon_api::protocol;

namespace {

// The text with its control characters (C0, DEL and C1) written as escapes, so a name cannot
// move the cursor, recolour or clear the user's terminal, or break the table's rows.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u{";
      out += kHex[code >> 4];
      out += kHex[code & 15];
      out += '}';
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pads to the column's width; a longer value is written whole and pushes the rest right.
void append_column(std::string& row, std::string_view value, std::size_t width) {
  // Example: "ID" in width 8 gives "ID" plus six spaces, followed by the two-space gap that every
  // column gets.
  row.append(value);
  if (value.size() < width) row.append(width - value.size(), ' ');
  row.append("  ");
}

std::string table_row(std::string_view id, std::string_view type, std::string_view status, std::string_view name,
                      std::string_view cwd) {
  std::string row;
  append_column(row, id, 8);
  append_column(row, type, 9);
  append_column(row, status, 10);
  append_column(row, printable(name), 20);
  // The last column is not padded, so rows carry no trailing spaces.
  row.append(printable(cwd));
  row += '\n';
  return row;
}

}  // namespace

// Any kind other than Agent shows as terminal.
std::string_view type_word(vocabulary::RuntimeKind kind) {
  return kind == vocabulary::RuntimeKind::Agent ? "agent" : "terminal";
}

std::string_view status_word(const protocol::RuntimeDescriptor& runtime) {
  if (runtime.state == vocabulary::RuntimeState::Running && runtime.terminal_activity) {
    return json::enum_name(*runtime.terminal_activity);
  }
  return json::enum_name(runtime.state);
}

std::string runtime_table(const std::vector<protocol::RuntimeDescriptor>& runtimes) {
  // No header is printed for an empty list.
  if (runtimes.empty()) return "No persistent terminals or agents.\n";
  std::string table = table_row("ID", "TYPE", "STATUS", "NAME", "CWD");
  for (const protocol::RuntimeDescriptor& runtime : runtimes) {
    table += table_row(terminal_cli::short_id(runtime.runtime_id), type_word(runtime.kind), status_word(runtime),
                       runtime.title, runtime.cwd);
  }
  return table;
}

std::string runtime_json(const std::vector<protocol::RuntimeDescriptor>& runtimes) {
  return json::to_pretty(runtimes) + "\n";
}

}  // namespace zorvane::cli
