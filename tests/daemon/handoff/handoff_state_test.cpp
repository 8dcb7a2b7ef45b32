/*
 * Tests the terminal state carried in a handoff. carried_history trims an output history to its
 * newest 8192 bytes and keeps each piece's sequence number. restored_history rebuilds an
 * OutputHistory from a TerminalHandoffState and continues its numbering. The JSON form writes
 * bytes as arrays of integers and absent optionals as null, in a fixed field order. Reading
 * accepts fields in any order and ignores unknown ones, but refuses missing or ill-typed ones.
 */
#include "daemon/handoff/handoff_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::daemon::handoff {
namespace {

// Each chunk is filled with the next letter ('a', 'b', …) so that chunks stay distinguishable; the
// expectations below show appended chunks numbered 1, 2, 3 in order.
terminal::OutputHistory history_of(const std::vector<std::size_t>& sizes) {
  terminal::OutputHistory history;
  char fill = 'a';
  for (const std::size_t size : sizes) history.append(std::string(size, fill++));
  return history;
}

std::vector<std::size_t> piece_sizes(const std::vector<terminal::OutputChunk>& pieces) {
  std::vector<std::size_t> sizes;
  for (const auto& piece : pieces) sizes.push_back(piece.bytes->size());
  return sizes;
}

TEST(CarriedHistory, KeepsTheNewest8192BytesWithTheirSequences) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> pieces;
    std::vector<std::uint64_t> sequences;
  };
  // Worked case {5000, 3000, 1000}: 9000 bytes is 808 over 8192, so the oldest chunk is cut to
  // 5000 - 808 = 4192. In {100, 8192} the newest chunk alone fills the budget, so chunk 1 is
  // dropped whole and only sequence 2 remains.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{10000}, {8192}, {1}},
      {{5000, 3000, 1000}, {4192, 3000, 1000}, {1, 2, 3}},
      {{100, 8192}, {8192}, {2}},
      {{10, 20}, {10, 20}, {1, 2}},
  };
  for (const Case& c : cases) {
    const auto pieces = carried_history(history_of(c.chunks));
    EXPECT_EQ(piece_sizes(pieces), c.pieces);
    std::vector<std::uint64_t> sequences;
    for (const auto& piece : pieces) sequences.push_back(piece.sequence);
    EXPECT_EQ(sequences, c.sequences);
  }
  // A cut piece keeps the end of its chunk.
  terminal::OutputHistory history;
  // 9004 bytes, of which only the last 8192 are kept, so the cut falls inside the 'x' run and
  // "tail" survives.
  history.append(std::string(9000, 'x') + "tail");
  const auto pieces = carried_history(history);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].bytes->ends_with("tail"));
}

TEST(RestoredHistory, ContinuesTheCarriedNumbering) {
  TerminalHandoffState state;
  state.history_sequence = 40;
  // Sequences come out as 38 for "one", then 40 for the rest. The byte total is 3 + 3 + 5 = 11,
  // and the next append continues from history_sequence at 41.
  state.history = {ByteString{"one"}, ByteString{"two"}, ByteString{"three"}};
  state.history_sequences = {38};  // shorter than history: the rest take history_sequence
  terminal::OutputHistory history = restored_history(state);
  EXPECT_EQ(history.last_sequence(), 40u);
  EXPECT_EQ(history.total_bytes(), 11u);
  ASSERT_EQ(history.chunks().size(), 3u);
  EXPECT_EQ(history.chunks()[0].sequence, 38u);
  EXPECT_EQ(history.chunks()[1].sequence, 40u);
  EXPECT_EQ(history.append("next").sequence, 41u);

  // Even with no chunks, the numbering resumes after history_sequence, so the first append gets 7
  // + 1 = 8.
  TerminalHandoffState empty;
  empty.history_sequence = 7;
  terminal::OutputHistory none = restored_history(empty);
  EXPECT_TRUE(none.chunks().empty());
  EXPECT_EQ(none.append("x").sequence, 8u);
}

TEST(TerminalHandoffStateJson, WritesByteArraysAndNullsInOrder) {
  TerminalHandoffState state;
  state.runtime_id = "r1";
  state.rows = 24;
  state.cols = 80;
  state.history_sequence = 2;
  state.history = {ByteString{"\x1b["}};
  state.history_sequences = {2};
  // The explicit length of 2 keeps the NUL byte, which a plain C-string constructor would stop at.
  state.screen.primary = ByteString{std::string("\0\xff", 2)};
  // The expected text fixes the field order. It writes the unset process_group and alternate
  // screen as null, and each byte as a number ("\x1b[" becomes [27,91]).
  EXPECT_EQ(json::to_compact(state),
            R"({"runtime_id":"r1","process_group":null,"rows":24,"cols":80,"history_sequence":2,)"
            R"("history":[[27,91]],"history_sequences":[2],"screen":{"primary":[0,255],"alternate":null}})");

  // Fills the optional fields so that the round trip covers present values as well as the nulls
  // checked above.
  state.process_group = 4242;
  state.screen.alternate = ByteString{"alt"};
  EXPECT_EQ(json::decode<TerminalHandoffState>(json::to_compact(state)), state);
}

TEST(TerminalHandoffStateJson, ReadsLenientlyButRefusesMissingOrIllTypedFields) {
  // The fields are out of order and include an unknown "extra". The missing process_group,
  // history_sequences and alternate default to empty, and the byte 65 decodes as "A".
  const auto parsed = json::decode<TerminalHandoffState>(
      R"({"screen":{"primary":[65]},"cols":0,"rows":0,"extra":true,"history":[],"history_sequence":9,"runtime_id":"r"})");
  EXPECT_FALSE(parsed.process_group);
  EXPECT_TRUE(parsed.history_sequences.empty());
  EXPECT_FALSE(parsed.screen.alternate);
  EXPECT_EQ(parsed.screen.primary.bytes, "A");

  // The lines fail, in turn, for a missing screen, a byte of 256 outside 0–255, a string where a
  // byte array belongs, and negative rows.
  const std::vector<std::string> bad = {
      R"({"runtime_id":"r","rows":1,"cols":1,"history_sequence":0,"history":[]})",  // no screen
      R"({"runtime_id":"r","rows":1,"cols":1,"history_sequence":0,"history":[[256]],"screen":{"primary":[]}})",
      R"({"runtime_id":"r","rows":1,"cols":1,"history_sequence":0,"history":["text"],"screen":{"primary":[]}})",
      R"({"runtime_id":"r","rows":-1,"cols":1,"history_sequence":0,"history":[],"screen":{"primary":[]}})",
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(json::decode<TerminalHandoffState>(text), json::DecodeError) << text;
  }
}

}  // namespace
}  // namespace zorvane::daemon::handoff
