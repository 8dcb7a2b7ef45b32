// Images of tool results as live artifacts: which image blocks give references, what they say,
// and how a resolve checks the transcript's bytes again.

#include "agent_runtime/claude/artifacts.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zorvane::agent_runtime::claude {
// Named, not anonymous: the folder's test files share unity batches.
namespace artifacts_test {

namespace fs = std::filesystem;

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
std::string le16(int v) { return bytes_of({v & 0xff, v >> 8 & 0xff}); }
std::string le24(int v) { return bytes_of({v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff}); }
std::string be16(int v) { return bytes_of({v >> 8 & 0xff, v & 0xff}); }
std::string be32(int v) { return be16(v >> 16) + be16(v & 0xffff); }

std::string png(int width, int height) {
  return "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(width) + be32(height) + bytes_of({8, 2, 0, 0, 0});
}
std::string jpeg(int width, int height) {
  return bytes_of({0xff, 0xd8, 0xff, 0xe0, 0, 16}) + std::string(14, 'j') + bytes_of({0xff, 0xc0, 0, 17, 8}) +
         be16(height) + be16(width) + bytes_of({3});
}
std::string gif(int width, int height) { return "GIF89a" + le16(width) + le16(height) + std::string(4, '\0'); }
std::string webp(int width, int height) {
  return "RIFF" + le16(100) + le16(0) + "WEBPVP8X" + le16(10) + le16(0) + std::string(4, '\0') + le24(width - 1) +
         le24(height - 1);
}

nlohmann::json image_block(const std::string& media_type, const std::string& data) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}
nlohmann::json image_block_of(const std::string& media_type, const std::string& bytes) {
  return image_block(media_type, util::base64_encode(bytes));
}

// One session "s1" whose transcript holds the message "m1" with the given content.
struct ArtifactFixture {
  zorvane::test::TempDir tmp;
  fs::path transcript = tmp / "config/projects/proj/s1.jsonl";
  ClaudeArtifactResolver resolver{claude_session::ClaudeSessionStore(tmp / "manifest.json", {tmp / "config/projects"})};

