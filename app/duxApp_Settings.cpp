/*
 * Stores the window's credentials, refresh token and calendar visibility in an INI file owned by
 * the user, with the private key in a file of its own. Every public method takes FLock. Each write
 * first creates the file with mode 0600 and any missing folders with 0700. It then writes through
 * QSettings, checks the status, and sets mode 0600 again. The client secret, the refresh token and
 * the private key are sealed by FSecrets on writing and unsealed on reading; an empty value is
 * stored empty.
 */
#include "duxApp_Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Each sealed value is unsealed with the same purpose it was sealed with.
constexpr const char* kClientSecretPurpose = "client_secret";
constexpr const char* kRefreshTokenPurpose = "refresh_token";
constexpr const char* kPrivateKeyPurpose = "private_key";

// "a/b/c.ini" gives "a/b", a bare name gives ".", and "/x" gives "", which MakeFolders skips.
std::string FolderOf(const std::string& aPath) {
  std::size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash);
}

// Makes the folder and its missing parents; the ones made here are the user's alone.
void MakeFolders(const std::string& aFolder) {
  // Walks each prefix ending at a slash and creates it with mkdir. For "/home/u/v" that is ""
  // (skipped), "/home", "/home/u" and finally the whole path, because the loop runs until from
  // passes the end. A folder that already exists is accepted.
  std::string path;
  std::size_t from = 0;
  while (from <= aFolder.size()) {
    std::size_t slash = aFolder.find('/', from);
    if (slash == std::string::npos) slash = aFolder.size();
    path = aFolder.substr(0, slash);
    if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Cannot create the folder " + path + ": " + std::strerror(errno));
    from = slash + 1;
  }
}

// Creates the file empty with mode 0600 when it does not exist yet, and narrows an existing one to 0600.
void PrepareUserFile(const std::string& aPath) {
  MakeFolders(FolderOf(aPath));
  // O_CREAT without O_TRUNC creates a missing file and leaves an existing one's content alone.
  int fd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + aPath + ": " + std::strerror(errno));
  // open applies its mode only to a newly created file, and then under the umask, so the mode is
  // set explicitly.
  fchmod(fd, 0600);
  close(fd);
}

QString Q(const std::string& aText) { return QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())); }
std::string S(const QString& aText) { return aText.toUtf8().toStdString(); }

}  // namespace

