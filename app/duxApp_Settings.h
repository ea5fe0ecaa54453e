#pragma once
// The window's stored settings: an INI file ("OAUTH2": ClientId, ClientSecret, Token; "JWT": ClientEmail,
// PrivateKeyId, Subject) and "private_key.txt" beside it, both readable by the user only. The client secret,
// the refresh token and the private key are sealed for the user; a plain value left by an earlier run is read
// as it is and sealed by the next write.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "duxCloud_Secrets.h"

// The user's folder named by the XDG variable (an absolute path), else $HOME/<aFallback>.
std::string UserFolder(const char* aVariable, const char* aFallback);

struct TduxAppSettingsPaths {
  std::string IniFile;
  std::string PrivateKeyFile;
  // $XDG_CONFIG_HOME/vantrel/<aName>.ini (~/.config when unset) and "private_key.txt" in the same folder;
  // aSubFolder, when given, is a folder of its own below vantrel/.
  static TduxAppSettingsPaths Default(const std::string& aSubFolder = {});
};

// What the credential boxes hold.
struct TduxAppCredentials {
  std::string ClientId;
  std::string ClientSecret;
  std::string JWTClientEmail;
  std::string JWTPrivateKeyId;
  std::string JWTSubject;
  std::string PrivateKey;
  bool operator==(const TduxAppCredentials&) const = default;
};

class TduxAppSettings {
public:
  explicit TduxAppSettings(TduxAppSettingsPaths aPaths, TduxProtectedSecretsOptions aSecrets = {});
  ~TduxAppSettings();

  // Missing files and keys read as empty text.
  TduxAppCredentials Load();
  // Writes every credential key and the key file (also when empty); the refresh token is left as it is.
  void Save(const TduxAppCredentials& aCredentials);
  // "OAUTH2"/"Token". Written from the thread a token arrives on, so every access is serialised.
  std::string ReadRefreshToken();
  void WriteRefreshToken(const std::string& aToken);
  // The calendar page's check boxes as the user set them ("CalendarView": Shown, Hidden): calendar id ->
  // shown. A calendar the user never checked or unchecked follows its calendar-list entry's `selected`.
  std::map<std::string, bool> ReadShownCalendars();
  void WriteShownCalendar(const std::string& aCalendarId, bool aShown);

  const TduxAppSettingsPaths& Paths() const { return FPaths; }

private:
  std::string Read(const char* aKey, const char* aPurpose);
  void WriteFile(const std::string& aPath, const std::string& aText);
  std::string Seal(const std::string& aPlain, const char* aPurpose);

  TduxAppSettingsPaths FPaths;
  std::mutex FLock;
  TduxProtectedSecrets FSecrets;
};
