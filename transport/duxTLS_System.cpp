#include "duxTLS_System.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs12.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Ciphertext read from the socket at once: several records per receive call on a busy connection.
constexpr std::size_t kReceiveBuffer = 4 * 16384 + 512;

std::string Format(const char* aFormat, const std::string& a1, const std::string& a2 = {}) {
  std::string out = aFormat;
  for (const std::string* arg : {&a1, &a2}) {
    const auto at = out.find("%s");
    if (at == std::string::npos) break;
    out.replace(at, 2, *arg);
  }
  return out;
}

bool ReadWholeFile(const std::string& aPath, std::string& aData) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return false;
  aData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

gnutls_datum_t DatumOf(const std::string& aData) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(aData.data())),
                        static_cast<unsigned int>(aData.size())};
}

const char* StoreNameText(TduxSChannelCertStoreName aName) {
  switch (aName) {
    case TduxSChannelCertStoreName::scsnRoot: return "Root";
    case TduxSChannelCertStoreName::scsnTrust: return "Trust";
    case TduxSChannelCertStoreName::scsnCA: return "CA";
    default: return "MY";
  }
}

// ---- Cipher list ---------------------------------------------------------------------------

enum class TPriorityGroup { Cipher, Mac, Kx };

struct TAlgorithmItems {
  const char* Name;
  TPriorityGroup Group;
  const char* Items;  // GnuTLS priority items, ":"-separated, without their "+"
};

// The algorithm names the options use, and what each one allows here.
constexpr TAlgorithmItems kAlgorithms[] = {
    {"CALG_AES", TPriorityGroup::Cipher, "AES-128-GCM:AES-256-GCM:AES-128-CBC:AES-256-CBC"},
    {"CALG_AES_128", TPriorityGroup::Cipher, "AES-128-GCM:AES-128-CBC"},
    {"CALG_AES_256", TPriorityGroup::Cipher, "AES-256-GCM:AES-256-CBC"},
    {"CALG_3DES", TPriorityGroup::Cipher, "3DES-CBC"},
    {"CALG_RC4", TPriorityGroup::Cipher, "ARCFOUR-128"},
    {"CALG_MD5", TPriorityGroup::Mac, "MD5"},
    {"CALG_SHA", TPriorityGroup::Mac, "SHA1"},
    {"CALG_SHA1", TPriorityGroup::Mac, "SHA1"},
    {"CALG_SHA_256", TPriorityGroup::Mac, "SHA256"},
    {"CALG_SHA_384", TPriorityGroup::Mac, "SHA384"},
    {"CALG_ECDH", TPriorityGroup::Kx, "ECDHE-RSA:ECDHE-ECDSA"},
    {"CALG_ECDH_EPHEM", TPriorityGroup::Kx, "ECDHE-RSA:ECDHE-ECDSA"},
    {"CALG_DH_EPHEM", TPriorityGroup::Kx, "DHE-RSA:DHE-DSS"},
    {"CALG_RSA_KEYX", TPriorityGroup::Kx, "RSA"},
};

std::vector<std::string> Split(const std::string& aText, char aSeparator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(aText);
  while (std::getline(in, part, aSeparator)) parts.push_back(part);
  return parts;
}

// ---- Client identities ---------------------------------------------------------------------

// A certificate chain with its private key, in the form the handshake hands out.
struct TClientIdentity {
  std::vector<gnutls_pcert_st> Chain;
  gnutls_privkey_t Key = nullptr;

  TClientIdentity() = default;
  TClientIdentity(const TClientIdentity&) = delete;
  TClientIdentity& operator=(const TClientIdentity&) = delete;
  ~TClientIdentity() {
    for (auto& c : Chain) gnutls_pcert_deinit(&c);
    if (Key) gnutls_privkey_deinit(Key);
  }
};

struct TCrtList {
  gnutls_x509_crt_t* Items = nullptr;
  unsigned int Count = 0;
  TCrtList() = default;
  TCrtList(const TCrtList&) = delete;
  TCrtList& operator=(const TCrtList&) = delete;
  ~TCrtList() {
    for (unsigned int i = 0; i < Count; ++i) gnutls_x509_crt_deinit(Items[i]);
    gnutls_free(Items);
  }
};

