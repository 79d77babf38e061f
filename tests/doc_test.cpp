// The documentation runs as printed: every ```lua block of README.md and docs/*.md that is not
// marked `<!-- not runnable -->` runs through moonbridge-run against the demo application,
// exits 0, and prints what its `--> text` comments say it prints (tests/doc_blocks.h has the
// conventions). Each block is a test of its own, named after its document and line; a block
// named by a `file:` marker runs as that file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/doc_blocks.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the block from a folder of its own (the blocks run side by side), where every block of
// its document that a `file:` marker names lies under its name (so a block may dofile or
// require one), as a reader would run it beside them.
Outcome RunBlock(const docs::Block& b) {
  fs::path dir = fs::path(MOONBRIDGE_WORK) / "doc_blocks" / b.label();
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const docs::Block& f : docs::LuaBlocks(docs::ReadFile(MOONBRIDGE_SOURCE_DIR "/" + b.doc), b.doc))
    if (!f.fileName().empty()) std::ofstream(dir / f.fileName(), std::ios::binary) << f.code;
  std::string name = b.fileName().empty() ? b.label() + ".lua" : b.fileName();
  if (b.fileName().empty()) std::ofstream(dir / name, std::ios::binary) << b.code;
  std::string command = "cd " + Quoted(dir.string()) + " && " + Quoted(MOONBRIDGE_RUN) + " " +
                        Quoted(name) + " </dev/null >" + Quoted(name + ".out") + " 2>" +
                        Quoted(name + ".err");
  Outcome r;
  int raw = std::system(command.c_str());
  r.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = docs::ReadFile((dir / (name + ".out")).string());
  r.err = docs::ReadFile((dir / (name + ".err")).string());
  return r;
}

std::vector<docs::Block> RunnableBlocks() {
  std::vector<docs::Block> runnable;
  for (const docs::Block& b : docs::DocumentationBlocks(MOONBRIDGE_SOURCE_DIR))
    if (b.runnable()) runnable.push_back(b);
  return runnable;
}

class DocBlock : public ::testing::TestWithParam<docs::Block> {};

TEST_P(DocBlock, RunsAndShowsWhatItSays) {
  const docs::Block& b = GetParam();
  ASSERT_TRUE(fs::exists(MOONBRIDGE_RUN)) << MOONBRIDGE_RUN << " is missing";
  Outcome r = RunBlock(b);
  EXPECT_EQ(r.status, 0) << b.doc << ":" << b.line << "\n" << b.code << "\nstdout:\n"
                         << r.out << "stderr:\n" << r.err;
  std::string missing;
  EXPECT_TRUE(docs::OutputShows(r.out, docs::ExpectedOutput(b.code), &missing))
      << b.doc << ":" << b.line << ": no line shows '" << missing << "'\n" << b.code
      << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocBlock, ::testing::ValuesIn(RunnableBlocks()),
                         [](const ::testing::TestParamInfo<docs::Block>& info) {
                           return info.param.label();
                         });

// The reader's conventions, held against a small text: what is extracted, and that the output
// check can fail.
TEST(DocConventions, BlocksMarkersAndShownOutput) {
  const char kText[] =
      "Text.\n"
      "```lua\n"
      "print(1 + 1)   --> 2\n"
      "```\n"
      "<!-- not runnable -->\n"
      "```lua\n"
      "local M = {}\n"
      "```\n"
      "```sh\n"
      "echo no\n"
      "```\n"
      "1. A list:\n"
      "   <!-- file: orders.lua -->\n"
      "   ```lua\n"
      "   print('a', 'b')  --> a b\n"
      "   print(t)         --> table: 0x…\n"
      "   ```\n";
  std::vector<docs::Block> b = docs::LuaBlocks(kText, "x.md");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].line, 2);
  EXPECT_TRUE(b[0].runnable());
  EXPECT_FALSE(b[1].runnable());
  EXPECT_EQ(b[2].fileName(), "orders.lua");
  EXPECT_EQ(b[2].code, "print('a', 'b')  --> a b\nprint(t)         --> table: 0x…\n");

  std::vector<std::string> shown = docs::ExpectedOutput(b[2].code);
  ASSERT_EQ(shown, (std::vector<std::string>{"a b", "table: 0x…"}));
  EXPECT_TRUE(docs::OutputShows("a\tb\nother\ntable: 0x55d0\n", shown, nullptr));
  std::string missing;
  EXPECT_FALSE(docs::OutputShows("table: 0x55d0\na\tb\n", shown, &missing));
  EXPECT_EQ(missing, "table: 0x…");
  EXPECT_FALSE(docs::OutputShows("a c\n", {"a b"}, nullptr));
  EXPECT_FALSE(docs::LineMatches("u_counter (userdata: 0x1)", "u_counter (…), destroyed"));
  EXPECT_TRUE(docs::LineMatches("module 'm' not found:", "module 'm' not found: ..."));
  EXPECT_TRUE(docs::LineMatches("false\tx.lua:9: bad", "false …: bad"));
  EXPECT_FALSE(docs::LineMatches("false\tx.lua:9: bad", "true …: bad"));
}

}  // namespace