  ArtifactFixture() {
    fs::create_directories(transcript.parent_path());
    write(tmp / "manifest.json", R"({"session_id":"s1"})");
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void write_message(const nlohmann::json& content, const std::string& uuid = "m1") const {
    const nlohmann::json entry{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", content}}}};
    write(transcript, R"({"type":"user","uuid":"other"})"
                      "\n" +
                          entry.dump() + "\n");
  }
  std::string resolve_text(const std::string& id) {
    auto result = resolver.resolve(id);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    return "ok";
  }
};

TEST(ClaudeArtifacts, ImageBlocksGiveCheckedReferencesThatResolveToTheirBytes) {
  ArtifactFixture f;
  std::string non_canonical = util::base64_encode(png(1, 1));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ASSERT_TRUE(non_canonical.ends_with("=") && !non_canonical.ends_with("=="));
  char& last = non_canonical[non_canonical.size() - 2];
  last = alphabet[alphabet.find(last) ^ 1];

  struct Expected {
    std::uint64_t index;
    std::string media_type;
    std::string bytes;
    nlohmann::json width, height;
  };
  const std::string short_png = "\x89PNG\r\n\x1a\n" + be32(13);  // too short for its size
  nlohmann::json content = nlohmann::json::array({
      {{"type", "text"}, {"text", "before"}},
      image_block_of("image/png", png(640, 480)),
      image_block_of("image/jpg", jpeg(320, 200)),
      image_block_of("image/gif", gif(300, 100)),
      image_block_of("image/webp", webp(10000, 8000)),
      image_block_of("image/png", short_png),
      image_block_of("image/png", png(640, 480)),
      // Skipped: a type its bytes do not show, no known format, bad or non-canonical Base64,
      // nothing at all, a source that is not Base64, no declared type.
      image_block_of("image/png", gif(1, 1)),
      image_block_of("image/png", "not an image at all"),
      image_block("image/png", "iVBORw0KGgo"),
      image_block("image/png", non_canonical),
      image_block("image/png", ""),
      {{"type", "image"}, {"source", {{"type", "url"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}},
      {{"type", "image"}, {"source", {{"type", "base64"}, {"data", util::base64_encode(png(1, 1))}}}},
  });
  const Expected expected[] = {
      {1, "image/png", png(640, 480), 640, 480},     {2, "image/jpeg", jpeg(320, 200), 320, 200},
      {3, "image/gif", gif(300, 100), 300, 100},     {4, "image/webp", webp(10000, 8000), 10000, 8000},
      {5, "image/png", short_png, nullptr, nullptr}, {6, "image/png", png(640, 480), 640, 480},
  };
  f.write_message(content);

  const nlohmann::json refs = live_image_refs(f.resolver, "m1", content);
  ASSERT_EQ(refs.size(), std::size(expected)) << refs.dump();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Expected& e = expected[i];
    const nlohmann::json& ref = refs[i];
    const std::string id = ref["artifact_id"];
    EXPECT_EQ(ref, (nlohmann::json{{"artifact_id", id},
                                   {"media_type", e.media_type},
                                   {"byte_size", e.bytes.size()},
                                   {"sha256", util::sha256_hex(e.bytes)},
                                   {"width", e.width},
                                   {"height", e.height}}))
        << e.index;
    auto resolved = f.resolver.resolve(id);
    ASSERT_TRUE(std::holds_alternative<worker::ResolvedArtifact>(resolved)) << std::get<std::string>(resolved);
    EXPECT_EQ(std::get<worker::ResolvedArtifact>(resolved).media_type, e.media_type);
    EXPECT_EQ(std::get<worker::ResolvedArtifact>(resolved).bytes, e.bytes) << e.index;
  }
  // The same image twice: two artifacts of one digest.
  EXPECT_NE(refs[0]["artifact_id"], refs[5]["artifact_id"]);
  EXPECT_TRUE(util::is_lower_hyphenated_v4(refs[0]["artifact_id"].get<std::string>()));
  EXPECT_EQ(live_image_refs(f.resolver, "m1", "text content"), nlohmann::json::array());
}

TEST(ClaudeArtifacts, DecodedSizeMustBeOneByteTo64MiB) {
  ArtifactFixture f;
  const std::string magic = "\x89PNG\r\n\x1a\n";
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {kMaxImageBytes, 1}, {kMaxImageBytes + 1, 0}};
  for (const auto& [size, references] : cases) {
    std::string bytes = size ? magic + std::string(size - magic.size(), '\0') : "";
    const nlohmann::json content = nlohmann::json::array({image_block_of("image/png", bytes)});
    bytes = {};
    const nlohmann::json refs = live_image_refs(f.resolver, "m1", content);
    EXPECT_EQ(refs.size(), references) << size;
    if (!refs.empty()) {
      EXPECT_EQ(refs[0]["byte_size"], size);
    }
  }
}

TEST(ClaudeArtifacts, ResolveChecksTheTranscriptAgain) {
  const std::string image = png(64, 32);
  std::string same_length = image;
  same_length.back() ^= 1;
  struct Case {
    const char* what;
    std::function<void(ArtifactFixture&)> change;
    std::string expected;
  };
  const nlohmann::json text = {{"type", "text"}, {"text", "t"}};
  const Case cases[] = {
      {"unchanged, though the agent moved on to another session",
       [](ArtifactFixture& f) { f.write(f.tmp / "manifest.json", R"({"session_id":"s2"})"); }, "ok"},
      {"bytes rewritten at the same length",
       [&](ArtifactFixture& f) {
         f.write_message({text, image_block_of("image/png", same_length)});
       },
       "live artifact digest mismatch"},
      {"bytes of another length",
       [&](ArtifactFixture& f) {
         f.write_message({text, image_block_of("image/png", image + "x")});
       },
       "live artifact size mismatch"},
      {"declared as another type",
       [&](ArtifactFixture& f) {
         f.write_message({text, image_block_of("image/gif", image)});
       },
       "live artifact media type does not match its contents"},
      {"data too long to decode",
       [&](ArtifactFixture& f) {
         f.write_message({text, image_block("image/png", std::string(kMaxImageBase64Chars + 3, 'A'))});
       },
       "Claude message m1 image 1: image data is larger than 64 MiB"},
      {"the block gone",
       [&](ArtifactFixture& f) {
         f.write_message({text, text});
       },
       "Claude message m1 image 1: image not found"},
      {"the message gone",
       [&](ArtifactFixture& f) {
         f.write_message({text, image_block_of("image/png", image)}, "m2");
       },
       "Claude message m1 is not yet present in its transcript"},
      {"the transcript replaced by a link",
       [](ArtifactFixture& f) {
         fs::rename(f.transcript, f.tmp / "moved.jsonl");
         fs::create_symlink(f.tmp / "moved.jsonl", f.transcript);
       },
       "Claude transcript s1.jsonl was not found in the configured session store"},
  };
  for (const Case& c : cases) {
    ArtifactFixture f;
    const nlohmann::json content = {text, image_block_of("image/png", image)};
    f.write_message(content);
    const nlohmann::json refs = live_image_refs(f.resolver, "m1", content);
    ASSERT_EQ(refs.size(), 1u);
    c.change(f);
    EXPECT_EQ(f.resolve_text(refs[0]["artifact_id"]), c.expected) << c.what;
    EXPECT_EQ(f.resolve_text("00000000-0000-4000-8000-000000000000"), "live artifact not found");
  }
}

}  // namespace artifacts_test
}  // namespace zorvane::agent_runtime::claude
