#include "daemon/server/terminal_stream.hpp"
#include "daemon/terminal/screen_snapshot.hpp"
#include "persistence/state_file.hpp"
#include "terminal_stream_fixture.hpp"
#include "vt/terminal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zorvane::daemon::server::test {
namespace {

using daemon_api::protocol::FrameKind;
using daemon_api::protocol::TerminalPresentation;

// The shell prints the product, so the marker appears only once the command has run.
constexpr std::string_view kCommand = "echo mark$((6*7))\n";
constexpr std::string_view kMarker = "mark42";

template <class Body>
const Body& body_of(const Received& frame) {
  EXPECT_TRUE(frame.response.has_value()) << frame.payload;
  return std::get<Body>(frame.response->body);
}

// Ends a stream the way the attach client does; whatever is still in flight is read first.
void detach(Attachment& attached) {
  attached.client->send("detach", daemon_api::protocol::method::DetachTerminal{});
  attached.client->until([](const Received& f) { return f.is("detach"); });
  EXPECT_TRUE(attached.client->closes());
  EXPECT_EQ(attached.finish(), std::nullopt);
}

using TerminalStreamTest = TerminalStreamFixture;

TEST_F(TerminalStreamTest, RawAttachSendsSnapshotThenLiveOutputAndDetaches) {
  const auto runtime = create_terminal();
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Raw), "attach-raw");
  StreamClient& client = *attached.client;

  const Received answer = client.expect();
  ASSERT_TRUE(answer.is("attach-raw")) << answer.payload;
  const auto& attach = body_of<daemon_api::protocol::AttachTerminalResponse>(answer);
  EXPECT_EQ(attach.runtime.runtime_id, runtime.runtime_id);
  EXPECT_FALSE(attach.read_only);
  EXPECT_FALSE(attach.replay_reset);

  const Received size = client.expect();
  ASSERT_TRUE(size.is(daemon_api::protocol::kTerminalResizedId)) << size.payload;
  EXPECT_EQ(body_of<daemon_api::protocol::TerminalResized>(size), (daemon_api::protocol::TerminalResized{{24, 80}}));

  // A first attach is a reset: transcript bytes, one announcement of the last sequence, then the
  // screen as terminal bytes; no "terminal-ready" in raw presentation.
  std::vector<Received> snapshot =
      client.until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalOutputId); });
  for (std::size_t i = 0; i + 1 < snapshot.size(); ++i) EXPECT_TRUE(snapshot[i].bytes());
  const Received screen = client.expect();
  EXPECT_TRUE(screen.bytes());

  client.type(kCommand);
  std::vector<Received> live = client.until_output(kMarker);
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_FALSE(live[i].screen()) << "no screen frames in raw presentation";
    EXPECT_FALSE(live[i].is(daemon_api::protocol::kTerminalReadyId));
    // Every announcement is followed by the bytes it announces.
    if (live[i].is(daemon_api::protocol::kTerminalOutputId)) {
      ASSERT_LT(i + 1, live.size());
      EXPECT_TRUE(live[i + 1].bytes());
    }
  }

  client.send("beat", daemon_api::protocol::method::Heartbeat{});
  EXPECT_FALSE(client.until([](const Received& f) { return f.is("beat"); }).empty());
  client.send("bye", daemon_api::protocol::method::DetachTerminal{});
  const auto rest = client.until([](const Received& f) { return f.is("bye"); });
  EXPECT_TRUE(std::holds_alternative<daemon_api::protocol::answer::DetachTerminal>(rest.back().response->body));
  EXPECT_TRUE(client.closes());
  EXPECT_EQ(attached.finish(), std::nullopt);
}

// The visible rows of an emulator as text, one line each.
std::string visible_text(const vt::Terminal& screen) {
  std::string text;
  for (std::uint16_t row = 0; row < screen.rows(); ++row) {
    for (std::uint16_t col = 0; col < screen.cols(); ++col) {
      const vt::Cell* cell = screen.cell(row, col);
      if (cell) screen.append_cell_text(text, *cell);
    }
    text += '\n';
  }
  return text;
}

