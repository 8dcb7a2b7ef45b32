/*
 * Checks FrameDecoder, which buffers appended bytes and hands back whole protocol frames from
 * next(), against headers built by encode_frame_header. Feeding a three-frame stream one byte at a
 * time and draining next() after each byte shows that a frame comes out only once it is complete.
 * Bad headers make next() throw ProtocolError.
 */
#include "terminal_cli/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvane::terminal_cli {
namespace {

namespace protocol = daemon::protocol;

// The encoded header followed by the raw payload bytes.
std::string frame(protocol::FrameKind kind, std::string_view payload) {
  const auto header = protocol::encode_frame_header(kind, payload.size());
  return std::string(header.begin(), header.end()) + std::string(payload);
}

TEST(FrameDecoder, FramesSplitAnywhereComeOutWhole) {
  const std::string stream = frame(protocol::FrameKind::Json, "{\"a\":1}") +
                             frame(protocol::FrameKind::TerminalBytes, "") +
                             frame(protocol::FrameKind::TerminalScreen, std::string(70000, 'x'));
  FrameDecoder decoder;
  std::vector<protocol::Frame> frames;
  for (char byte : stream) {
    decoder.append(std::string_view(&byte, 1));
    while (auto next = decoder.next()) frames.push_back(std::move(*next));
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, protocol::FrameKind::Json);
  EXPECT_EQ(frames[0].payload, "{\"a\":1}");
  EXPECT_EQ(frames[1].kind, protocol::FrameKind::TerminalBytes);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_EQ(frames[2].payload, std::string(70000, 'x'));
  EXPECT_TRUE(decoder.empty());

  // A partial header yields no frame but stays buffered, so empty() turns false.
  decoder.append(stream.substr(0, 3));
  EXPECT_FALSE(decoder.next());
  EXPECT_FALSE(decoder.empty());
}

TEST(FrameDecoder, RefusesBadHeaders) {
  FrameDecoder unknown;
  // A header whose kind is not one the protocol knows.
  unknown.append(std::string("\0\0\0\1\x09x", 6));
  EXPECT_THROW(unknown.next(), protocol::ProtocolError);
  FrameDecoder oversized;
  // A header whose announced size is refused as oversized.
  oversized.append(std::string("\x01\0\0\1\x01", 5));
  EXPECT_THROW(oversized.next(), protocol::ProtocolError);
}

}  // namespace
}  // namespace zorvane::terminal_cli