// Fills aIdentity from certificates and a key GnuTLS has parsed; false when that fails.
bool MakeIdentity(TClientIdentity& aIdentity, gnutls_x509_crt_t* aChain, unsigned int aCount, gnutls_x509_privkey_t aKey) {
  std::vector<gnutls_pcert_st> chain(aCount);
  unsigned int count = aCount;
  if (aCount == 0 || gnutls_pcert_import_x509_list(chain.data(), aChain, &count, 0) < 0) {
    gnutls_x509_privkey_deinit(aKey);
    return false;
  }
  chain.resize(count);
  aIdentity.Chain = std::move(chain);
  if (gnutls_privkey_init(&aIdentity.Key) < 0 ||
      gnutls_privkey_import_x509(aIdentity.Key, aKey, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE) < 0) {
    gnutls_x509_privkey_deinit(aKey);
    return false;
  }
  return true;
}

// A PKCS#12 file: the first certificate with its chain and key. With an empty password that does not open it,
// the file is tried once more as one without a password.
void ImportPKCS12(TClientIdentity& aIdentity, const std::string& aFile, const std::string& aPassword) {
  std::string data;
  if (!ReadWholeFile(aFile, data)) throw EIdException(RSCannotImportCertificate);
  gnutls_pkcs12_t p12 = nullptr;
  if (gnutls_pkcs12_init(&p12) < 0) throw EIdException(RSCannotImportCertificate);
  std::unique_ptr<std::remove_pointer_t<gnutls_pkcs12_t>, decltype(&gnutls_pkcs12_deinit)> guard(p12,
                                                                                                  &gnutls_pkcs12_deinit);
  const gnutls_datum_t datum = DatumOf(data);
  if (gnutls_pkcs12_import(p12, &datum, GNUTLS_X509_FMT_DER, 0) < 0 &&
      gnutls_pkcs12_import(p12, &datum, GNUTLS_X509_FMT_PEM, 0) < 0) {
    throw EIdException(RSCannotImportCertificate);
  }
  auto parse = [&](const char* aPass) {
    gnutls_x509_privkey_t key = nullptr;
    TCrtList chain;
    if (gnutls_pkcs12_simple_parse(p12, aPass, &key, &chain.Items, &chain.Count, nullptr, nullptr, nullptr, 0) < 0) {
      return false;
    }
    if (!key) return false;
    return MakeIdentity(aIdentity, chain.Items, chain.Count, key);
  };
  if (parse(aPassword.c_str())) return;
  if (aPassword.empty() && parse(nullptr)) return;
  throw EIdException(RSCannotImportCertificate);
}

// One PEM file of a store: its certificates, and its key when it has one (in the file or beside it).
struct TStoreEntry {
  std::string Path;
  std::string Data;
  TCrtList Certs;
};

// The certificate files of a store folder, in name order.
std::vector<std::string> StoreFiles(const std::string& aFolder) {
  DIR* dir = ::opendir(aFolder.c_str());
  if (!dir) throw EIdException(RSCannotOpenCertStore);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (ext == ".pem" || ext == ".crt" || ext == ".cer") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::unique_ptr<TStoreEntry>> ReadStore(const std::string& aFolder, const std::vector<std::string>& aNames) {
  std::vector<std::unique_ptr<TStoreEntry>> entries;
  for (const auto& name : aNames) {
    auto entry = std::make_unique<TStoreEntry>();
    entry->Path = aFolder + "/" + name;
    if (!ReadWholeFile(entry->Path, entry->Data)) continue;
    const gnutls_datum_t datum = DatumOf(entry->Data);
    if (gnutls_x509_crt_list_import2(&entry->Certs.Items, &entry->Certs.Count, &datum, GNUTLS_X509_FMT_PEM, 0) < 0) {
      continue;
    }
    if (entry->Certs.Count > 0) entries.push_back(std::move(entry));
  }
  return entries;
}

// The key of a store entry: in its own file, else in "<base>.key" beside it.
bool LoadEntryIdentity(TClientIdentity& aIdentity, TStoreEntry& aEntry, const std::string& aPassword) {
  auto importKey = [&](const std::string& aData, gnutls_x509_privkey_t& aKey) {
    if (gnutls_x509_privkey_init(&aKey) < 0) return false;
    const gnutls_datum_t datum = DatumOf(aData);
    if (gnutls_x509_privkey_import2(aKey, &datum, GNUTLS_X509_FMT_PEM, aPassword.empty() ? nullptr : aPassword.c_str(),
                                    0) < 0) {
      gnutls_x509_privkey_deinit(aKey);
      aKey = nullptr;
      return false;
    }
    return true;
  };
  gnutls_x509_privkey_t key = nullptr;
  if (aEntry.Data.find("PRIVATE KEY-----") == std::string::npos || !importKey(aEntry.Data, key)) {
    std::string keyData;
    const auto dot = aEntry.Path.rfind('.');
    if (!ReadWholeFile(aEntry.Path.substr(0, dot) + ".key", keyData) || !importKey(keyData, key)) return false;
  }
  return MakeIdentity(aIdentity, aEntry.Certs.Items, aEntry.Certs.Count, key);
}

std::vector<unsigned char> ParseCertHash(const std::string& aHash) {
  if (aHash.size() != 40) {
    std::string text = RSInvalidCertHashLength;
    text.replace(text.find("%d"), 2, "40");
    throw EIdException(text);
  }
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < aHash.size(); i += 2) {
    unsigned int b = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = aHash[i + k];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else throw EIdException(RSInvalidCertHash);
      b = b * 16 + static_cast<unsigned int>(v);
    }
    bytes.push_back(static_cast<unsigned char>(b));
  }
  return bytes;
}