// What a screen client of the stream shows: every terminal-bytes and terminal-screen frame fed
// to an emulator of its size, as the attach client does.
struct ClientScreen {
  vt::Terminal model;
  bool saw_screen_frame = false;

  ClientScreen(std::uint16_t rows, std::uint16_t cols) : model(rows, cols) {}
  void take(const std::vector<Received>& frames) {
    for (const Received& frame : frames) {
      if (frame.bytes() || frame.screen()) model.feed(frame.payload);
      saw_screen_frame = saw_screen_frame || frame.screen();
    }
  }
  // Takes frames until a heartbeat's answer, so that every frame sent before it is in.
  void settle(StreamClient& client, const std::string& beat) {
    client.send(beat, daemon_api::protocol::method::Heartbeat{});
    take(client.until([&](const Received& f) { return f.is(beat); }));
  }
};

TEST_F(TerminalStreamTest, ScreenAttachSendsScreenFramesOnlyWhenTheBytesCannotDrawTheScreen) {
  const auto runtime = create_terminal();
  auto req = request(runtime.runtime_id, TerminalPresentation::Screen);
  req.rows = 10;
  req.cols = 40;
  Attachment attached = attach(req);
  StreamClient& client = *attached.client;
  ClientScreen shown(10, 40);

  std::vector<Received> opening =
      client.until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });
  ASSERT_GE(opening.size(), 4u);
  // The interactive client's size is the terminal's size now.
  EXPECT_EQ(body_of<daemon_api::protocol::TerminalResized>(opening[1]),
            (daemon_api::protocol::TerminalResized{{10, 40}}));
  EXPECT_TRUE(opening[opening.size() - 2].screen()) << "the screen frame comes right before terminal-ready";
  EXPECT_EQ(terminal(runtime.runtime_id)->current_size().cols, 40);
  shown.take(opening);

  // At the terminal's size the bytes draw the screen: no screen frames (the echo of a keystroke).
  shown.saw_screen_frame = false;
  client.type(kCommand);
  shown.take(client.until_output(kMarker));
  shown.settle(client, "beat-1");
  EXPECT_FALSE(shown.saw_screen_frame);

  // The screen the client should show: the terminal's, drawn at its size.
  const auto expected = [&] {
    vt::Terminal target(10, 40);
    target.feed(terminal(runtime.runtime_id)->with_emulator([](vt::Terminal& emulator) {
      return terminal::viewport_snapshot(emulator, 10, 40);
    }));
    return visible_text(target);
  };
  EXPECT_EQ(visible_text(shown.model), expected());

  // A smaller viewer takes the terminal to its size: the bytes no longer draw this client's
  // screen, and screen frames keep it right.
  auto small = request(runtime.runtime_id, TerminalPresentation::Screen);
  small.rows = 6;
  small.cols = 30;
  Attachment other = attach(small, "attach-2");
  other.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });
  other.client->type("echo other$((2+2))\n");
  other.client->until_output("other4");
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int beat = 0;
  do {
    shown.settle(client, "beat-small-" + std::to_string(++beat));
  } while (visible_text(shown.model) != expected() && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(shown.saw_screen_frame);
  EXPECT_EQ(visible_text(shown.model), expected());
  EXPECT_NE(visible_text(shown.model).find("other4"), std::string::npos);

  // Back at this client's size once the other viewer has gone: in step again, without frames.
  detach(other);
  shown.take(client.until([](const Received& f) {
    return f.is(daemon_api::protocol::kTerminalResizedId) &&
           std::get<daemon_api::protocol::TerminalResized>(f.response->body) ==
               daemon_api::protocol::TerminalResized{{10, 40}};
  }));
  client.type("echo again$((5+5))\n");
  shown.take(client.until_output("again10"));
  shown.settle(client, "beat-2");
  shown.saw_screen_frame = false;
  client.type("echo last$((6+6))\n");
  shown.take(client.until_output("last12"));
  shown.settle(client, "beat-3");
  EXPECT_FALSE(shown.saw_screen_frame);
  EXPECT_EQ(visible_text(shown.model), expected());
  detach(attached);
}

