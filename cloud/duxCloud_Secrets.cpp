/*
 * Seals and opens secret strings with AES-256-GCM under one 32-byte master key, which is loaded or
 * made on first need and then cached in FKey. Key() asks the Secret Service keyring through
 * libsecret when the option allows it and a session bus is announced. Otherwise it reads the
 * user's key file, or creates that file without ever overwriting an existing one. Seal writes the
 * prefix plus Base64 of nonce, ciphertext and tag, binding the purpose text as associated data,
 * and Unseal reverses this. FLock guards FKey and FHome, and Key() is only called with it held;
 * the destructor wipes the key.
 */
#include "duxCloud_Secrets.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "duxBase_Helpers.h"

namespace {

// A sealed value is nonce (12) + ciphertext (same length as the plaintext) + tag (16); a 3-byte
// plaintext becomes 31 bytes before Base64.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// A key file is one line of Base64; anything much longer is not ours.
constexpr std::size_t kMaxKeyFileSize = 4096;

// The only attribute is "purpose", and the null-named entry ends the list. The schema is static,
// so the returned pointer stays valid across calls.
const SecretSchema* KeyringSchema() {
  static const SecretSchema schema = {
      "org.vantrel.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string ErrnoText(int aError) { return std::strerror(aError); }

// Trailing newline, CR and space are trimmed because the key file is written with a final "\n".
// Bad Base64 or any length other than 32 gives an empty result, which callers treat as damage.
std::vector<unsigned char> DecodeKey(std::string_view aText) {
  while (!aText.empty() && (aText.back() == '\n' || aText.back() == '\r' || aText.back() == ' '))
    aText.remove_suffix(1);
  try {
    TBytes bytes = DecodeBase64(aText);
    if (bytes.size() == kKeySize) return std::vector<unsigned char>(bytes.begin(), bytes.end());
  } catch (const std::invalid_argument&) {
  }
  return {};
}

std::vector<unsigned char> NewKey() {
  std::vector<unsigned char> key(kKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw EduxProtectedSecret("No random numbers for a new master key");
  return key;
}

std::string KeyText(const std::vector<unsigned char>& aKey) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
}

// ---- keyring ----

enum class TKeyringLookup { Found, Missing, Unreachable };

// A libsecret error means the keyring cannot be used, so the caller falls back to the file. A
// stored item that does not decode throws instead of being replaced, because a new key would not
// open values sealed under the stored one.
TKeyringLookup KeyringLookup(const std::string& aName, std::vector<unsigned char>& aKey) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(KeyringSchema(), nullptr, &error, "purpose", aName.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return TKeyringLookup::Unreachable;
  }
  if (!text) return TKeyringLookup::Missing;
  aKey = DecodeKey(text);
  secret_password_free(text);
  if (aKey.empty()) throw EduxProtectedSecret("The master key in the keyring is damaged");
  return TKeyringLookup::Found;
}

// Success needs both a true result and no GError. The Base64 copy of the key is wiped whether or
// not the store worked.
bool KeyringStore(const std::string& aName, const std::vector<unsigned char>& aKey) {
  GError* error = nullptr;
  std::string text = KeyText(aKey);
  gboolean ok = secret_password_store_sync(KeyringSchema(), SECRET_COLLECTION_DEFAULT, "Vantrel master key",
                                           text.c_str(), nullptr, &error, "purpose", aName.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (error) g_error_free(error);
  return ok && !error;
}

// ---- key file ----

// Makes the missing folders of aDir, each private to the user.
void MakeFolders(const std::string& aDir) {
  // Recursion climbs to the first existing ancestor, then creates each missing level on the way
  // back with mode 0700. A slash at index 0 stops the climb at the root. EEXIST is tolerated in
  // case another process made the folder meanwhile.
  if (aDir.empty()) return;
  struct stat st {};
  if (::stat(aDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw EduxProtectedSecret("Not a folder: " + aDir);
    return;
  }
  std::size_t slash = aDir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(aDir.substr(0, slash));
  if (::mkdir(aDir.c_str(), 0700) != 0 && errno != EEXIST)
    throw EduxProtectedSecret("Cannot create the folder " + aDir + ": " + ErrnoText(errno));
}

// Reads the key file; false when it does not exist.
bool ReadKeyFile(const std::string& aPath, std::vector<unsigned char>& aKey) {
  // Opened without blocking: a FIFO (or a device) planted at the path would otherwise hold every call until
  // someone writes to it. Its type is checked before a byte is read.
  int fd = ::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw EduxProtectedSecret("Cannot read the key file " + aPath + ": " + ErrnoText(errno));
  }
  // The closer closes fd on every throw below as well as on return.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw EduxProtectedSecret("Cannot read the key file " + aPath + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) throw EduxProtectedSecret("The key file " + aPath + " is not a regular file");
  // Anyone else who can read the key can open every sealed value, so such a file is not used.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw EduxProtectedSecret("The key file " + aPath + " must be a file that only its owner can read (mode 0600)");
  // The size is checked before the buffer is allocated.
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) throw EduxProtectedSecret("The key file " + aPath + " is damaged");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EduxProtectedSecret("Cannot read the key file " + aPath + ": " + ErrnoText(errno));
    // A zero read means the file shrank after fstat; the buffer is cut to what was actually read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  aKey = DecodeKey(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (aKey.empty()) throw EduxProtectedSecret("The key file " + aPath + " is damaged");
  return true;
}

// Writes a new key file without ever replacing one: when another process made it first, its key wins.
std::vector<unsigned char> CreateKeyFile(const std::string& aPath) {
  // The temporary file sits in the same folder as the target, so link() stays on one filesystem.
  std::size_t slash = aPath.find_last_of('/');
  if (slash != std::string::npos) MakeFolders(aPath.substr(0, slash));
  std::vector<unsigned char> key = NewKey();
  std::string text = KeyText(key) + "\n";
  std::string temp = aPath + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) throw EduxProtectedSecret("Cannot create the key file " + aPath + ": " + ErrnoText(errno));
  bool ok = true;
  // The loop resumes after partial writes and EINTR; a zero-byte write counts as failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // errno is captured before fsync and close can change it.
  int error = errno;
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  OPENSSL_cleanse(text.data(), text.size());
  // Unlike rename, link fails with EEXIST when the target exists, so a key made by a racing
  // process is read and returned. If that file has vanished again, control falls through and
  // throws with the EEXIST text.
  if (ok && ::link(temp.c_str(), aPath.c_str()) != 0) {
    error = errno;
    ok = false;
    if (error == EEXIST) {
      ::unlink(temp.c_str());
      std::vector<unsigned char> theirs;
      if (ReadKeyFile(aPath, theirs)) return theirs;
    }
  }
  ::unlink(temp.c_str());
  if (!ok) throw EduxProtectedSecret("Cannot create the key file " + aPath + ": " + ErrnoText(error));
  return key;
}

// Ctx may be null, so each caller tests it first in its && chain.
struct TCipher {
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  ~TCipher() { EVP_CIPHER_CTX_free(Ctx); }
};

// kDamaged is for a value that fails to parse; kForeign is for one that fails GCM authentication.
const std::string kDamaged = "The protected value is damaged";
const std::string kForeign =
    "The protected value does not open: it was changed, or sealed under another key or for another field";

}  // namespace

