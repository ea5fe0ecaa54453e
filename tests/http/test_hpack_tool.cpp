// The vantrel-hpack command-line tool, run as a program.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "hpack_story_support.h"

namespace {

// Status stays -1 when the tool did not exit normally. Lines holds the tool's standard output,
// split into lines.
struct ToolRun {
  int Status = -1;
  std::vector<std::string> Lines;
};

class HpackTool : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name go into the path, so parallel runs and different tests each
    // get their own directory.
    FDir = std::filesystem::temp_directory_path() /
           ("vantrel-hpack-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // Writes one input line per element, runs the tool through the shell with stdin and stdout
  // redirected to files, then reads the output back line by line.
  ToolRun Run(const std::string& aArgs, const std::vector<std::string>& aInput) {
    const auto in = FDir / "in.txt", out = FDir / "out.txt";
    {
      std::ofstream f(in);
      for (const auto& l : aInput) f << l << '\n';
    }
    // Only the tool path and the file paths are quoted. aArgs is left unquoted so the shell splits
    // it into separate arguments.
    const std::string cmd = std::string("'") + VANTREL_HPACK_TOOL + "' " + aArgs + " < '" + in.string() + "' > '" +
                            out.string() + "'";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);) r.Lines.push_back(l);
    return r;
  }

  std::filesystem::path FDir;
};

// Gives the form the tool reads and writes, with each field as a two-element [name, value] array.
std::string PairsJSON(const TduxHTTP2_HeaderList& aHeaders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : aHeaders) list.push_back(nlohmann::json::array({f.Name, f.Value}));
  return list.dump();
}

}  // namespace

TEST_F(HpackTool, EncodeThenDecodeGivesTheListsBackInEveryHuffmanMode) {
  auto story = LoadHpackStories("raw-data").front();
  // Keeps at most the first 40 cases of the story, which is enough to test the tool while keeping
  // each run short.
  story.Cases.resize(std::min<std::size_t>(story.Cases.size(), 40));
  std::vector<std::string> lists;
  for (const auto& c : story.Cases) lists.push_back(PairsJSON(c.Headers));
  // Both the encode and the decode run use a table size of 8192, so the dynamic tables on both
  // sides stay the same.
  for (const std::string mode : {"always", "never", "ifsmaller"}) {
    const ToolRun enc = Run("encode --huffman " + mode + " --table-size 8192", lists);
    ASSERT_EQ(enc.Status, 0) << mode;
    ASSERT_EQ(enc.Lines.size(), lists.size());
    for (const auto& l : enc.Lines) ASSERT_EQ(l.find_first_not_of("0123456789abcdef"), std::string::npos) << l;
    const ToolRun dec = Run("decode --table-size 8192", enc.Lines);
    ASSERT_EQ(dec.Status, 0) << mode;
    ASSERT_EQ(dec.Lines.size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i)
      EXPECT_EQ(nlohmann::json::parse(dec.Lines[i]), nlohmann::json::parse(lists[i])) << mode << " line " << i;
  }
}

TEST_F(HpackTool, DecodesAnotherEncodersStory) {
  const auto story = LoadHpackStories("haskell-http2-linear-huffman").front();
  std::vector<std::string> blocks;
  for (const auto& c : story.Cases) blocks.push_back(BytesToHex(c.Wire));
  const ToolRun dec = Run("decode", blocks);
  ASSERT_EQ(dec.Status, 0);
  ASSERT_EQ(dec.Lines.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(dec.Lines[i]), nlohmann::json::parse(PairsJSON(story.Cases[i].Headers)));
}

TEST_F(HpackTool, AFailingBlockPrintsTheErrorAndEndsWithStatusOne) {
  // The tool stops at the first failing block: the third line is never decoded, which leaves
  // exactly one result line and one error line.
  const ToolRun dec = Run("decode", {"82", "be", "82"});
  EXPECT_EQ(dec.Status, 1);
  ASSERT_EQ(dec.Lines.size(), 2u);
  EXPECT_EQ(dec.Lines[0], R"([[":method","GET"]])");
  EXPECT_EQ(dec.Lines[1], "error: Table Header item not found.");
  // Input that is not hex also ends with status 1.
  EXPECT_EQ(Run("decode", {"zz"}).Status, 1);
  EXPECT_EQ(Run("decode --table-size 100", {"3fe11f"}).Lines.at(0), "error: Table size limit exceeded");
}

TEST_F(HpackTool, EncodesOneBlockPerLineInLowerCaseHex) {
  const ToolRun enc = Run("encode", {R"([[":method","GET"],[":scheme","https"],[":path","/"]])", "[]"});
  EXPECT_EQ(enc.Status, 0);
  ASSERT_EQ(enc.Lines.size(), 2u);
  EXPECT_EQ(enc.Lines[0], "828784");
  // An empty list encodes to an empty block, which shows up as an empty output line.
  EXPECT_EQ(enc.Lines[1], "");
  // Both a JSON value that is not a list of pairs and an unknown Huffman mode must give a nonzero
  // exit status.
  EXPECT_NE(Run("encode", {"{\"not\":\"pairs\"}"}).Status, 0);
  EXPECT_NE(Run("encode --huffman sometimes", {}).Status, 0);
}