std::vector<unsigned char> Fingerprint(gnutls_x509_crt_t aCert) {
  std::vector<unsigned char> sha1(20);
  std::size_t size = sha1.size();
  if (gnutls_x509_crt_get_fingerprint(aCert, GNUTLS_DIG_SHA1, sha1.data(), &size) < 0) return {};
  sha1.resize(size);
  return sha1;
}

// By fingerprint, in the configured store.
void FindInStore(TClientIdentity& aIdentity, const TduxTLSSystemCertificate& aCertificate) {
  const auto folder = TLSCertStoreFolder(aCertificate.CertStoreName, aCertificate.CertStorePath);
  const auto names = StoreFiles(folder);
  const auto wanted = ParseCertHash(aCertificate.CertHash);
  auto entries = ReadStore(folder, names);
  for (auto& entry : entries) {
    if (Fingerprint(entry->Certs.Items[0]) != wanted) continue;
    if (!LoadEntryIdentity(aIdentity, *entry, aCertificate.CertFilePassword)) throw EIdException(RSCannotImportCertificate);
    return;
  }
  throw EIdException(Format(RSCertNotFoundInStore, StoreNameText(aCertificate.CertStoreName), aCertificate.CertHash));
}

// The first certificate of the user's "my" store whose issuer the server accepts (any, when it names none).
bool FindForIssuers(TClientIdentity& aIdentity, const gnutls_datum_t* aIssuers, int aCount, const std::string& aPassword) {
  const auto folder = TLSCertStoreFolder(TduxSChannelCertStoreName::scsnMY, TduxSChannelCertStorePath::scspStoreCurrentUser);
  std::vector<std::unique_ptr<TStoreEntry>> entries;
  try {
    entries = ReadStore(folder, StoreFiles(folder));
  } catch (const EIdException&) {
    return false;  // no store: no certificate to offer
  }
  for (auto& entry : entries) {
    gnutls_datum_t issuer{};
    if (gnutls_x509_crt_get_raw_issuer_dn(entry->Certs.Items[0], &issuer) < 0) continue;
    bool accepted = aCount == 0;
    for (int i = 0; i < aCount && !accepted; ++i) {
      accepted = aIssuers[i].size == issuer.size && std::memcmp(aIssuers[i].data, issuer.data, issuer.size) == 0;
    }
    gnutls_free(issuer.data);
    if (accepted && LoadEntryIdentity(aIdentity, *entry, aPassword)) return true;
  }
  return false;
}

TwsTLSVersions VersionOf(gnutls_protocol_t aProtocol) {
  switch (aProtocol) {
    case GNUTLS_TLS1_0: return TwsTLSVersions::tls1_0;
    case GNUTLS_TLS1_1: return TwsTLSVersions::tls1_1;
    case GNUTLS_TLS1_2: return TwsTLSVersions::tls1_2;
    case GNUTLS_TLS1_3: return TwsTLSVersions::tls1_3;
    default: return TwsTLSVersions::tlsUndefined;
  }
}

