/*
 * RuntimeCatalog holds runtime descriptors in a map by runtime id, an order list that list()
 * follows, and a revision counter. The tests cover allocate and new_runtime, title bounds, insert,
 * remove, and normalize_order on a hand-built order. They then check the catalogue file: golden
 * text, owner-only mode, compact form, and which keys a read requires.
 */
#include "daemon/catalog/runtime_catalog.hpp"
#include "persistence/state_file.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorvane::daemon::catalog {
namespace {

namespace fs = std::filesystem;
using daemon_api::protocol::RuntimeDescriptor;
using vocabulary::RuntimeKind;
using vocabulary::RuntimeState;
using vocabulary::TerminalActivity;

// A bare descriptor with the given id and title and cwd /w; the other fields keep their defaults.
RuntimeDescriptor runtime(const std::string& id, const std::string& title = "t") {
  RuntimeDescriptor d;
  d.runtime_id = id;
  d.title = title;
  d.cwd = "/w";
  return d;
}

// Ids in list order, so listings compare compactly.
std::vector<std::string> ids(const std::vector<RuntimeDescriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.runtime_id);
  return out;
}

// Each allocate gets a lower-case hyphenated version 4 id, starts in Starting state, is appended
// to order and bumps the revision. Only a Terminal gets an Idle activity, and neither gets a
// terminal title or an agent.
TEST(RuntimeCatalogTest, AllocateMakesAStartingRuntimeWithAFreshId) {
  RuntimeCatalog catalog;
  const RuntimeDescriptor terminal = catalog.allocate(RuntimeKind::Terminal, "Terminal", "/home/u");
  const RuntimeDescriptor agent = catalog.allocate(RuntimeKind::Agent, "Agent", "/w");

  EXPECT_TRUE(util::is_lower_hyphenated_v4(terminal.runtime_id)) << terminal.runtime_id;
  EXPECT_NE(terminal.runtime_id, agent.runtime_id);
  EXPECT_EQ(terminal.state, RuntimeState::Starting);
  EXPECT_EQ(terminal.title, "Terminal");
  EXPECT_EQ(terminal.cwd, "/home/u");
  EXPECT_EQ(terminal.terminal_activity, TerminalActivity::Idle);
  EXPECT_FALSE(terminal.terminal_title);
  EXPECT_FALSE(terminal.agent);
  EXPECT_EQ(agent.kind, RuntimeKind::Agent);
  EXPECT_FALSE(agent.terminal_activity);

  EXPECT_EQ(catalog.revision, 2u);
  EXPECT_EQ(catalog.order, (std::vector<std::string>{terminal.runtime_id, agent.runtime_id}));
  EXPECT_EQ(catalog.get(agent.runtime_id), agent);
}

