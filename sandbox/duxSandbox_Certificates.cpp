/*
 * Makes sure a folder holds a test CA and a localhost server certificate, reusing the PEM files
 * already there when they pass the checks and otherwise issuing new ones. Ensure loads the CA and
 * its key, and either keeps them or makes a fresh P-256 key and a self-signed CA. It then does the
 * same for the server pair, signed by that CA. Every new file is written beside its target and
 * renamed into place. OpenSSL objects live in unique_ptrs with deleters, so they are freed when
 * Fail throws.
 */
#include "duxSandbox_Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

struct TX509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct TKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TBIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TBIOPtr = std::unique_ptr<BIO, TBIOFree>;

// Day counts passed to X509_time_adj_ex; they are measured from the moment of issue.
constexpr long kCADays = 3650;
constexpr long kServerDays = 825;
constexpr const char* kOrganisation = "Vantrel Sandbox";

// ERR_get_error pops only the oldest queued error, so the message names the first cause. Clearing
// the rest keeps a later Fail from reporting errors left over from this one.
[[noreturn]] void Fail(const std::string& aWhat) {
  unsigned long code = ERR_get_error();
  std::string text = aWhat;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

TKeyPtr NewKey() {
  // P-256 keys are made in well under a millisecond, so every fresh sandbox can afford its own.
  TKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Fail("Cannot generate a key");
  return key;
}

// The context supplies the subject and issuer that "hash" and "keyid:always" read. X509_add_ext
// stores its own copy, so the built extension is freed whether adding worked or not.
void AddExtension(X509* aCert, X509V3_CTX* aCtx, int aNid, const char* aValue) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, aCtx, aNid, aValue);
  if (!ext) Fail(std::string("Cannot build extension ") + OBJ_nid2sn(aNid));
  int ok = X509_add_ext(aCert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) Fail("Cannot add a certificate extension");
}

// Sixteen random bytes give a 128-bit serial. For example, a first byte of 0xff becomes 0x7f and a
// first byte of 0x00 becomes 0x01, so the value is positive and its leading byte is never zero.
void SetRandomSerial(X509* aCert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) Fail("Cannot draw a serial number");
  bytes[0] &= 0x7f;  // serial numbers must be positive
  bytes[0] |= 0x01;  // and must not start with a zero byte when encoded
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(aCert))) {
    BN_free(bn);
    Fail("Cannot set the serial number");
  }
  BN_free(bn);
}