std::string TextOf(const char* aText) { return aText ? std::string(aText) : std::string(); }

}  // namespace

// ---- Store folders and priorities ------------------------------------------------------------

std::string TLSCertStoreFolder(TduxSChannelCertStoreName aName, TduxSChannelCertStorePath aPath) {
  std::string store = StoreNameText(aName);
  std::transform(store.begin(), store.end(), store.begin(), [](unsigned char c) { return std::tolower(c); });
  if (aPath == TduxSChannelCertStorePath::scspStoreLocalMachine) {
    if (aName == TduxSChannelCertStoreName::scsnRoot || aName == TduxSChannelCertStoreName::scsnCA) return "/etc/ssl/certs";
    return "/etc/vantrel/certs/" + store;
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.local/share";
  }
  return base + "/vantrel/certs/" + store;
}

std::string TLSPriorityString(TwsTLSVersions aVersion, const std::string& aCipherList) {
  std::string priority = "NORMAL";
  switch (aVersion) {
    case TwsTLSVersions::tls1_0: priority += ":-VERS-ALL:+VERS-TLS1.0"; break;
    case TwsTLSVersions::tls1_1: priority += ":-VERS-ALL:+VERS-TLS1.1"; break;
    case TwsTLSVersions::tls1_2: priority += ":-VERS-ALL:+VERS-TLS1.2"; break;
    case TwsTLSVersions::tls1_3: priority += ":-VERS-ALL:+VERS-TLS1.3"; break;
    default: break;
  }
  std::vector<std::string> groups[3];
  for (const auto& name : Split(aCipherList, ':')) {
    for (const auto& a : kAlgorithms) {
      if (name != a.Name) continue;
      auto& group = groups[static_cast<int>(a.Group)];
      for (const auto& item : Split(a.Items, ':')) {
        if (std::find(group.begin(), group.end(), item) == group.end()) group.push_back(item);
      }
    }
  }
  static const char* const kAll[3] = {"-CIPHER-ALL", "-MAC-ALL", "-KX-ALL"};
  for (int g = 0; g < 3; ++g) {
    if (groups[g].empty()) continue;
    priority += ":";
    priority += kAll[g];
    for (const auto& item : groups[g]) priority += ":+" + item;
    // The AEAD ciphers (and every TLS 1.3 suite) carry no MAC of their own.
    if (g == static_cast<int>(TPriorityGroup::Mac)) priority += ":+AEAD";
  }
  return priority;
}

// ---- Channel ---------------------------------------------------------------------------------

// The client side of one TLS session over a connected non-blocking socket. Used by one thread at a time (the
// handler's lock); the handshake runs before the handler hands the channel out.
class TduxTLSChannel {
public:
  struct TSettings {
    std::string ServerName;
    TwsTLSVersions Version = TwsTLSVersions::tlsUndefined;
    std::vector<std::string> ALPN;
    std::string CipherList;
    std::string RootCertFile;
    TduxTLSSystemCertificate Certificate;
    // Raised when the server asks for a client certificate; answers the certificate settings to use.
    std::function<TduxTLSSystemCertificate()> Credentials;
  };