// a is one byte short of kMaxTitleBytes, so a+b fits exactly and a+bc loses c. A two-byte é would
// end one past the limit and is dropped whole, leaving kMaxTitleBytes - 1 bytes. The three-byte
// character after a.substr(1) likewise ends one past the limit and goes.
TEST(RuntimeCatalogTest, TitlesAreCutOnACharacterBoundary) {
  const std::string a(kMaxTitleBytes - 1, 'a');
  struct Case {
    std::string title;
    std::string kept;
  };
  const Case cases[] = {
      {a + "b", a + "b"},
      {a + "bc", a + "b"},
      {a + "\u00e9", a},                      // two bytes across the limit
      {a.substr(1) + "\u4e2d", a.substr(1)},  // three bytes, one past the limit
      {a + "b" + std::string(6 << 20, 'x'), a + "b"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(new_runtime(RuntimeKind::Terminal, test.title, "/").title, test.kept);
  }

  // Titles of a catalogue saved before they were bounded are cut when it is read.
  RuntimeCatalog catalog;
  RuntimeDescriptor old = catalog.allocate(RuntimeKind::Terminal, "t", "/");
  old.title = std::string(6 << 20, 'x');
  old.terminal_title = std::string(6 << 20, 'y');
  catalog.insert(old);
  catalog.bound_titles();
  EXPECT_EQ(catalog.get(old.runtime_id)->title, std::string(kMaxTitleBytes, 'x'));
  EXPECT_EQ(catalog.get(old.runtime_id)->terminal_title, std::string(kMaxTitleBytes, 'y'));
}

// insert returns nothing for a new id and the previous descriptor for a replaced one. Every insert
// bumps the revision, and a replacement keeps its place.
TEST(RuntimeCatalogTest, InsertReplacesInPlaceAndAlwaysCounts) {
  RuntimeCatalog catalog;
  EXPECT_FALSE(catalog.insert(runtime("a", "first")));
  EXPECT_FALSE(catalog.insert(runtime("b")));
  const auto replaced = catalog.insert(runtime("a", "second"));

  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->title, "first");
  EXPECT_EQ(catalog.revision, 3u);
  EXPECT_EQ(catalog.order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(catalog.get("a")->title, "second");
  EXPECT_FALSE(catalog.get("c"));
}

// list follows order, so the hand-made duplicate a shows up twice, giving three entries. Removing
// a missing id leaves the revision at 10; removing a drops both of its order entries and bumps the
// revision once.
TEST(RuntimeCatalogTest, RemoveDropsEveryOccurrenceAndCountsOnlyRealRemovals) {
  RuntimeCatalog catalog;
  catalog.insert(runtime("a"));
  catalog.insert(runtime("b"));
  catalog.order = {"a", "b", "a"};
  catalog.revision = 10;

  EXPECT_FALSE(catalog.remove("missing"));
  EXPECT_EQ(catalog.revision, 10u);
  EXPECT_EQ(catalog.list().size(), 3u);

  const auto removed = catalog.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->runtime_id, "a");
  EXPECT_EQ(catalog.revision, 11u);
  EXPECT_EQ(catalog.order, (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(catalog.list()), (std::vector<std::string>{"b"}));
}

// Order entries that have a runtime are kept as written, the repeated d included. x is dropped,
// and runtimes not listed are appended, here a then c. The revision stays at 4.
TEST(RuntimeCatalogTest, NormalizeOrderRepairsAFileOrder) {
  RuntimeCatalog catalog;
  for (const char* id : {"b", "a", "d", "c"}) catalog.runtimes.emplace(id, runtime(id));
  // "x" is unknown, "d" is listed twice, "a" and "c" are missing.
  catalog.order = {"x", "d", "b", "d"};
  catalog.revision = 4;

  catalog.normalize_order();

  EXPECT_EQ(catalog.order, (std::vector<std::string>{"d", "b", "d", "a", "c"}));
  EXPECT_EQ(ids(catalog.list()), (std::vector<std::string>{"d", "b", "d", "a", "c"}));
  EXPECT_EQ(catalog.revision, 4u);
}

// Byte order, not letter order: B (0x42) comes before a (0x61), then b, and é, whose first byte is
// 0xC3, comes last.
TEST(RuntimeCatalogTest, NormalizeOrderSortsMissingIdsByBytes) {
  RuntimeCatalog catalog;
  for (const char* id : {"b", "B", "\xc3\xa9", "a"}) catalog.runtimes.emplace(id, runtime(id));
  catalog.normalize_order();
  EXPECT_EQ(catalog.order, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Each test gets its own temporary directory; the catalogue file sits in a state subdirectory of
// it.
class RuntimeCatalogFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "state" / "catalog.json";
};

// An empty catalogue still writes a file, and it matches catalog_empty.json.
TEST_F(RuntimeCatalogFileTest, EmptyCatalogFile) {
  RuntimeCatalog catalog;
  EXPECT_TRUE(catalog.list().empty());
  persistence::write_json_atomic(file, catalog);
  EXPECT_EQ(test::read_file(file),
            test::read_file(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / "catalog_empty.json"));
}

TEST_F(RuntimeCatalogFileTest, RoundTripMatchesGoldenWithPrivateMode) {
  RuntimeCatalog catalog;
  RuntimeDescriptor agent = runtime("22222222-2222-4222-8222-222222222222", "Agent");
  agent.kind = RuntimeKind::Agent;
  agent.state = RuntimeState::Running;
  agent.agent = daemon_api::protocol::RuntimeAgent{"claude", "s-1"};
  RuntimeDescriptor terminal = runtime("11111111-1111-4111-8111-111111111111", "Terminal");
  terminal.terminal_activity = TerminalActivity::Working;
  terminal.terminal_title = "vim";
  catalog.insert(agent);
  catalog.insert(terminal);

  persistence::write_json_atomic(file, catalog);

  const std::string text = test::read_file(file);
  EXPECT_EQ(text, test::read_file(zorvane::test::in_source(ZORVANE_TEST_DATA_FOLDER) / "catalog.json"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The mask drops the file-type bits, so only the permission bits are compared with 0600.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto read = persistence::read_json<RuntimeCatalog>(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, catalog);
  // The handoff manifest carries the compact form of the same record.
  EXPECT_EQ(json::decode<RuntimeCatalog>(json::to_compact(catalog)), catalog);
  // The compact form holds no spaces or newlines at all, unlike the pretty file text.
  EXPECT_EQ(json::to_compact(catalog).find_first_of(" \n"), std::string::npos);
}

TEST_F(RuntimeCatalogFileTest, MissingFileIsNoCatalog) { EXPECT_FALSE(persistence::read_json<RuntimeCatalog>(file)); }

// Every failure comes as IoError of kind InvalidData whose text contains the decoder's message. A
// revision of -1 fails as an invalid value, and an unknown key, even one holding an object, is
// skipped.
TEST_F(RuntimeCatalogFileTest, EveryKeyIsRequiredAndOthersAreIgnored) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"revision":1,"runtimes":{}})", "missing field `order`"},
      {R"({"runtimes":{},"order":[]})", "missing field `revision`"},
      {R"({"revision":1,"order":[]})", "missing field `runtimes`"},
      {R"({"revision":1,"revision":2,"runtimes":{},"order":[]})", "duplicate field `revision`"},
      {R"({"revision":-1,"runtimes":{},"order":[]})", "invalid value"},
      {R"({"revision":1,"runtimes":{},"order":[],"extra":{"x":1}})", ""},
  };
  for (const Case& c : cases) {
    test::write_file(file, c.text);
    if (*c.error == '\0') {
      EXPECT_EQ(persistence::read_json<RuntimeCatalog>(file)->revision, 1u) << c.text;
      continue;
    }
    try {
      persistence::read_json<RuntimeCatalog>(file);
      // Reaching this line means the read accepted a text it should refuse.
      ADD_FAILURE() << "read " << c.text;
    } catch (const util::IoError& e) {
      EXPECT_EQ(e.kind(), util::IoErrorKind::InvalidData);
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zorvane::daemon::catalog
