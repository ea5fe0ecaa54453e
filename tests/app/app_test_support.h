#pragma once
// What the app tests share: a home of their own (config, data and the secrets' key file in a temporary
// folder), the settings over it, and a started sandbox whose consent is granted at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "duxApp_Settings.h"
#include "duxSandbox_Server.h"

// A temporary folder set as XDG_CONFIG_HOME and XDG_DATA_HOME for the test, removed afterwards.
class TTestHome {
public:
  TTestHome();
  ~TTestHome();
  const std::string& Path() const { return FPath; }
  // Settings in the default places under this home, sealing with a key file of this home.
  std::unique_ptr<TduxAppSettings> Settings() const;
  TduxProtectedSecretsOptions Secrets() const;
  std::string Write(const std::string& aName, const std::string& aText) const;

private:
  std::string FPath;
  std::string FOldConfig, FOldData;
  bool FHadConfig = false, FHadData = false;
};

std::string ReadFileText(const std::string& aPath);
// The file's permission bits, or -1 when it does not exist.
int FileMode(const std::string& aPath);

// A home and a started sandbox that grants consent at once.
class AppSandboxTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  TTestHome Home;
  std::unique_ptr<TduxSandboxServer> Server;
};
