// `cmake --install` into a fresh prefix: the programs in bin/, and a desktop entry that the desktop's own checker
// accepts and whose program and icon are the ones installed beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../oauth2/oauth2_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::minutes(2);

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> DesktopEntry(const std::string& aPath) {
  std::ifstream in(aPath);
  std::map<std::string, std::string> keys;
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (inEntry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

bool IsExecutableFile(const fs::path& aPath) {
  return fs::is_regular_file(aPath) && access(aPath.c_str(), X_OK) == 0;
}

class InstallTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vantrel-install-test-XXXXXX";
    Prefix = new std::string(mkdtemp(pattern));
    TChild install(VANTREL_CMAKE_COMMAND, {"--install", VANTREL_BINARY_DIR, "--prefix", *Prefix});
    InstallStatus = install.Finish(TChild::Clock::now() + kLimit);
    InstallOutput = new std::string(install.Out + install.Err);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*Prefix, ignored);
    delete Prefix;
    delete InstallOutput;
  }
  void SetUp() override { ASSERT_EQ(InstallStatus, 0) << *InstallOutput; }

  static fs::path Installed(const std::string& aRelative) { return fs::path(*Prefix) / aRelative; }

  static std::string* Prefix;
  static std::string* InstallOutput;
  static int InstallStatus;
};

std::string* InstallTest::Prefix = nullptr;
std::string* InstallTest::InstallOutput = nullptr;
int InstallTest::InstallStatus = -1;

}  // namespace

TEST_F(InstallTest, EveryProgramLandsInBin) {
  for (const char* program : {"vantrel", "vantrel-api", "vantrel-sandbox", "vantrel-fetch", "vantrel-hpack",
                              "vantrel-jwt", "vantrel-oauth2"})
    EXPECT_TRUE(IsExecutableFile(Installed(std::string("bin/") + program))) << program;
}

TEST_F(InstallTest, TheDesktopEntryIsValidAndNamesTheInstalledProgramAndIcon) {
  const fs::path entry = Installed("share/applications/vantrel.desktop");
  ASSERT_TRUE(fs::is_regular_file(entry));
  // Checked by the desktop's own validator; CI installs it through scripts/deps.sh.
  const std::string validator = VANTREL_DESKTOP_FILE_VALIDATE;
  ASSERT_TRUE(IsExecutableFile(validator)) << "desktop-file-validate is missing (scripts/deps.sh installs it)";
  TChild check(validator, {entry.string()});
  EXPECT_EQ(check.Finish(TChild::Clock::now() + kLimit), 0) << check.Out << check.Err;
  EXPECT_EQ(check.Out + check.Err, "");  // no hints either

  std::map<std::string, std::string> keys = DesktopEntry(entry.string());
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Vantrel");
  EXPECT_EQ(keys["Categories"], "Office;Calendar;");
  // A bare program name: the menu finds it on the PATH, where bin/ goes.
  EXPECT_TRUE(IsExecutableFile(Installed("bin/" + keys["Exec"]))) << keys["Exec"];
  // An icon name, looked up in the hicolor theme every icon theme falls back on.
  EXPECT_TRUE(fs::is_regular_file(Installed("share/icons/hicolor/scalable/apps/" + keys["Icon"] + ".svg")))
      << keys["Icon"];
}
