#pragma once
// Secrets the program keeps between runs (refresh tokens, client secrets) are sealed with AES-256-GCM under
// one random master key per user. The key lives in the desktop keyring (Secret Service, through libsecret)
// when one answers on the session bus, else in a key file that only the user can read.
//
//   TduxProtectedSecrets secrets;                          // default key homes
//   std::string stored = secrets.Seal(token, "refresh_token");
//   std::string token = secrets.Unseal(stored, "refresh_token");
//
// A sealed value starts with "vantrel-sealed:1:". A value without that prefix is taken to be a plain value
// left by an earlier version and is returned as it is, so it is sealed on the next write. The purpose text
// is bound into the seal: a sealed value copied into another field does not open there.

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EduxProtectedSecret : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TduxSecretKeyHome : unsigned char { skhNone, skhKeyring, skhFile };

struct TduxProtectedSecretsOptions {
  // Ask the Secret Service first. It is only asked when a session bus is announced
  // (DBUS_SESSION_BUS_ADDRESS), since activating a missing service can stall for half a minute.
  bool UseKeyring = true;
  // The key file used without a keyring. Empty: $XDG_DATA_HOME/vantrel/master.key, or
  // ~/.local/share/vantrel/master.key.
  std::string KeyFile;
  // The keyring item's attribute value; tests use their own so they never touch the user's key.
  std::string KeyringName = "master-key";
};

class TduxProtectedSecrets {
public:
  static constexpr std::string_view kPrefix = "vantrel-sealed:1:";

  explicit TduxProtectedSecrets(TduxProtectedSecretsOptions aOptions = {});
  ~TduxProtectedSecrets();
  TduxProtectedSecrets(const TduxProtectedSecrets&) = delete;
  TduxProtectedSecrets& operator=(const TduxProtectedSecrets&) = delete;

  // Seals aPlain for the field aPurpose. Throws EduxProtectedSecret when no key home can be used.
  std::string Seal(std::string_view aPlain, std::string_view aPurpose = {});
  // Opens a sealed value; a value without the prefix comes back unchanged. Throws EduxProtectedSecret for a
  // damaged value or one sealed under another key or for another purpose.
  std::string Unseal(std::string_view aStored, std::string_view aPurpose = {});
  static bool IsSealed(std::string_view aStored);

  // Where the master key came from (skhNone until the first Seal or Unseal of a sealed value).
  TduxSecretKeyHome KeyHome() const;
  // The key file this object uses when there is no keyring.
  std::string KeyFilePath() const;

private:
  const std::vector<unsigned char>& Key();

  TduxProtectedSecretsOptions FOptions;
  mutable std::mutex FLock;
  std::vector<unsigned char> FKey;
  TduxSecretKeyHome FHome = TduxSecretKeyHome::skhNone;
};