TEST_F(TerminalStreamTest, ReattachAfterASequenceReplaysOnlyTheMissingChunks) {
  const auto runtime = create_terminal();
  Attachment first = attach(request(runtime.runtime_id, TerminalPresentation::Raw));
  first.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalOutputId); });
  first.client->expect();  // screen
  first.client->type("echo one$((1+1))\n");
  std::uint64_t held = 0;
  for (const Received& frame : first.client->until_output("one2")) {
    if (frame.is(daemon_api::protocol::kTerminalOutputId)) held = announced_sequence(frame);
  }
  first.client->type("echo two$((1+1))\n");
  first.client->until_output("two2");
  detach(first);

  auto again = request(runtime.runtime_id, TerminalPresentation::Screen);
  again.after_sequence = held;
  Attachment second = attach(again);
  const auto frames =
      second.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });
  EXPECT_FALSE(body_of<daemon_api::protocol::AttachTerminalResponse>(frames[0]).replay_reset);
  ASSERT_TRUE(frames[1].is(daemon_api::protocol::kTerminalResizedId));
  // Announcement and bytes for each missing chunk, in order and without a gap, then the screen.
  std::uint64_t expected = held + 1;
  std::size_t i = 2;
  for (; i + 2 < frames.size(); i += 2) {
    EXPECT_EQ(announced_sequence(frames[i]), expected++);
    EXPECT_TRUE(frames[i + 1].bytes());
  }
  EXPECT_GT(expected, held + 1) << "nothing was replayed";
  EXPECT_TRUE(frames[i].screen());
  EXPECT_NE(output_of(frames).find("two2"), std::string::npos);
  EXPECT_EQ(output_of(frames).find("one2"), std::string::npos);
  // The client's screen is the screen frame, not the replay drawn again: at the terminal's size
  // live output needs no screen frames.
  second.client->type("echo three$((1+2))\n");
  std::vector<Received> live = second.client->until_output("three3");
  second.client->send("beat", daemon_api::protocol::method::Heartbeat{});
  for (const Received& frame : second.client->until([](const Received& f) { return f.is("beat"); })) {
    live.push_back(frame);
  }
  for (const Received& frame : live) EXPECT_FALSE(frame.screen()) << frame.payload;
  detach(second);

  // A client ahead of the terminal starts over.
  auto ahead = request(runtime.runtime_id, TerminalPresentation::Raw);
  ahead.after_sequence = 1'000'000;
  Attachment third = attach(ahead);
  EXPECT_TRUE(body_of<daemon_api::protocol::AttachTerminalResponse>(third.client->expect()).replay_reset);
  detach(third);
}

TEST_F(TerminalStreamTest, ResizeAnswersAndRedrawsOnlyWhenTheSizeChanges) {
  // A program that writes nothing: a shell's start-up output racing the resize could need a
  // correction of its own, which is not what this test is about.
  const auto runtime = create_terminal("cat");
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Screen));
  StreamClient& client = *attached.client;
  client.until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });

  client.send("r1", daemon_api::protocol::ResizeTerminalRequest{20, 100});
  const auto resized = client.until([](const Received& f) { return f.is("r1"); });
  EXPECT_TRUE(client.expect().screen()) << "a changed size redraws the screen";
  EXPECT_EQ(terminal(runtime.runtime_id)->current_size(), terminal::pty_size(20, 100));
  // The terminal's new size is announced too.
  client.until([](const Received& f) {
    return f.is(daemon_api::protocol::kTerminalResizedId) &&
           std::get<daemon_api::protocol::TerminalResized>(f.response->body) ==
               daemon_api::protocol::TerminalResized{{20, 100}};
  });

  // The same size again: an answer and no new screen.
  client.send("r2", daemon_api::protocol::ResizeTerminalRequest{20, 100});
  client.send("beat", daemon_api::protocol::method::Heartbeat{});
  std::vector<Received> after = client.until([](const Received& f) { return f.is("beat"); });
  for (const Received& frame : after) EXPECT_FALSE(frame.screen());

  // 0 x 0 is taken as 1 x 1.
  client.send("r3", daemon_api::protocol::ResizeTerminalRequest{0, 0});
  client.until([](const Received& f) { return f.is("r3"); });
  EXPECT_EQ(terminal(runtime.runtime_id)->current_size(), terminal::pty_size(1, 1));
  detach(attached);
}