  TduxTLSChannel(int aFd, TSettings aSettings) : FFd(aFd), FSettings(std::move(aSettings)), FIn(kReceiveBuffer) {
    int rc = gnutls_certificate_allocate_credentials(&FCred);
    if (rc < 0) Fail(rc);
    if (!FSettings.RootCertFile.empty()) {
      rc = gnutls_certificate_set_x509_trust_file(FCred, FSettings.RootCertFile.c_str(), GNUTLS_X509_FMT_PEM);
      if (rc <= 0) throw EduxTLSSystemError(std::string(RSTLSSystemInitError) + "Could not load root certificate \"" +
                                                FSettings.RootCertFile + "\".", 0);
    } else {
      gnutls_certificate_set_x509_system_trust(FCred);
    }
    gnutls_certificate_set_retrieve_function2(FCred, &TduxTLSChannel::RetrieveClientCertificate);

    rc = gnutls_init(&FSession, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (rc < 0) Fail(rc);
    gnutls_session_set_ptr(FSession, this);
    const std::string priority = TLSPriorityString(FSettings.Version, FSettings.CipherList);
    const char* errPos = nullptr;
    rc = gnutls_priority_set_direct(FSession, priority.c_str(), &errPos);
    if (rc < 0) Fail(rc);
    rc = gnutls_credentials_set(FSession, GNUTLS_CRD_CERTIFICATE, FCred);
    if (rc < 0) Fail(rc);

    const std::string& name = FSettings.ServerName;
    if (!name.empty() && !IsIPAddress(name)) gnutls_server_name_set(FSession, GNUTLS_NAME_DNS, name.data(), name.size());
    if (FSettings.Certificate.VerifyCertificate) {
      // As OpenSSL's handler checks: a certificate issued for TLS servers (here), and keys of at least 112 bits
      // of strength all along the chain (WeakKeyInChain, once the handshake is done: gnutls's verification
      // profiles would also judge the key exchange and refuse a TLS 1.3 one, and a verify function of our own
      // would replace the session's). gnutls keeps pointers to the array and its strings, so both live as
      // long as the session.
      if (!name.empty())
        FChecks.push_back({GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str())), 0});
      FChecks.push_back({GNUTLS_DT_KEY_PURPOSE_OID,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0});
      gnutls_session_set_verify_cert2(FSession, FChecks.data(), static_cast<unsigned>(FChecks.size()), 0);
    }

    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : FSettings.ALPN) {
      if (p.empty() || p.size() > 255) continue;
      protocols.push_back(DatumOf(p));
    }
    if (!protocols.empty()) {
      rc = gnutls_alpn_set_protocols(FSession, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
      if (rc < 0) Fail(rc);
    }

    gnutls_transport_set_ptr(FSession, this);
    gnutls_transport_set_pull_function(FSession, &TduxTLSChannel::Pull);
    gnutls_transport_set_pull_timeout_function(FSession, &TduxTLSChannel::PullTimeout);
    gnutls_transport_set_vec_push_function(FSession, &TduxTLSChannel::VecPush);
  }

  ~TduxTLSChannel() {
    if (FSession) gnutls_deinit(FSession);
    if (FCred) gnutls_certificate_free_credentials(FCred);
  }

  TduxTLSChannel(const TduxTLSChannel&) = delete;
  TduxTLSChannel& operator=(const TduxTLSChannel&) = delete;

  // One step of the handshake: true once it is done; else aWantWrite says what to wait for. Raises the failure.
  bool Handshake(bool& aWantWrite) {
    int rc;
    // A warning leaves the handshake where it was; what follows it may already be in the receive buffer, so it
    // goes on at once instead of waiting for the socket.
    do {
      rc = gnutls_handshake(FSession);
    } while (rc == GNUTLS_E_WARNING_ALERT_RECEIVED || rc == GNUTLS_E_INTERRUPTED);
    if (rc == GNUTLS_E_SUCCESS) {
      // Nothing of the caller's has been sent yet: the connection is refused before it is handed out.
      const std::string weak = FSettings.Certificate.VerifyCertificate ? WeakKeyInChain() : std::string();
      if (!weak.empty()) throw EduxTLSSystemError(RSTLSSystemInitError + weak, 0);
      return true;
    }
    if (rc == GNUTLS_E_AGAIN) {
      aWantWrite = gnutls_record_get_direction(FSession) == 1;
      return false;
    }
    std::string text;
    uint32_t status = 0;
    if (!FFailure.empty()) {
      text = FFailure;
    } else if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      status = gnutls_session_get_verify_cert_status(FSession);
      text = TextOf(gnutls_strerror(rc));
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += " " + std::string(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
    } else if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      text = TextOf(gnutls_strerror(rc)) + " " + TextOf(gnutls_alert_get_name(gnutls_alert_get(FSession)));
    } else if (rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR) {
      text = TextOf(gnutls_strerror(rc)) + " " + EIdSocketError(FErrno).what();
    } else if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) {
      text = TextOf(gnutls_strerror(rc)) + " The server closed the connection during the handshake.";
    } else {
      text = TextOf(gnutls_strerror(rc));
    }
    throw EduxTLSSystemError(RSTLSSystemInitError + text, status);
  }

  // Decrypted bytes: the count, 0 at the end of the stream, -1 when nothing is ready yet.
  long Recv(uint8_t* aBuffer, std::size_t aCount) {
    for (;;) {
      const ssize_t n = gnutls_record_recv(FSession, aBuffer, aCount);
      if (n >= 0) return static_cast<long>(n);
      switch (n) {
        case GNUTLS_E_AGAIN: return -1;
        case GNUTLS_E_INTERRUPTED:
        case GNUTLS_E_REHANDSHAKE:  // refused by going on: the server may continue or close
        case GNUTLS_E_WARNING_ALERT_RECEIVED: continue;
        // A peer that just closes the socket ends the stream like one that says goodbye first.
        case GNUTLS_E_PREMATURE_TERMINATION: return 0;
        case GNUTLS_E_PULL_ERROR: throw EIdSocketError(FErrno);
        default: throw EduxTLSSystemError("Error reading data with TLS.\r\n" + TextOf(gnutls_strerror(static_cast<int>(n))), 0);
      }
    }
  }

  // Plaintext taken (at most one record), or -1 when the socket is full (call again with the same bytes).
  long Send(const uint8_t* aData, std::size_t aCount) {
    for (;;) {
      const ssize_t n = gnutls_record_send(FSession, aData, aCount);
      if (n >= 0) return static_cast<long>(n);
      if (n == GNUTLS_E_AGAIN) return -1;
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_PUSH_ERROR) throw EIdSocketError(FErrno);
      throw EduxTLSSystemError("Error writing data with TLS.\r\n" + TextOf(gnutls_strerror(static_cast<int>(n))), 0);
    }
  }

  // Decrypted bytes, or ciphertext not yet seen by GnuTLS, are waiting.
  bool Pending() const { return FInStart < FInEnd || gnutls_record_check_pending(FSession) > 0; }

  // Sends close_notify if the socket takes it at once.
  void Bye() { gnutls_bye(FSession, GNUTLS_SHUT_WR); }

  std::string ALPN() const {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(FSession, &proto) < 0 || !proto.data) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
  }

  TduxTLSConnectionInfo Info() const {
    TduxTLSConnectionInfo info;
    info.Protocol = VersionOf(gnutls_protocol_get_version(FSession));
    const gnutls_cipher_algorithm_t cipher = gnutls_cipher_get(FSession);
    info.Cipher = TextOf(gnutls_cipher_get_name(cipher));
    info.CipherStrength = static_cast<uint32_t>(gnutls_cipher_get_key_size(cipher) * 8);
    const gnutls_mac_algorithm_t mac = gnutls_mac_get(FSession);
    if (mac == GNUTLS_MAC_AEAD) {
      // The suite's hash is that of its key derivation.
      const gnutls_digest_algorithm_t prf = gnutls_prf_hash_get(FSession);
      info.Hash = TextOf(gnutls_digest_get_name(prf));
      info.HashStrength = static_cast<uint32_t>(gnutls_hash_get_len(prf) * 8);
    } else {
      info.Hash = TextOf(gnutls_mac_get_name(mac));
      info.HashStrength = static_cast<uint32_t>(gnutls_mac_get_key_size(mac) * 8);
    }
    const gnutls_group_t group = gnutls_group_get(FSession);
    if (group != GNUTLS_GROUP_INVALID) {
      info.Exchange = TextOf(gnutls_group_get_name(group));
      const gnutls_ecc_curve_t curve = gnutls_ecc_curve_get_id(info.Exchange.c_str());
      info.ExchangeStrength = curve != GNUTLS_ECC_CURVE_INVALID ? static_cast<uint32_t>(gnutls_ecc_curve_get_size(curve) * 8)
                                                                : static_cast<uint32_t>(std::max(0, gnutls_dh_get_prime_bits(FSession)));
    } else {
      info.Exchange = TextOf(gnutls_kx_get_name(gnutls_kx_get(FSession)));
      info.ExchangeStrength = static_cast<uint32_t>(std::max(0, gnutls_dh_get_prime_bits(FSession)));
    }
    return info;
  }