std::string UserFolder(const char* aVariable, const char* aFallback) {
  // Only an absolute value of the variable counts; with HOME unset the fallback lies below ".".
  if (const char* xdg = std::getenv(aVariable); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/" + aFallback;
}

TduxAppSettingsPaths TduxAppSettingsPaths::Default(const std::string& aSubFolder) {
  std::string folder = UserFolder("XDG_CONFIG_HOME", ".config") + "/vantrel";
  // For example, "sandbox" gives ".../vantrel/sandbox/vantrel.ini".
  if (!aSubFolder.empty()) folder += "/" + aSubFolder;
  return {folder + "/vantrel.ini", folder + "/private_key.txt"};
}

TduxAppSettings::TduxAppSettings(TduxAppSettingsPaths aPaths, TduxProtectedSecretsOptions aSecrets)
    : FPaths(std::move(aPaths)), FSecrets(std::move(aSecrets)) {}

TduxAppSettings::~TduxAppSettings() = default;

std::string TduxAppSettings::Read(const char* aKey, const char* aPurpose) {
  QSettings ini(Q(FPaths.IniFile), QSettings::IniFormat);
  std::string value = S(ini.value(aKey).toString());
  // A null purpose marks a key that is stored unsealed.
  return aPurpose ? FSecrets.Unseal(value, aPurpose) : value;
}

std::string TduxAppSettings::Seal(const std::string& aPlain, const char* aPurpose) {
  // Nothing to hide in an empty value; it stays empty so that a first run writes empty keys.
  return aPlain.empty() ? std::string() : FSecrets.Seal(aPlain, aPurpose);
}

TduxAppCredentials TduxAppSettings::Load() {
  std::lock_guard lock(FLock);
  TduxAppCredentials c;
  c.ClientId = Read("OAUTH2/ClientId", nullptr);
  c.ClientSecret = Read("OAUTH2/ClientSecret", kClientSecretPurpose);
  c.JWTClientEmail = Read("JWT/ClientEmail", nullptr);
  c.JWTPrivateKeyId = Read("JWT/PrivateKeyId", nullptr);
  c.JWTSubject = Read("JWT/Subject", nullptr);
  std::ifstream key(FPaths.PrivateKeyFile, std::ios::binary);
  // A missing key file leaves PrivateKey empty.
  if (key) {
    std::ostringstream text;
    text << key.rdbuf();
    c.PrivateKey = FSecrets.Unseal(text.str(), kPrivateKeyPurpose);
  }
  return c;
}

void TduxAppSettings::WriteFile(const std::string& aPath, const std::string& aText) {
  PrepareUserFile(aPath);
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  out.close();
  // A failed write shows up only once the stream is closed, so the check comes after close.
  if (!out) throw std::runtime_error("Cannot write " + aPath);
}

void TduxAppSettings::Save(const TduxAppCredentials& aCredentials) {
  std::lock_guard lock(FLock);
  // The file exists with mode 0600 before QSettings writes any value into it.
  PrepareUserFile(FPaths.IniFile);
  {
    QSettings ini(Q(FPaths.IniFile), QSettings::IniFormat);
    ini.setValue("OAUTH2/ClientId", Q(aCredentials.ClientId));
    ini.setValue("OAUTH2/ClientSecret", Q(Seal(aCredentials.ClientSecret, kClientSecretPurpose)));
    ini.setValue("JWT/ClientEmail", Q(aCredentials.JWTClientEmail));
    ini.setValue("JWT/PrivateKeyId", Q(aCredentials.JWTPrivateKeyId));
    ini.setValue("JWT/Subject", Q(aCredentials.JWTSubject));
    ini.sync();
    if (ini.status() != QSettings::NoError) throw std::runtime_error("Cannot write " + FPaths.IniFile);
  }
  // The library writes through a new file it renames into place; the rename must not widen the mode.
  chmod(FPaths.IniFile.c_str(), 0600);
  // Sealing an empty key gives empty text, so an empty key file is still written.
  WriteFile(FPaths.PrivateKeyFile, Seal(aCredentials.PrivateKey, kPrivateKeyPurpose));
}

std::string TduxAppSettings::ReadRefreshToken() {
  std::lock_guard lock(FLock);
  return Read("OAUTH2/Token", kRefreshTokenPurpose);
}

void TduxAppSettings::WriteRefreshToken(const std::string& aToken) {
  std::lock_guard lock(FLock);
  PrepareUserFile(FPaths.IniFile);
  {
    QSettings ini(Q(FPaths.IniFile), QSettings::IniFormat);
    // Only the token key changes; the other keys stay as they are.
    ini.setValue("OAUTH2/Token", Q(Seal(aToken, kRefreshTokenPurpose)));
    ini.sync();
    if (ini.status() != QSettings::NoError) throw std::runtime_error("Cannot write " + FPaths.IniFile);
  }
  chmod(FPaths.IniFile.c_str(), 0600);
}

std::map<std::string, bool> TduxAppSettings::ReadShownCalendars() {
  std::lock_guard lock(FLock);
  QSettings ini(Q(FPaths.IniFile), QSettings::IniFormat);
  std::map<std::string, bool> shown;
  // An empty list reads back as one empty text.
  for (const QString& id : ini.value("CalendarView/Hidden").toStringList())
    if (!id.isEmpty()) shown[S(id)] = false;
  // Shown is applied after Hidden, so an id found in both lists reads as shown.
  for (const QString& id : ini.value("CalendarView/Shown").toStringList())
    if (!id.isEmpty()) shown[S(id)] = true;
  return shown;
}

void TduxAppSettings::WriteShownCalendar(const std::string& aCalendarId, bool aShown) {
  std::lock_guard lock(FLock);
  PrepareUserFile(FPaths.IniFile);
  {
    QSettings ini(Q(FPaths.IniFile), QSettings::IniFormat);
    QStringList shown = ini.value("CalendarView/Shown").toStringList();
    QStringList hidden = ini.value("CalendarView/Hidden").toStringList();
    // Removing the id from both lists before appending it keeps it in exactly one list, the one
    // for the latest choice.
    shown.removeAll(Q(aCalendarId));
    hidden.removeAll(Q(aCalendarId));
    (aShown ? shown : hidden).append(Q(aCalendarId));
    ini.setValue("CalendarView/Shown", shown);
    ini.setValue("CalendarView/Hidden", hidden);
    ini.sync();
    if (ini.status() != QSettings::NoError) throw std::runtime_error("Cannot write " + FPaths.IniFile);
  }
  chmod(FPaths.IniFile.c_str(), 0600);
}
