/*
 * Gives each app test a home of its own. The constructor makes a fresh folder with mkdtemp and
 * points XDG_CONFIG_HOME and XDG_DATA_HOME into it, and the destructor puts both variables back
 * and deletes the folder. Settings and Secrets build on that home, with the secrets' key file
 * under its data folder instead of a keyring. AppSandboxTest starts the sandbox inside the home in
 * SetUp and stops it in TearDown.
 */
#include "app_test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "duxApp_Sandbox.h"

TTestHome::TTestHome() {
  char pattern[] = "/tmp/vantrel-app-test-XXXXXX";
  FPath = mkdtemp(pattern);
  // Whether each variable was set is kept apart from its value, so the destructor can unset a
  // variable that was absent rather than set it to an empty text.
  if (const char* c = std::getenv("XDG_CONFIG_HOME")) FHadConfig = true, FOldConfig = c;
  if (const char* d = std::getenv("XDG_DATA_HOME")) FHadData = true, FOldData = d;
  setenv("XDG_CONFIG_HOME", (FPath + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (FPath + "/data").c_str(), 1);
}

TTestHome::~TTestHome() {
  if (FHadConfig) setenv("XDG_CONFIG_HOME", FOldConfig.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  if (FHadData) setenv("XDG_DATA_HOME", FOldData.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

TduxProtectedSecretsOptions TTestHome::Secrets() const {
  TduxProtectedSecretsOptions o;
  o.UseKeyring = false;  // never the user's keyring
  o.KeyFile = FPath + "/data/vantrel/master.key";
  return o;
}

std::unique_ptr<TduxAppSettings> TTestHome::Settings() const {
  return std::make_unique<TduxAppSettings>(TduxAppSettingsPaths::Default(), Secrets());
}

std::string TTestHome::Write(const std::string& aName, const std::string& aText) const {
  const std::string path = FPath + "/" + aName;
  std::ofstream(path, std::ios::binary) << aText;
  return path;
}

std::string ReadFileText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int FileMode(const std::string& aPath) {
  struct stat st {};
  // A failed stat gives -1, so a missing file is told apart from one with no permission bits set
  // (0).
  if (stat(aPath.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

void AppSandboxTest::SetUp() {
  // Home is a member, so its variables are already set when SetUp runs, and the sandbox folder
  // lies inside the temporary home.
  Server = StartAppSandbox(Home.Path() + "/data/vantrel/sandbox", true);
}

void AppSandboxTest::TearDown() {
  if (Server) Server->Stop();
  Server.reset();
}