private:
  [[noreturn]] void Fail(int aCode) {
    throw EduxTLSSystemError(RSTLSSystemInitError + TextOf(gnutls_strerror(aCode)), 0);
  }

  static ssize_t Pull(gnutls_transport_ptr_t aPtr, void* aData, size_t aSize) {
    auto* self = static_cast<TduxTLSChannel*>(aPtr);
    if (self->FInStart == self->FInEnd) {
      self->FInStart = self->FInEnd = 0;
      ssize_t n;
      do {
        n = ::recv(self->FFd, self->FIn.data(), self->FIn.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        self->FErrno = errno;
        gnutls_transport_set_errno(self->FSession, (errno == EWOULDBLOCK || errno == EAGAIN) ? EAGAIN : errno);
        return -1;
      }
      if (n == 0) return 0;
      self->FInEnd = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(aSize, self->FInEnd - self->FInStart);
    std::memcpy(aData, self->FIn.data() + self->FInStart, count);
    self->FInStart += count;
    return static_cast<ssize_t>(count);
  }

  static int PullTimeout(gnutls_transport_ptr_t aPtr, unsigned int aMs) {
    auto* self = static_cast<TduxTLSChannel*>(aPtr);
    if (self->FInStart < self->FInEnd) return 1;
    pollfd p{self->FFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, aMs == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(aMs));
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
  }

  // Several records (and a record's header with its body) leave in one call; never raises SIGPIPE.
  static ssize_t VecPush(gnutls_transport_ptr_t aPtr, const giovec_t* aIov, int aCount) {
    auto* self = static_cast<TduxTLSChannel*>(aPtr);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(aIov));
    msg.msg_iovlen = static_cast<std::size_t>(aCount);
    ssize_t n;
    do {
      n = ::sendmsg(self->FFd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      self->FErrno = errno;
      gnutls_transport_set_errno(self->FSession, (errno == EWOULDBLOCK || errno == EAGAIN) ? EAGAIN : errno);
    }
    return n;
  }

  // The server asks for a client certificate: the credentials event first, then the fingerprint in the
  // configured store, else the PKCS#12 file, else a certificate of the user's store from an accepted issuer.
  // Why the server's chain holds a key weaker than OpenSSL's security level 2 allows (RSA or DSA below 2048
  // bits, elliptic curves below 224); empty when none does.
  std::string WeakKeyInChain() const {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(FSession, &count);
    for (unsigned int i = 0; chain && i < count; ++i) {
      gnutls_x509_crt_t crt = nullptr;
      if (gnutls_x509_crt_init(&crt) < 0) return "Out of memory.";
      unsigned int bits = 0;
      int algorithm = -1;
      if (gnutls_x509_crt_import(crt, &chain[i], GNUTLS_X509_FMT_DER) >= 0)
        algorithm = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
      gnutls_x509_crt_deinit(crt);
      if (algorithm < 0) continue;  // the verification, done already, judged what it could not read
      const auto pk = static_cast<gnutls_pk_algorithm_t>(algorithm);
      if (gnutls_pk_bits_to_sec_param(pk, bits) < GNUTLS_SEC_PARAM_MEDIUM)
        return "Error in the certificate verification. The certificate is NOT trusted. The key of certificate " +
               std::to_string(i) + " of the chain is too weak (" + TextOf(gnutls_pk_get_name(pk)) + ", " +
               std::to_string(bits) + " bits).";
    }
    return {};
  }

  static int RetrieveClientCertificate(gnutls_session_t aSession, const gnutls_datum_t* aIssuers, int aIssuerCount,
                                       const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** aChain,
                                       unsigned int* aChainLength, gnutls_privkey_t* aKey) {
    auto* self = static_cast<TduxTLSChannel*>(gnutls_session_get_ptr(aSession));
    *aChain = nullptr;
    *aChainLength = 0;
    *aKey = nullptr;
    try {
      if (!self->FIdentity) {
        auto certificate = self->FSettings.Credentials ? self->FSettings.Credentials() : self->FSettings.Certificate;
        auto identity = std::make_unique<TClientIdentity>();
        bool found = true;
        if (!certificate.CertHash.empty()) {
          FindInStore(*identity, certificate);
        } else if (!certificate.CertFile.empty()) {
          ImportPKCS12(*identity, certificate.CertFile, certificate.CertFilePassword);
        } else {
          found = FindForIssuers(*identity, aIssuers, aIssuerCount, certificate.CertFilePassword);
        }
        if (!found) return 0;  // nothing to offer: the server decides
        self->FIdentity = std::move(identity);
      }
      *aChain = self->FIdentity->Chain.data();
      *aChainLength = static_cast<unsigned int>(self->FIdentity->Chain.size());
      *aKey = self->FIdentity->Key;
      return 0;
    } catch (const std::exception& e) {
      self->FFailure = e.what();
      return -1;
    } catch (...) {
      self->FFailure = RSCannotImportCertificate;
      return -1;
    }
  }

  int FFd;
  TSettings FSettings;
  std::vector<gnutls_typed_vdata_st> FChecks;  // what the peer's certificate is verified against
  gnutls_certificate_credentials_t FCred = nullptr;
  gnutls_session_t FSession = nullptr;
  std::vector<uint8_t> FIn;
  std::size_t FInStart = 0, FInEnd = 0;
  int FErrno = 0;
  std::string FFailure;  // why a client certificate could not be given, for the handshake's error
  std::unique_ptr<TClientIdentity> FIdentity;
};

// ---- Handler ---------------------------------------------------------------------------------

TduxIdSSLIOHandlerSocketSystem::TduxIdSSLIOHandlerSocketSystem() = default;

TduxIdSSLIOHandlerSocketSystem::~TduxIdSSLIOHandlerSocketSystem() {
  std::lock_guard<std::mutex> g(FLock);
  FChannel.reset();
}

void TduxIdSSLIOHandlerSocketSystem::StartSession(const std::string& aHost) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FALPN.clear();
    FInfo.reset();
  }
  if (PassThrough()) return;

  TduxTLSChannel::TSettings settings;
  settings.ServerName = aHost;
  settings.Version = TLSVersion;
  settings.ALPN = ALPNProtocols;
  settings.CipherList = CipherList;
  settings.RootCertFile = RootCertFile;
  settings.Certificate = Certificate;
  settings.Credentials = [this] {
    if (OnCredentials) OnCredentials(this);
    return Certificate;
  };
  // Nobody else sees the channel until its handshake is done.
  auto channel = std::make_unique<TduxTLSChannel>(Handle(), std::move(settings));
  for (;;) {
    bool wantWrite = false;
    if (channel->Handshake(wantWrite)) break;
    int left;
    try {
      left = NegotiationTimeLeft();
    } catch (const EIdConnectTimeout&) {
      throw EIdConnectTimeout(RSTLSHandshakeTimeout);
    }
    if (WaitSocket(wantWrite ? POLLOUT : POLLIN, left) < 0) throw EIdSocketError(ECANCELED);
  }
  std::lock_guard<std::mutex> g(FLock);
  FALPN = channel->ALPN();
  FInfo = std::make_shared<const TduxTLSConnectionInfo>(channel->Info());
  FChannel = std::move(channel);
}

