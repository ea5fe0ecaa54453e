#include <gtest/gtest.h>

#include <QSettings>

#include "FGoogleCalendarController.h"
#include "app_test_support.h"
#include "duxCloud_Secrets.h"

TEST(AppSettings, FirstRunReadsEmptyAndSavingWritesBothFilesForTheUserOnly) {
  TTestHome home;
  auto settings = home.Settings();
  const TduxAppSettingsPaths& paths = settings->Paths();
  EXPECT_EQ(paths.IniFile, home.Path() + "/config/vantrel/vantrel.ini");
  EXPECT_EQ(paths.PrivateKeyFile, home.Path() + "/config/vantrel/private_key.txt");
  EXPECT_EQ(settings->Load(), TduxAppCredentials{});
  EXPECT_EQ(settings->ReadRefreshToken(), "");

  settings->Save(TduxAppCredentials{});
  EXPECT_EQ(FileMode(paths.IniFile), 0600);
  EXPECT_EQ(FileMode(paths.PrivateKeyFile), 0600);
  EXPECT_EQ(ReadFileText(paths.PrivateKeyFile), "");
  QSettings ini(QString::fromStdString(paths.IniFile), QSettings::IniFormat);
  for (const char* key : {"OAUTH2/ClientId", "OAUTH2/ClientSecret", "JWT/ClientEmail", "JWT/PrivateKeyId", "JWT/Subject"}) {
    EXPECT_TRUE(ini.contains(key)) << key;
    EXPECT_EQ(ini.value(key).toString(), "") << key;
  }
}

TEST(AppSettings, SecretsAreSealedOnDiskAndReadBack) {
  TTestHome home;
  auto settings = home.Settings();
  TduxAppCredentials c{"id-1", "secret-2", "sa@example.test", "kid-3", "user@example.test",
                       "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n"};
  settings->Save(c);
  settings->WriteRefreshToken("refresh-4");
  const std::string ini = ReadFileText(settings->Paths().IniFile);
  const std::string key = ReadFileText(settings->Paths().PrivateKeyFile);
  for (const char* secret : {"secret-2", "refresh-4", "AAAA", "BEGIN PRIVATE KEY"}) {
    EXPECT_EQ(ini.find(secret), std::string::npos) << secret;
    EXPECT_EQ(key.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(TduxProtectedSecrets::IsSealed(key));
  EXPECT_NE(ini.find("id-1"), std::string::npos);  // not a secret

  auto again = home.Settings();
  EXPECT_EQ(again->Load(), c);
  EXPECT_EQ(again->ReadRefreshToken(), "refresh-4");
  // Saving the boxes leaves the refresh token as it is.
  again->Save(c);
  EXPECT_EQ(again->ReadRefreshToken(), "refresh-4");
}

TEST(AppSettings, PlainValuesOfAnEarlierRunAreReadAndSealedOnTheNextSave) {
  TTestHome home;
  auto settings = home.Settings();
  {
    QSettings ini(QString::fromStdString(settings->Paths().IniFile), QSettings::IniFormat);
    ini.setValue("OAUTH2/ClientId", "id");
    ini.setValue("OAUTH2/ClientSecret", "plain-secret");
    ini.setValue("OAUTH2/Token", "plain-token");
  }
  home.Write("config/vantrel/private_key.txt", "plain-key");
  TduxAppCredentials c = settings->Load();
  EXPECT_EQ(c.ClientSecret, "plain-secret");
  EXPECT_EQ(c.PrivateKey, "plain-key");
  EXPECT_EQ(settings->ReadRefreshToken(), "plain-token");
  settings->Save(c);
  EXPECT_EQ(ReadFileText(settings->Paths().IniFile).find("plain-secret"), std::string::npos);
  EXPECT_EQ(ReadFileText(settings->Paths().PrivateKeyFile).find("plain-key"), std::string::npos);
  EXPECT_EQ(settings->Load(), c);
}

TEST(AppMainController, OnlyATokenReplyWithARefreshTokenReplacesTheStoredOne) {
  struct TCase {
    const char* Data;
    const char* Stored;
  };
  const TCase cases[] = {
      {R"({"access_token":"a","refresh_token":"r-new","expires_in":3600})", "r-new"},
      {R"({"access_token":"a","expires_in":3600})", "r-old"},
      {R"({"access_token":"a","refresh_token":""})", "r-old"},
      {"not a reply", "r-old"},
  };
  for (const TCase& c : cases) {
    TTestHome home;
    auto settings = home.Settings();
    settings->WriteRefreshToken("r-old");
    TFRMGoogleCalendarController controller(*settings);
    controller.GoogleCalendarAuthToken("Bearer", "a", c.Data);
    EXPECT_EQ(settings->ReadRefreshToken(), c.Stored) << c.Data;
  }
}