TEST_F(TerminalStreamTest, ReadOnlyStreamCannotTypeOrResize) {
  const auto runtime = create_terminal();
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Raw, /*read_only=*/true));
  StreamClient& client = *attached.client;
  EXPECT_TRUE(body_of<daemon_api::protocol::AttachTerminalResponse>(client.expect()).read_only);
  const terminal::PtySize before = terminal(runtime.runtime_id)->current_size();

  client.type("echo ro$((2+3))\n");
  client.send("r", daemon_api::protocol::ResizeTerminalRequest{5, 5});
  client.send("s", daemon_api::protocol::method::Status{});
  const auto refused = client.until([](const Received& f) { return f.is("s"); });
  for (const Received& frame : refused) {
    if (frame.is("r") || frame.is("s")) {
      const auto& error = body_of<daemon_api::protocol::ErrorResponse>(frame);
      EXPECT_EQ(error.code, "invalid_terminal_control");
      EXPECT_EQ(error.message, "this request is not valid on a terminal stream");
    }
  }
  EXPECT_EQ(terminal(runtime.runtime_id)->current_size(), before);
  EXPECT_EQ(output_of(refused).find("ro5"), std::string::npos);
  detach(attached);
}

TEST_F(TerminalStreamTest, OpeningFailures) {
  // Unknown runtime: nothing is written.
  Attachment unknown = attach(request("no-such-runtime", TerminalPresentation::Raw));
  EXPECT_EQ(unknown.finish(), "terminal does not exist");
  EXPECT_EQ(unknown.client->next(), std::nullopt);

  // An agent runtime.
  daemon_api::protocol::RuntimeDescriptor agent;
  agent.runtime_id = "agent-1";
  agent.kind = vocabulary::RuntimeKind::Agent;
  insert_descriptor(agent);
  Attachment wrong = attach(request("agent-1", TerminalPresentation::Raw), "a1");
  const Received error = wrong.client->expect();
  EXPECT_TRUE(error.is("a1"));
  EXPECT_EQ(body_of<daemon_api::protocol::ErrorResponse>(error),
            (daemon_api::protocol::ErrorResponse{"wrong_runtime_kind", "runtime is not a terminal"}));
  EXPECT_EQ(wrong.finish(), std::nullopt);

  // Catalogued as a terminal, but not running.
  daemon_api::protocol::RuntimeDescriptor gone;
  gone.runtime_id = "gone-1";
  insert_descriptor(gone);
  Attachment stale = attach(request("gone-1", TerminalPresentation::Raw));
  EXPECT_EQ(stale.finish(), "terminal is no longer running");
}

TEST_F(TerminalStreamTest, ClientProtocolViolationsEndTheStream) {
  const auto runtime = create_terminal();
  struct Case {
    FrameKind kind;
    std::string payload;
    std::string failure_prefix;
  };
  const std::vector<Case> cases = {
      {FrameKind::TerminalScreen, "x", "screen snapshots are daemon-to-client only"},
      {FrameKind::Json, "{not json", "invalid terminal control request: "},
  };
  for (const Case& c : cases) {
    Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Screen));
    attached.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });
    attached.client->send_frame(c.kind, c.payload);
    EXPECT_TRUE(attached.client->closes());
    const std::optional<std::string> failure = attached.finish();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->rfind(c.failure_prefix, 0), 0u) << *failure;
  }
}

