// The default browser opener against fake xdg-open programs put first on PATH, and the process-wide hook.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "duxHTTP_WebBrowser.h"

namespace {

namespace fs = std::filesystem;

// Children of this process that have ended and were never waited for.
int ZombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks, so read after its closing parenthesis.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}

// A temporary folder holding a fake xdg-open, first on PATH while the fixture lives.
class FakeOpenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    FFolder = fs::temp_directory_path() / ("vantrel_opener_" + std::to_string(::getpid()));
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    const char* path = std::getenv("PATH");
    FHadPath = path != nullptr;
    FOldPath = FHadPath ? path : "";
    ::setenv("PATH", (FFolder.string() + ":" + FOldPath).c_str(), 1);
  }
  void TearDown() override {
    if (FHadPath) ::setenv("PATH", FOldPath.c_str(), 1);
    else ::unsetenv("PATH");
    fs::remove_all(FFolder);
  }

  // The fake writes its argument count and arguments, one a line, then runs aTail.
  void WriteFake(const std::string& aTail) {
    const fs::path script = FFolder / "xdg-open";
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << Record().string() << "'\n" << aTail << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  fs::path Record() const { return FFolder / "args.txt"; }
  std::string Recorded() const {
    std::ifstream in(Record());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path FFolder;
  bool FHadPath = false;
  std::string FOldPath;
};

TEST_F(FakeOpenerTest, HandsTheURLOverAsOneArgument) {
  WriteFake("exit 0");
  const std::string url = "HTTPS://accounts.example.com/o/oauth2/auth?a=1&b=$(touch x);c d%20'\"";
  // Blanks are not URL characters; the same URL with the blank escaped goes through as it is.
  EXPECT_FALSE(OpenWebBrowserDefault(url));
  const std::string escaped = "HTTPS://accounts.example.com/o/oauth2/auth?a=1&b=$(touch%20x);c%20d'\"`|>";
  EXPECT_TRUE(OpenWebBrowserDefault(escaped));
  EXPECT_EQ(Recorded(), "1\n" + escaped + "\n");
  EXPECT_FALSE(fs::exists(FFolder / "x"));
}

TEST_F(FakeOpenerTest, RefusesAnythingButHttpAndHttps) {
  WriteFake("exit 0");
  for (const std::string url : {"", "http://", "https://", "ftp://example.com/", "file:///etc/passwd",
                                "javascript:alert(1)", "-h", "--help http://example.com/", " http://example.com/",
                                "http://exa\nmple.com/", "httpx://example.com/", "mailto:a@example.com"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(OpenWebBrowserDefault(url));
  }
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(FakeOpenerTest, FailureOfTheOpenerIsReported) {
  WriteFake("exit 1");
  EXPECT_FALSE(OpenWebBrowserDefault("http://127.0.0.1:8080/"));
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1:8080/\n");
  EXPECT_EQ(ZombieChildren(), 0);
}

TEST_F(FakeOpenerTest, MissingOpenerIsReported) {
  ::setenv("PATH", FFolder.string().c_str(), 1);
  EXPECT_FALSE(OpenWebBrowserDefault("http://127.0.0.1:8080/"));
}

TEST_F(FakeOpenerTest, OpenerStillRunningCountsAsHandedOver) {
  // Still running after the wait; it is reaped once it ends, after this test.
  WriteFake("sleep 5; exit 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenWebBrowserDefault("https://example.com/"));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(elapsed, 4.9);
}

TEST(WebBrowserOpener, HookReplacesAndRestoresTheDefault) {
  using TDefault = bool (*)(const std::string&);
  auto isDefault = [](const TduxWebBrowserOpener& aOpener) {
    const TDefault* target = aOpener.target<TDefault>();
    return target != nullptr && *target == &OpenWebBrowserDefault;
  };
  EXPECT_TRUE(isDefault(GetWebBrowserOpener()));
  std::string seen;
  SetWebBrowserOpener([&seen](const std::string& aURL) {
    seen = aURL;
    return true;
  });
  EXPECT_FALSE(isDefault(GetWebBrowserOpener()));
  EXPECT_TRUE(GetWebBrowserOpener()("https://example.com/"));
  EXPECT_EQ(seen, "https://example.com/");
  SetWebBrowserOpener({});
  EXPECT_TRUE(isDefault(GetWebBrowserOpener()));
}

}  // namespace