void TduxIdSSLIOHandlerSocketSystem::EndSession() {
  std::lock_guard<std::mutex> g(FLock);
  FChannel.reset();
}

void TduxIdSSLIOHandlerSocketSystem::BeforeClose() {
  std::lock_guard<std::mutex> g(FLock);
  if (FChannel) FChannel->Bye();
}

bool TduxIdSSLIOHandlerSocketSystem::HasPendingInput() {
  std::lock_guard<std::mutex> g(FLock);
  return FChannel && FChannel->Pending();
}

long TduxIdSSLIOHandlerSocketSystem::RecvSome(uint8_t* aBuffer, std::size_t aCount) {
  if (PassThrough()) return TduxIdIOHandlerSocket::RecvSome(aBuffer, aCount);
  std::lock_guard<std::mutex> g(FLock);
  if (!FChannel) throw EIdNotConnected();
  return FChannel->Recv(aBuffer, aCount);
}

long TduxIdSSLIOHandlerSocketSystem::SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead) {
  if (PassThrough()) return TduxIdIOHandlerSocket::SendSome(aBuffer, aCount, aWaitForRead);
  aWaitForRead = false;
  std::lock_guard<std::mutex> g(FLock);
  if (!FChannel) throw EIdNotConnected();
  return FChannel->Send(aBuffer, aCount);
}

std::string TduxIdSSLIOHandlerSocketSystem::GetALPNProtocol() const {
  std::lock_guard<std::mutex> g(FLock);
  return FALPN;
}

std::shared_ptr<const TduxTLSConnectionInfo> TduxIdSSLIOHandlerSocketSystem::GetInfo() const {
  std::lock_guard<std::mutex> g(FLock);
  return FInfo;
}