TduxProtectedSecrets::TduxProtectedSecrets(TduxProtectedSecretsOptions aOptions) : FOptions(std::move(aOptions)) {}

TduxProtectedSecrets::~TduxProtectedSecrets() {
  if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
}

// substr clamps to the string's length, so any string shorter than the prefix is not sealed.
bool TduxProtectedSecrets::IsSealed(std::string_view aStored) { return aStored.substr(0, kPrefix.size()) == kPrefix; }

TduxSecretKeyHome TduxProtectedSecrets::KeyHome() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHome;
}

// Reads only FOptions and the environment, so it takes no lock. Environment values are used only
// when they are absolute paths.
std::string TduxProtectedSecrets::KeyFilePath() const {
  if (!FOptions.KeyFile.empty()) return FOptions.KeyFile;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/vantrel/master.key";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/share/vantrel/master.key";
  throw EduxProtectedSecret("No folder for the key file: neither XDG_DATA_HOME nor HOME is set");
}

// After the first success the cached key is returned without asking anything again. When no
// keyring is used, or it is unreachable, or storing a new key in it fails, the file path runs:
// read the file, else create it.
const std::vector<unsigned char>& TduxProtectedSecrets::Key() {
  if (!FKey.empty()) return FKey;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bool keyring = FOptions.UseKeyring && bus && *bus;
  if (keyring) {
    std::vector<unsigned char> key;
    switch (KeyringLookup(FOptions.KeyringName, key)) {
      case TKeyringLookup::Found:
        FKey = std::move(key);
        FHome = TduxSecretKeyHome::skhKeyring;
        return FKey;
      // When an existing file key is found it wins over making a keyring key, so the file's values
      // still open.
      case TKeyringLookup::Missing: {
        // Values sealed while the keyring was away are under the file's key: keep using it.
        std::string path = KeyFilePath();
        if (ReadKeyFile(path, key)) {
          FKey = std::move(key);
          FHome = TduxSecretKeyHome::skhFile;
          return FKey;
        }
        key = NewKey();
        if (KeyringStore(FOptions.KeyringName, key)) {
          FKey = std::move(key);
          FHome = TduxSecretKeyHome::skhKeyring;
          return FKey;
        }
        // The key that failed to reach the keyring is wiped and dropped; the file path below makes
        // its own key.
        OPENSSL_cleanse(key.data(), key.size());
        break;
      }
      case TKeyringLookup::Unreachable:
        break;
    }
  }
  std::string path = KeyFilePath();
  std::vector<unsigned char> key;
  if (!ReadKeyFile(path, key)) key = CreateKeyFile(path);
  FKey = std::move(key);
  FHome = TduxSecretKeyHome::skhFile;
  return FKey;
}