// Issues a certificate for aKey; with no issuer it signs itself (the CA).
TX509Ptr Issue(EVP_PKEY* aKey, const char* aCommonName, X509* aIssuer, EVP_PKEY* aIssuerKey, bool aIsCA) {
  TX509Ptr cert(X509_new());
  if (!cert) Fail("Cannot create a certificate");
  // The value 2 marks an X.509 v3 certificate, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  SetRandomSerial(cert.get());
  // An hour of slack covers clocks that are slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), aIsCA ? kCADays : kServerDays, 0, nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kOrganisation), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCommonName), -1, -1,
                             0);
  // The subject entries must be added first: with no issuer, the certificate's own subject becomes
  // the issuer name, which makes it self-signed.
  X509* issuer = aIssuer ? aIssuer : cert.get();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer))) Fail("Cannot set the issuer");
  if (!X509_set_pubkey(cert.get(), aKey)) Fail("Cannot set the public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  // The CA gets a subject key identifier so that a server certificate's "keyid:always" authority
  // key identifier can copy it from the issuer.
  if (aIsCA) {
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  // With no issuer key the certificate signs itself with aKey; in that case aKey must hold the
  // private half.
  if (X509_sign(cert.get(), aIssuerKey ? aIssuerKey : aKey, EVP_sha256()) <= 0) Fail("Cannot sign the certificate");
  return cert;
}

// A missing or unparsable file yields nullptr rather than an error. The queue is cleared so the
// failure is not blamed on a later, unrelated Fail.
TX509Ptr LoadCert(const std::string& aFile) {
  TBIOPtr bio(BIO_new_file(aFile.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  TX509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

TKeyPtr LoadKey(const std::string& aFile) {
  TBIOPtr bio(BIO_new_file(aFile.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  TKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

// Writes beside the target and renames, so a reader never sees half a file.
void WritePEM(const std::string& aFile, X509* aCert, EVP_PKEY* aKey) {
  // The process id in the temp name keeps two processes that ensure the same folder from writing
  // into one temp file.
  std::string temp = aFile + ".tmp" + std::to_string(::getpid());
  {
    TBIOPtr bio(BIO_new_file(temp.c_str(), "w"));
    if (!bio) Fail("Cannot write " + temp);
    // Only key files are narrowed to 0600, and this happens before any key bytes are written.
    if (aKey && ::chmod(temp.c_str(), 0600) != 0) {
      ::unlink(temp.c_str());
      throw std::runtime_error("Cannot protect " + temp + ": " + std::strerror(errno));
    }
    int ok = aCert ? PEM_write_bio_X509(bio.get(), aCert)
                   : PEM_write_bio_PrivateKey(bio.get(), aKey, nullptr, nullptr, 0, nullptr, nullptr);
    if (!ok || BIO_flush(bio.get()) != 1) {
      ::unlink(temp.c_str());
      Fail("Cannot write " + temp);
    }
  }
  // rename replaces the target in one step on the same filesystem; the temp file is removed if it
  // fails.
  if (std::rename(temp.c_str(), aFile.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Cannot write " + aFile + ": " + std::strerror(err));
  }
}

// notAfter must lie more than 24 hours ahead and notBefore in the past, so a certificate that
// expires within a day is replaced.
bool ValidForAnotherDay(X509* aCert) {
  time_t tomorrow = std::time(nullptr) + 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(aCert), &tomorrow) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(aCert)) < 0;
}

bool UsableCA(X509* aCA, EVP_PKEY* aKey) {
  return aCA && aKey && X509_check_private_key(aCA, aKey) == 1 && X509_check_ca(aCA) == 1 &&
         ValidForAnotherDay(aCA);
}

bool UsableServer(X509* aCert, EVP_PKEY* aKey, X509* aCA) {
  bool ok = aCert && aKey && aCA && X509_check_private_key(aCert, aKey) == 1 &&
            X509_check_issued(aCA, aCert) == X509_V_OK && X509_verify(aCert, X509_get0_pubkey(aCA)) == 1 &&
            ValidForAnotherDay(aCert) && X509_check_host(aCert, "localhost", 0, 0, nullptr) == 1 &&
            X509_check_ip_asc(aCert, "127.0.0.1", 0) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

TduxSandboxCertificateFiles TduxSandboxCertificates::Ensure(const std::string& aFolder) {
  if (aFolder.empty()) throw std::invalid_argument("The certificate folder must not be empty.");
  std::error_code ec;
  if (!std::filesystem::is_directory(aFolder, ec)) {
    std::filesystem::create_directories(aFolder, ec);
    if (ec) throw std::runtime_error("Cannot create " + aFolder + ": " + ec.message());
    ::chmod(aFolder.c_str(), 0700);
  }

  TduxSandboxCertificateFiles files;
  files.Folder = aFolder;
  // A trailing slash is not doubled: "certs/" gives "certs/ca.pem", and "certs" gives the same.
  std::string base = aFolder.back() == '/' ? aFolder : aFolder + "/";
  files.CAFile = base + "ca.pem";
  files.CAKeyFile = base + "ca-key.pem";
  files.ServerCertFile = base + "server.pem";
  files.ServerKeyFile = base + "server-key.pem";

  TX509Ptr ca = LoadCert(files.CAFile);
  TKeyPtr caKey = LoadKey(files.CAKeyFile);
  // The key is written before the certificate. If only the key got written, the next run finds a
  // mismatched pair and makes both again.
  if (!UsableCA(ca.get(), caKey.get())) {
    ERR_clear_error();
    caKey = NewKey();
    ca = Issue(caKey.get(), "Vantrel Sandbox Test CA", nullptr, nullptr, true);
    WritePEM(files.CAKeyFile, nullptr, caKey.get());
    WritePEM(files.CAFile, ca.get(), nullptr);
    files.CreatedCA = true;
  }

  // A server certificate cannot chain to a CA that was just created, so it is not loaded. The null
  // pointers make UsableServer fail and force a new issue.
  TX509Ptr cert = files.CreatedCA ? nullptr : LoadCert(files.ServerCertFile);
  TKeyPtr key = files.CreatedCA ? nullptr : LoadKey(files.ServerKeyFile);
  if (!UsableServer(cert.get(), key.get(), ca.get())) {
    key = NewKey();
    cert = Issue(key.get(), "localhost", ca.get(), caKey.get(), false);
    WritePEM(files.ServerKeyFile, nullptr, key.get());
    WritePEM(files.ServerCertFile, cert.get(), nullptr);
    files.CreatedServer = true;
  }
  return files;
}
