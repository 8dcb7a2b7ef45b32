// Round-trip properties of the renderers: the formatted state redraws a screen exactly in a
// fresh emulator, and a diff turns one screen into another.
#include "stream_support.hpp"
#include "vt/render.hpp"
#include "vt/terminal.hpp"

#include <gtest/gtest.h>

namespace zorvane::vt::test {
namespace {

struct Size {
  std::uint16_t rows;
  std::uint16_t cols;
};
// The sizes include the 1x1 and 3x2 edge cases. A seed picks one by its remainder modulo six; seed
// 7, for example, gives index 1, a 5x10 screen.
constexpr Size kSizes[] = {{24, 80}, {5, 10}, {3, 2}, {1, 1}, {12, 33}, {40, 132}};

// The copy is built at the source's size but without a scrollback argument. comparable clears the
// alternate flag on both sides, since restoring which screen is active is not part of the
// formatted state.
void expect_formatted_round_trip(const Terminal& source, const std::string& context) {
  const Screen want = source.screen();
  Terminal copy(source.rows(), source.cols());
  copy.feed(source.formatted_state());
  const Screen got = copy.screen();
  ASSERT_EQ(comparable(got), comparable(want)) << context << "\nwant:\n" << describe(want) << "got:\n" << describe(got);
}

TEST(RenderProperty, FormattedStateRedrawsRandomScreens) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const Size size = kSizes[seed % std::size(kSizes)];
    StreamGenerator generator(seed);
    // The stream has 60 to 259 fragments, and every third seed favours full-screen output.
    const std::string stream = generator.generate(60 + seed % 200, seed % 3 == 0);
    Terminal terminal(size.rows, size.cols, 100);
    // Feeding in pieces of 1 to 17 bytes splits escape sequences and multi-byte characters across
    // feed calls.
    feed_in_pieces(terminal, stream, seed);
    expect_formatted_round_trip(terminal, "seed " + std::to_string(seed));
  }
}

TEST(RenderProperty, DiffTurnsOneScreenIntoAnother) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const Size size = kSizes[seed % std::size(kSizes)];
    // Multiplying the seed gives streams that differ from those of the test above for the same
    // seed.
    StreamGenerator generator(seed * 7919);
    Terminal before(size.rows, size.cols, 50);
    before.feed(generator.generate(80, seed % 2 == 0));
    Terminal after(size.rows, size.cols, 50);
    // Half the cases continue the same session (the common redraw), half are unrelated.
    if (seed % 2 == 0) after.feed(before.formatted_state());
    after.feed(generator.generate(40, seed % 3 == 0));

    Terminal receiver(size.rows, size.cols);
    // The receiver first rebuilds before's screen from its formatted state. The diff is then taken
    // against that rebuilt screen, not against before itself.
    receiver.feed(before.formatted_state());
    const Screen old_screen = receiver.screen();
    const std::string diff = after.state_diff(old_screen);
    receiver.feed(diff);
    ASSERT_EQ(comparable(receiver.screen()), comparable(after.screen())) << "seed " << seed << "\nwant:\n"
                                                                         << describe(after.screen()) << "got:\n"
                                                                         << describe(receiver.screen());
  }
}

TEST(RenderProperty, DiffOfEqualScreensIsEmpty) {
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    StreamGenerator generator(seed);
    Terminal terminal(10, 20, 20);
    terminal.feed(generator.generate(100, seed % 2 == 0));
    // A diff against the terminal's own current screen must produce no bytes at all.
    EXPECT_EQ(terminal.state_diff(terminal.screen()), "") << "seed " << seed;
  }
}

TEST(RenderProperty, RecordedSessionsRoundTrip) {
  for (const char* name : {"shell_session.txt", "full_screen_app.txt", "colour_output.txt", "wide_and_wrapped.txt"}) {
    const std::string bytes = read_test_data(name);
    // read_test_data returns an empty string when the file can't be read, so this catches a
    // missing data file.
    ASSERT_FALSE(bytes.empty()) << name;
    Terminal terminal(24, 80, 1000);
    std::size_t step = 0;
    // Check the round trip at several points of the session, not only at its end.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 97, ++step) {
      const Screen before = terminal.screen();
      terminal.feed(std::string_view(bytes).substr(offset, 97));
      expect_formatted_round_trip(terminal, std::string(name) + " step " + std::to_string(step));
      Terminal receiver(24, 80);
      // render_formatted_state rebuilds the screen from before the piece; the diff must then carry
      // the receiver to the current screen.
      receiver.feed(render_formatted_state(before));
      receiver.feed(terminal.state_diff(receiver.screen()));
      ASSERT_EQ(comparable(receiver.screen()), comparable(terminal.screen())) << name << " step " << step;
    }
  }
}

}  // namespace
}  // namespace zorvane::vt::test