// The lock is held from Key() through encryption, so two first calls cannot create two different
// keys.
std::string TduxProtectedSecrets::Seal(std::string_view aPlain, std::string_view aPurpose) {
  std::lock_guard<std::mutex> lock(FLock);
  const std::vector<unsigned char>& key = Key();
  // For plain "abc" out is 12 + 3 + 16 = 31 bytes, with the random nonce written into its first
  // 12.
  std::string out(kNonceSize + aPlain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonceSize)) != 1) throw EduxProtectedSecret("No random numbers for a seal");
  TCipher c;
  int len = 0;
  // The update with a null output feeds aPurpose as associated data only. For GCM, Final emits no
  // bytes, and the tag is then written right after the ciphertext.
  bool ok = c.Ctx && EVP_EncryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.Ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
            EVP_EncryptUpdate(c.Ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aPurpose.data()),
                              static_cast<int>(aPurpose.size())) == 1 &&
            EVP_EncryptUpdate(c.Ctx, bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(aPlain.data()),
                              static_cast<int>(aPlain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.Ctx, bytes + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                bytes + kNonceSize + aPlain.size()) == 1;
  if (!ok) throw EduxProtectedSecret("The value cannot be sealed");
  std::string sealed = std::string(kPrefix) + EncodeBase64(out);
  OPENSSL_cleanse(out.data(), out.size());
  return sealed;
}

std::string TduxProtectedSecrets::Unseal(std::string_view aStored, std::string_view aPurpose) {
  // Unprefixed input is returned before any key is loaded, so plain values never cause a key to be
  // created.
  if (!IsSealed(aStored)) return std::string(aStored);
  TBytes data;
  try {
    data = DecodeBase64(aStored.substr(kPrefix.size()));
  } catch (const std::invalid_argument&) {
    throw EduxProtectedSecret(kDamaged);
  }
  // 28 bytes is the smallest valid value, holding an empty plaintext. This check and the decoding
  // run before the lock and Key(), so damaged input throws without touching any key home.
  if (data.size() < kNonceSize + kTagSize) throw EduxProtectedSecret(kDamaged);
  std::lock_guard<std::mutex> lock(FLock);
  const std::vector<unsigned char>& key = Key();
  // For 31 decoded bytes, textSize is 3 and the tag starts at offset 15.
  std::size_t textSize = data.size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  unsigned char* nonce = data.data();
  unsigned char* tag = data.data() + kNonceSize + textSize;
  TCipher c;
  int len = 0;
  // The expected tag is set after the ciphertext and before Final, which fails on any mismatch; a
  // wrong key, changed bytes and a different purpose look the same.
  bool ok = c.Ctx && EVP_DecryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.Ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.Ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aPurpose.data()),
                              static_cast<int>(aPurpose.size())) == 1 &&
            EVP_DecryptUpdate(c.Ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, nonce + kNonceSize,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(c.Ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    // plain may hold bytes that were never authenticated, so they are wiped before the throw.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw EduxProtectedSecret(kForeign);
  }
  return plain;
}