TEST_F(TerminalStreamTest, EndedTerminalDeliversItsLastOutputThenTheEndNotice) {
  const auto runtime = create_terminal("sleep 0.5; echo last$((3*3))");
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Raw));
  const auto frames =
      attached.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalEndedId); });
  EXPECT_NE(output_of(frames).find("last9"), std::string::npos);
  EXPECT_EQ(body_of<daemon_api::protocol::ErrorResponse>(frames.back()),
            (daemon_api::protocol::ErrorResponse{"terminal_ended", "the terminal process has exited"}));
  EXPECT_TRUE(attached.client->closes());
  EXPECT_EQ(attached.finish(), std::nullopt);
}

TEST_F(TerminalStreamTest, SlowClientCatchesUpWithoutLosingOutput) {
  // Far more chunks than the output broadcast keeps, all still within the output history.
  const auto runtime = create_terminal("sleep 0.3; seq 1 200000");
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Screen));
  StreamClient& client = *attached.client;
  client.until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalReadyId); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the client falls behind

  const auto frames = client.until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalEndedId); });
  std::optional<std::uint64_t> previous;
  for (const Received& frame : frames) {
    if (!frame.is(daemon_api::protocol::kTerminalOutputId)) continue;
    const std::uint64_t sequence = announced_sequence(frame);
    if (previous) {
      EXPECT_EQ(sequence, *previous + 1);
    }
    previous = sequence;
  }
  EXPECT_GT(previous.value_or(0), terminal::kOutputBroadcastCapacity);
  const std::string output = output_of(frames);
  EXPECT_NE(output.find("\r\n100000\r\n100001\r\n"), std::string::npos);
  EXPECT_NE(output.find("\r\n199999\r\n200000\r\n"), std::string::npos);
  EXPECT_EQ(attached.finish(), std::nullopt);
}

// A paste larger than a program's input holds, into a program that does not read yet: the rest
// waits for room off the event loop, so another terminal's client is still served; once the
// program reads, all of the paste reaches it.
TEST_F(TerminalStreamTest, APasteWaitingForRoomHoldsUpNoOtherTerminal) {
  constexpr std::size_t kPaste = 512 * 1024;
  const auto stuck = create_terminal("stty raw -echo; echo waiting; while [ ! -e go ]; do sleep 0.05; done; head -c " +
                                     std::to_string(kPaste) + " | wc -c; sleep 60");
  const auto other = create_terminal();
  Attachment pasting = attach(request(stuck.runtime_id, TerminalPresentation::Raw), "attach-stuck");
  pasting.client->until_output("waiting");
  pasting.client->type(std::string(kPaste, 'x'));

  Attachment typing = attach(request(other.runtime_id, TerminalPresentation::Raw), "attach-other");
  typing.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalOutputId); });
  typing.client->type(kCommand);
  typing.client->until_output(kMarker);

  std::ofstream(dir.path() / "go").close();
  pasting.client->until_output(std::to_string(kPaste));
  detach(typing);
  detach(pasting);
}

TEST_F(TerminalStreamTest, TypingAnAgentProgramRecordsItsProvider) {
  const auto runtime = create_terminal();
  Attachment attached = attach(request(runtime.runtime_id, TerminalPresentation::Raw));
  attached.client->until([](const Received& f) { return f.is(daemon_api::protocol::kTerminalOutputId); });
  // A path that does not exist: the shell only reports it.
  attached.client->type("FOO=1 env /nonexistent-dir/claude --version\n");
  attached.client->send("beat", daemon_api::protocol::method::Heartbeat{});
  attached.client->until([](const Received& f) { return f.is("beat"); });

  const auto updated = descriptor(runtime.runtime_id);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->title, "claude");
  EXPECT_EQ(updated->agent, (daemon_api::protocol::RuntimeAgent{"claude", std::nullopt}));
  const auto saved = persistence::read_json<catalog::RuntimeCatalog>(paths.catalog());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->get(runtime.runtime_id)->title, "claude");
  detach(attached);
}

}  // namespace
}  // namespace zorvane::daemon::server::test
