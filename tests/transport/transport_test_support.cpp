/*
 * Builds the fixtures that transport tests run against: loopback ports, a temporary directory, an
 * in-memory certificate hierarchy written out as PEM and PKCS#12 files, three servers each run on
 * its own thread (plain echo, TLS, SOCKS 4A), external proxy programs spawned as child processes,
 * and a recorder of client events. The servers share LoopServer, which opens the listening socket
 * and an eventfd, runs the subclass loop on a thread, and stops it by signalling the eventfd and
 * joining; each loop polls that eventfd beside its sockets. Child programs get a reserved port and
 * are watched through /proc until they listen there. Recorder hooks the client callbacks, stores
 * events under a recursive mutex, and lets tests wait either on a condition variable or by pumping
 * a dispatcher on its main thread.
 */
#include "transport_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace transport_test {

namespace {

// Opens a loopback TCP listener on aPort, where 0 lets the kernel choose, and reports the port
// actually bound in aBound by reading it back with getsockname; e.g. aPort 0 may yield aBound
// 41234. On bind or listen failure the socket is closed before throwing with the errno text, so
// nothing leaks.
int ListenOn(uint16_t aPort, uint16_t& aBound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // SO_REUSEADDR lets a port freed moments ago, e.g. by FreePort or an earlier server, be bound
  // again while old connections linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(aPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(aPort) + ": " + why);
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  aBound = ntohs(a.sin_port);
  return fd;
}

// Adds 1 to the eventfd counter with the 8-byte write it expects; the result is ignored because
// the stop fd only needs to become readable, and the fd is nonblocking so the write cannot stall.
void Signal(int aFd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto rc = ::write(aFd, &one, sizeof(one));
}

// Waits for aFd to become readable or aStopFd to fire; true when aFd is readable.
bool WaitReadable(int aFd, int aStopFd, int aTimeoutMs = -1) {
  pollfd p[2] = {{aFd, POLLIN, 0}, {aStopFd, POLLIN, 0}};
  const int rc = ::poll(p, 2, aTimeoutMs);
  // Zero is a timeout and negative a poll error such as EINTR; both read as not readable, so
  // callers that must tell a stop apart poll the stop fd again.
  if (rc <= 0) return false;
  // A stop takes precedence over data, even when both are ready in the same poll.
  if (p[1].revents) return false;
  return p[0].revents != 0;
}

// Every PKI helper turns an OpenSSL failure into an exception tagged with the step that failed.
void Check(bool aOk, const char* aWhat) {
  if (!aOk) throw std::runtime_error(std::string("test PKI: ") + aWhat);
}

PKeyPtr NewKey() {
  // Each identity not given a key gets a fresh P-256 EC key; only WeakKey supplies its own.
  PKeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Builds one X509v3 extension from its configuration-string form, e.g. "critical,CA:TRUE", with
// issuer and subject set in the context so values such as "hash" and "keyid:always" can read the
// subject's and issuer's keys; the extension is appended at the end, then the local reference is
// freed.
void AddExtension(X509* aCert, X509* aIssuer, int aNid, const std::string& aValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(aCert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestIdentity MakeIdentity(const std::string& aCN, const TestIdentity* aIssuer, bool aCA, const std::string& aSAN,
                          bool aClient = false, bool aExpired = false, PKeyPtr aKey = nullptr) {
  TestIdentity id;
  id.Key = aKey ? std::move(aKey) : NewKey();
  id.Cert.reset(X509_new());
  X509* x = id.Cert.get();
  // Value 2 encodes X.509 version 3, the version that carries extensions.
  X509_set_version(x, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  // The random 64-bit serial is shifted right by one so its top bit is clear and it fits in 63
  // bits; e.g. 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  // Normal certificates are valid from an hour ago for 30 days; expired ones run from 30 days ago
  // to one day ago, out of date but otherwise well formed.
  X509_gmtime_adj(X509_getm_notBefore(x), aExpired ? -30L * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), aExpired ? -24L * 3600 : 30L * 24 * 3600);
  X509_set_pubkey(x, id.Key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCN.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so the extension context and the signer below
  // both use x and its own key.
  X509* issuerCert = aIssuer ? aIssuer->Cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  AddExtension(x, issuerCert, NID_basic_constraints, aCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(x, issuerCert, NID_key_usage,
               aCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  // Only issued certificates carry an authority key identifier, which refers to the issuer's
  // subject key identifier.
  if (aIssuer) AddExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!aCA) AddExtension(x, issuerCert, NID_ext_key_usage, aClient ? "clientAuth" : "serverAuth");
  if (!aSAN.empty()) AddExtension(x, issuerCert, NID_subject_alt_name, aSAN);
  EVP_PKEY* signer = aIssuer ? aIssuer->Key.get() : id.Key.get();
  Check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
  return id;
}

// Writes one PEM certificate, truncating any existing file; WriteStoreEntry relies on this before
// appending a key.
void WriteCert(const std::string& aFile, X509* aCert) {
  FILE* f = std::fopen(aFile.c_str(), "w");
  Check(f != nullptr, "write certificate");
  PEM_write_X509(f, aCert);
  std::fclose(f);
}

// The key is PEM-encrypted with AES-256-CBC under aPassword, so a reader must supply the same
// password to load it.
void WriteEncryptedKey(const std::string& aFile, EVP_PKEY* aKey, const std::string& aPassword) {
  FILE* f = std::fopen(aFile.c_str(), "w");
  Check(f != nullptr, "write key");
  PEM_write_PrivateKey(f, aKey, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(aPassword.data()),
                       static_cast<int>(aPassword.size()), nullptr, nullptr);
  std::fclose(f);
}

void WritePlainKey(const std::string& aFile, EVP_PKEY* aKey) {
  FILE* f = std::fopen(aFile.c_str(), "w");
  Check(f != nullptr, "write key");
  PEM_write_PrivateKey(f, aKey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// An empty aPassword is passed as null, giving an unprotected bundle such as
// ClientP12NoPasswordFile; the bundle is written as DER, so the file is opened in binary mode.
void WritePKCS12(const std::string& aFile, const TestIdentity& aIdentity, const std::string& aPassword) {
  PKCS12* p12 = PKCS12_create(aPassword.empty() ? nullptr : aPassword.c_str(), "vantrel-client", aIdentity.Key.get(),
                              aIdentity.Cert.get(), nullptr, 0, 0, 0, 0, 0);
  Check(p12 != nullptr, "PKCS#12");
  FILE* f = std::fopen(aFile.c_str(), "wb");
  Check(f != nullptr, "write PKCS#12");
  i2d_PKCS12_fp(f, p12);
  std::fclose(f);
  PKCS12_free(p12);
}

// Uppercase hex SHA-1 fingerprint of the DER certificate, two digits per byte, so 20 bytes give 40
// characters; it serves as ClientCertHash and as store entry file names.
std::string Sha1Hex(X509* aCert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(aCert, EVP_sha1(), md, &len);
  static const char* const kHex = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

// Returns the subject CN, or an empty string when there is none; longer names are cut to fit the
// 256-byte buffer.
std::string CommonName(X509* aCert) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(aCert), NID_commonName, buf, sizeof(buf));
  return buf;
}

// ALPN callback: aArg points at the server's list in wire format, and SSL_select_next_proto picks
// the first server entry the client also offered. When none overlap, the server declines ALPN
// instead of failing the handshake, so LastALPN reads empty.
int SelectALPN(SSL*, const unsigned char** aOut, unsigned char* aOutLen, const unsigned char* aIn,
               unsigned int aInLen, void* aArg) {
  // The string belongs to Serve and stays alive through SSL_accept, the only call during which
  // this callback runs.
  const auto* wire = static_cast<const std::string*>(aArg);
  unsigned char* out = nullptr;
  if (SSL_select_next_proto(&out, aOutLen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), aIn, aInLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *aOut = out;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Asks the kernel for an unused loopback port and releases it at once, so another socket may take
// it before the caller binds; ReservedPort keeps the port held instead.
uint16_t FreePort() {
  uint16_t port = 0;
  const int fd = ListenOn(0, port);
  ::close(fd);
  return port;
}

// Binds, without listening, to a kernel-chosen loopback port and keeps the socket open so the port
// stays taken while its number is handed on. Being bound but not listening, it never appears as a
// listener, so ProcessListensOn can only match the child's own socket.
ReservedPort::ReservedPort() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(FFd);
    throw std::runtime_error("cannot reserve a port: " + why);
  }
  FPort = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
  if (FFd >= 0) ::close(FFd);
}

// A moved-from object keeps fd -1 and port 0, so its destructor closes nothing; ChildProcess moves
// reservations into FPort this way.
ReservedPort::ReservedPort(ReservedPort&& aOther) noexcept
    : FFd(std::exchange(aOther.FFd, -1)), FPort(std::exchange(aOther.FPort, 0)) {}

// Closes the socket held so far before taking the other's, freeing the earlier port.
ReservedPort& ReservedPort::operator=(ReservedPort&& aOther) noexcept {
  if (this != &aOther) {
    if (FFd >= 0) ::close(FFd);
    FFd = std::exchange(aOther.FFd, -1);
    FPort = std::exchange(aOther.FPort, 0);
  }
  return *this;
}

// mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable
// NUL-terminated buffer; the new directory is accessible only to its owner.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-transport-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = buf.data();
}

// Removes the whole tree through the error_code overload, so a failure never throws out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

// Reads the whole file as bytes; a missing or unreadable file yields an empty string rather than
// an error.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts this process's threads as the entries of /proc/self/task, skipping . and ..; returns 0 if
// the directory cannot be opened.
int ThreadCount() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

bool ProcessListensOn(int aPid, uint16_t aPort) {
  const std::string proc = "/proc/" + std::to_string(aPid);
  // The process's own sockets, by inode ...
  std::set<unsigned long> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {0};
      const std::string link = proc + "/fd/" + e->d_name;
      // Entries that are not links to sockets, including . and .., fail readlink or the scan below
      // and are skipped; the buffer keeps a final NUL.
      if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
  }
  if (inodes.empty()) return false;
  // ... and the listening sockets of its network namespace: "sl local rem st tx:rx tr:tm retr uid timeout inode".
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    unsigned address = 0, port = 0, state = 0;
    unsigned long inode = 0;
    // Skips the slot number, remote endpoint and the queue, timer and retransmit fields, keeping
    // local address, port, state and inode; a row that does not yield all four is ignored.
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %2X %*s %*s %*s %*u %*u %lu", &address, &port, &state,
                    &inode) != 4) {
      continue;
    }
    // The address is printed as the bytes of the network-order value; the port in host order.
    constexpr unsigned kListen = 0x0A;
    if (state == kListen && port == aPort && address == htonl(INADDR_LOOPBACK) && inodes.count(inode)) return true;
  }
  return false;
}

// ---- PKI -------------------------------------------------------------------------------------

TestPKI& TestPKI::Instance() {
  // The function-local static builds the whole PKI once, on first use, even with concurrent first
  // calls, and keeps its files until the program exits.
  static TestPKI pki;
  return pki;
}

// Builds three independent roots (CA, RogueCA, ClientCA), then leaves issued by them or
// self-signed: localhost under CA, wrong.example under CA, localhost under RogueCA, an expired
// localhost, a self-signed non-CA localhost, a localhost with only clientAuth usage, and a
// localhost with a 1024-bit RSA key. Each issuer must exist before its leaves, because
// MakeIdentity reads the issuer's certificate and key.
TestPKI::TestPKI() {
  CA = MakeIdentity("Vantrel Test CA", nullptr, true, "");
  RogueCA = MakeIdentity("Vantrel Rogue CA", nullptr, true, "");
  Localhost = MakeIdentity("localhost", &CA, false, "DNS:localhost,IP:127.0.0.1");
  WrongName = MakeIdentity("wrong.example", &CA, false, "DNS:wrong.example");
  Untrusted = MakeIdentity("localhost", &RogueCA, false, "DNS:localhost,IP:127.0.0.1");
  ClientCA = MakeIdentity("Vantrel Client CA", nullptr, true, "");
  Client = MakeIdentity("vantrel-client", &ClientCA, false, "", true);
  Expired = MakeIdentity("localhost", &CA, false, "DNS:localhost,IP:127.0.0.1", false, true);
  SelfSigned = MakeIdentity("localhost", nullptr, false, "DNS:localhost,IP:127.0.0.1");
  ClientAuthOnly = MakeIdentity("localhost", &CA, false, "DNS:localhost,IP:127.0.0.1", true);
  // A 1024-bit RSA key, unlike the EC keys of every other identity.
  PKeyPtr weak(EVP_RSA_gen(1024));
  Check(weak != nullptr, "RSA key generation");
  WeakKey = MakeIdentity("localhost", &CA, false, "DNS:localhost,IP:127.0.0.1", false, false, std::move(weak));
  CAFile = FDir.File("ca.pem");
  WriteCert(CAFile, CA.Cert.get());
  ClientCertFile = FDir.File("client.pem");
  WriteCert(ClientCertFile, Client.Cert.get());
  // The client key file is encrypted with ClientKeyPassword, while the localhost key below is
  // written in plain PEM.
  ClientKeyFile = FDir.File("client-key.pem");
  WriteEncryptedKey(ClientKeyFile, Client.Key.get(), ClientKeyPassword);
  ClientP12File = FDir.File("client.p12");
  WritePKCS12(ClientP12File, Client, ClientKeyPassword);
  ClientP12NoPasswordFile = FDir.File("client-nopass.p12");
  WritePKCS12(ClientP12NoPasswordFile, Client, "");
  ClientCertHash = Sha1Hex(Client.Cert.get());
  ClientCAFile = FDir.File("client-ca.pem");
  WriteCert(ClientCAFile, ClientCA.Cert.get());
  LocalhostCertFile = FDir.File("localhost.pem");
  WriteCert(LocalhostCertFile, Localhost.Cert.get());
  LocalhostKeyFile = FDir.File("localhost-key.pem");
  WritePlainKey(LocalhostKeyFile, Localhost.Key.get());
}

void TestPKI::WriteStoreEntry(const std::string& aFolder, const TestIdentity& aIdentity, bool aKeyBeside) const {
  std::filesystem::create_directories(aFolder);
  const std::string base = aFolder + "/" + Sha1Hex(aIdentity.Cert.get());
  WriteCert(base + ".pem", aIdentity.Cert.get());
  if (aKeyBeside) {
    WritePlainKey(base + ".key", aIdentity.Key.get());
  } else {
    // Append mode keeps the certificate WriteCert just wrote, giving certificate then key in one
    // file.
    FILE* f = std::fopen((base + ".pem").c_str(), "a");
    Check(f != nullptr, "append key");
    PEM_write_PrivateKey(f, aIdentity.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
}

// ---- Servers -----------------------------------------------------------------------------------

void LoopServer::StartLoop(uint16_t aPort, std::function<void()> aLoop) {
  // Stops any earlier loop first, so a restart does not leave the old thread or descriptors
  // behind. The listener and eventfd exist before the thread starts, so the loop can poll them at
  // once; aPort 0 binds a kernel-chosen port reported in FPort.
  StopLoop();
  FListen = ListenOn(aPort, FPort);
  FStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FThread = std::thread(std::move(aLoop));
}

// Returns false when no thread runs, letting TlsServer::Stop skip its own cleanup. The eventfd is
// never read, so once signalled it stays readable and every later poll in the loop sees the stop;
// sockets are closed only after join, so the thread never polls a closed descriptor.
bool LoopServer::StopLoop() {
  if (!FThread.joinable()) return false;
  Signal(FStopFd);
  FThread.join();
  ::close(FListen);
  ::close(FStopFd);
  FListen = FStopFd = -1;
  return true;
}

// ---- Echo server -----------------------------------------------------------------------------

void EchoServer::Start(uint16_t aPort) { StartLoop(aPort, [this] { Loop(); }); }

// Each pass rebuilds the poll set from the stop fd, the listener and all clients, accepts at most
// one connection, and echoes what each readable client sent. A client that closes, fails, or sends
// data containing CLOSE is closed and dropped; survivors and newcomers form the next client list.
// On stop, every remaining client is closed.
void EchoServer::Loop() {
  std::vector<int> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({FStopFd, POLLIN, 0});
    fds.push_back({FListen, POLLIN, 0});
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    // A failed poll, e.g. interrupted by a signal, just retries with the same set.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    std::vector<int> keep;
    if (fds[1].revents) {
      const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // The new client is first polled on the next pass, since this pass's set was built before
        // it was accepted.
        keep.push_back(c);
        ++FAccepted;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const int c = fds[i].fd;
      if (!fds[i].revents) {
        keep.push_back(c);
        continue;
      }
      char buf[65536];
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      // A zero-length recv means the peer closed; CLOSE is matched only within this one read, so a
      // split command is echoed instead.
      if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)).find("CLOSE") != std::string_view::npos) {
        ::close(c);
        continue;
      }
      ssize_t off = 0;
      // send may take only part of the buffer, so it loops until all n bytes are out or a send
      // fails; MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
      while (off < n) {
        const ssize_t w = ::send(c, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
      keep.push_back(c);
    }
    clients.swap(keep);
  }
  for (int c : clients) ::close(c);
}

// ---- TLS server ------------------------------------------------------------------------------

void TlsServer::Start(const TlsServerOptions& aOptions) {
  // Stop runs first so sockets held from an earlier run are closed; the options are copied before
  // the thread starts and only the thread reads them afterwards.
  Stop();
  FOptions = aOptions;
  StartLoop(0, [this] { Loop(); });
}

// Sockets held in Silent mode are closed only after the thread has joined, because the loop
// appends to FHeld without a lock.
void TlsServer::Stop() {
  if (!StopLoop()) return;
  for (int fd : FHeld) ::close(fd);
  FHeld.clear();
}

// These getters copy under FLock because Serve writes the fields on the server thread.
std::string TlsServer::LastALPN() const {
  std::lock_guard<std::mutex> g(FLock);
  return FALPN;
}
std::string TlsServer::LastVersion() const {
  std::lock_guard<std::mutex> g(FLock);
  return FVersion;
}
std::string TlsServer::LastClientCN() const {
  std::lock_guard<std::mutex> g(FLock);
  return FClientCN;
}
std::string TlsServer::LastError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FError;
}

// Handles one connection at a time, in accept order. Silent keeps the socket open and never
// answers; CloseMidHandshake reads the first bytes, waiting up to 5 s, then hangs up; otherwise
// Serve runs a TLS session until it ends and the socket is closed here.
void TlsServer::Loop() {
  // OpenSSL writes to the socket with write(2): a client that has gone must not kill the test program.
  // Only this thread is shielded, so a SIGPIPE of the library under test would still show.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    // A false result may be a stop, a timeout or a poll error; polling the stop fd with a zero
    // timeout tells a stop apart from a spurious wake.
    if (!WaitReadable(FListen, FStopFd)) {
      pollfd p{FStopFd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
      continue;
    }
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++FAccepted;
    if (FOptions.Silent) {
      FHeld.push_back(fd);
      continue;
    }
    if (FOptions.CloseMidHandshake) {
      char buf[4096];
      // Consumes the client's first bytes before closing; a stop during the wait skips the read.
      if (WaitReadable(fd, FStopFd, 5000)) [[maybe_unused]] auto n = ::recv(fd, buf, sizeof(buf), 0);
      ::close(fd);
      continue;
    }
    Serve(fd);
    ::close(fd);
  }
}

// Builds a fresh SSL_CTX per connection from FOptions: security level unless negative, protocol
// bounds unless 0, the identity's certificate and key, the ALPN list, and required client
// certificates trusted from a single issuer. After the handshake it records ALPN, version and
// client CN under FLock, then echoes records until the peer closes, a stop is seen, or a CLOSE or
// CUT command arrives.
void TlsServer::Serve(int aFd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctxGuard(ctx, &SSL_CTX_free);
  if (FOptions.SecurityLevel >= 0) SSL_CTX_set_security_level(ctx, FOptions.SecurityLevel);
  if (FOptions.MinVersion) SSL_CTX_set_min_proto_version(ctx, FOptions.MinVersion);
  if (FOptions.MaxVersion) SSL_CTX_set_max_proto_version(ctx, FOptions.MaxVersion);
  SSL_CTX_use_certificate(ctx, FOptions.Identity->Cert.get());
  SSL_CTX_use_PrivateKey(ctx, FOptions.Identity->Key.get());
  std::string alpn;
  // Wire format puts a length byte before each name, e.g. {"h2", "http/1.1"} becomes
  // \x02h2\x08http/1.1.
  for (const auto& p : FOptions.ALPN) {
    alpn.push_back(static_cast<char>(p.size()));
    alpn += p;
  }
  if (!alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, &alpn);
  if (FOptions.RequireClientCertFrom) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), FOptions.RequireClientCertFrom->Cert.get());
    // FAIL_IF_NO_PEER_CERT makes a client that sends no certificate fail the handshake, and that
    // failure lands in LastError.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Names the issuer it accepts, as servers do, so a client can pick its certificate by issuer.
    SSL_CTX_add_client_CA(ctx, FOptions.RequireClientCertFrom->Cert.get());
  }
  // A client that stalls must not hold the server thread for long.
  timeval tv{5, 0};
  ::setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(aFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(ctx);
  std::unique_ptr<SSL, decltype(&SSL_free)> sslGuard(ssl, &SSL_free);
  SSL_set_fd(ssl, aFd);
  // Clearing the queue first makes ERR_get_error return this handshake's first error, not one left
  // by earlier calls.
  ERR_clear_error();
  // On failure only FError changes; LastALPN, LastVersion and LastClientCN keep the values of the
  // last successful handshake.
  if (SSL_accept(ssl) != 1) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    std::lock_guard<std::mutex> g(FLock);
    FError = buf;
    return;
  }
  {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    std::lock_guard<std::mutex> g(FLock);
    FALPN = p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
    FVersion = SSL_get_version(ssl);
    // get1 takes a reference that X509_free drops below; X509_free accepts null when no client
    // certificate was sent.
    X509* peer = SSL_get1_peer_certificate(ssl);
    FClientCN = peer ? CommonName(peer) : std::string();
    X509_free(peer);
    // A successful handshake clears the message left by an earlier failed one.
    FError.clear();
  }
  char buf[16384];
  for (;;) {
    // Decrypted bytes already buffered inside the SSL object are invisible to poll, so SSL_pending
    // is checked first; otherwise the loop could wait on a socket with nothing more to deliver.
    if (SSL_pending(ssl) == 0 && !WaitReadable(aFd, FStopFd)) {
      pollfd p{FStopFd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;
      continue;
    }
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      // With the 5 s receive timeout, a stalled read surfaces as EAGAIN and returns to polling,
      // where a stop can be noticed.
      if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
      // Only a clean close from the client counts as a goodbye; any other end leaves FGoodbyes
      // unchanged.
      if (err == SSL_ERROR_ZERO_RETURN) FGoodbyes.fetch_add(1);
      return;
    }
    // CLOSE makes the server send its own close notification and end the connection; matching is
    // per decrypted read.
    if (std::string_view(buf, static_cast<std::size_t>(n)).find("CLOSE") != std::string_view::npos) {
      SSL_shutdown(ssl);
      return;
    }
    if (std::string_view(buf, static_cast<std::size_t>(n)).find("CUT") != std::string_view::npos) {
      // A whole record, then the header of one announcing 256 bytes and only ten of them, then the end.
      SSL_write(ssl, "before-cut|", 11);
      const unsigned char partial[15] = {0x17, 0x03, 0x03, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      // The raw bytes bypass SSL, so the client receives them after the whole record and then sees
      // the socket closed by Loop.
      [[maybe_unused]] auto w = ::send(aFd, partial, sizeof(partial), MSG_NOSIGNAL);
      return;
    }
    if (SSL_write(ssl, buf, n) <= 0) return;
  }
}

// ---- SOCKS 4A stub ---------------------------------------------------------------------------

void Socks4AStub::Start() { StartLoop(0, [this] { Loop(); }); }

// Copied under FLock, since Loop sets these on the server thread.
std::string Socks4AStub::LastHost() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHost;
}
uint16_t Socks4AStub::LastPort() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTargetPort;
}
std::string Socks4AStub::LastUser() const {
  std::lock_guard<std::mutex> g(FLock);
  return FUser;
}

// Serves one client at a time: reads a SOCKS 4 or 4A request, records the target port, user ID
// and, for 4A, host name, sends the granted reply, then echoes the tunnel's bytes back itself
// instead of connecting onward. A request still incomplete after 5 s without data, or not version
// 4 with command 1, is closed without reply; the loop returns when a stop fires.
void Socks4AStub::Loop() {
  for (;;) {
    if (!WaitReadable(FListen, FStopFd)) return;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request: VN CD PORT(2) IP(4) USERID 0 [HOST 0]; read until the request is complete.
    std::string req;
    // Complete once the 8-byte header and the NUL-ended user ID are present, plus, when the
    // address is 0.0.0.x with x nonzero (the 4A form), the NUL-ended host; e.g. 04 01 00 50 00 00
    // 00 01 'u' 00 'h' 00 is complete, and without the final 00 it is not.
    auto complete = [&req] {
      if (req.size() < 9) return false;
      const auto user = req.find('\0', 8);
      if (user == std::string::npos) return false;
      const bool named = req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0;
      return !named || req.find('\0', user + 1) != std::string::npos;
    };
    while (!complete() && WaitReadable(fd, FStopFd, 5000)) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    if (!complete() || req[0] != 4 || req[1] != 1) {
      ::close(fd);
      continue;
    }
    const auto userEnd = req.find('\0', 8);
    {
      std::lock_guard<std::mutex> g(FLock);
      // The port is big-endian in bytes 2 and 3, e.g. 0x1F 0x90 gives 8080.
      FTargetPort = static_cast<uint16_t>((static_cast<uint8_t>(req[2]) << 8) | static_cast<uint8_t>(req[3]));
      FUser = req.substr(8, userEnd - 8);
      // For plain SOCKS 4 there is no second NUL, so find returns npos and substr takes everything
      // after the user ID, normally nothing.
      FHost = req.substr(userEnd + 1, req.find('\0', userEnd + 1) - userEnd - 1);
    }
    const char granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
    ::send(fd, granted, sizeof(granted), MSG_NOSIGNAL);
    // Echoing ends on stop, a poll error or the client closing; after a stop, the outer loop
    // returns at its next wait.
    while (WaitReadable(fd, FStopFd)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

// ---- Child processes -------------------------------------------------------------------------

std::string RequireProgram(const std::string& aPath, const std::string& aPackage) {
  // Returns empty when aPath is executable by this process, otherwise a message naming the package
  // to install, for tests to skip or fail with.
  if (::access(aPath.c_str(), X_OK) == 0) return {};
  return aPath + " is missing: install the Debian package \"" + aPackage +
         "\" (scripts/deps.sh installs it from scripts/deps.d/extra).";
}

// The configuration is rewritten for each attempt's port inside the callback, which StartListening
// calls synchronously, so capturing by reference is sound; with aAuth it requires basic
// authentication with the shared HTTP proxy credentials.
std::string StartTinyproxy(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName, bool aAuth) {
  const std::string conf = aDir.File(aName + ".conf");
  return aProcess.StartListening(
      [&](uint16_t aListen) {
        std::ofstream out(conf);
        out << "Port " << aListen << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Connect\n";
        if (aAuth) out << "BasicAuth " << kProxyHttpUser << " " << kProxyHttpPassword << "\n";
        return std::vector<std::string>{kTinyproxyPath, "-d", "-c", conf};
      },
      aDir.File(aName + ".log"));
}

std::string StartMicrosocks(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName, bool aAuth) {
  return aProcess.StartListening(
      [&](uint16_t aListen) {
        std::vector<std::string> args{kMicrosocksPath, "-i", "127.0.0.1", "-p", std::to_string(aListen)};
        if (aAuth) args.insert(args.end(), {"-u", kProxySocksUser, "-P", kProxySocksPassword});
        return args;
      },
      aDir.File(aName + ".log"));
}

// Writes a configuration that logs to <name>.log, listens on the attempt's loopback port, asks no
// authentication, and passes TCP CONNECT requests from loopback clients to any address; standard
// output and error go to <name>.out. On failure the message is extended with the program's own
// log, which StartListening's report does not include.
std::string StartDante(ChildProcess& aProcess, const TempDir& aDir, const std::string& aName) {
  const std::string conf = aDir.File(aName + ".conf");
  const std::string log = aDir.File(aName + ".log");
  const std::string why = aProcess.StartListening(
      [&](uint16_t aListen) {
        std::ofstream out(conf);
        out << "logoutput: " << log << "\n"
            << "internal: 127.0.0.1 port = " << aListen << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\nsocksmethod: none\n";
        // Run as root it must be told whom to become for the relaying; otherwise it stays who it is.
        if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
        out << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
            << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  protocol: tcp\n}\n";
        return std::vector<std::string>{kDantedPath, "-f", conf, "-N", "1"};
      },
      aDir.File(aName + ".out"));
  return why.empty() ? why : why + ReadFile(log);
}

// Spawns aArgs[0] by path with the current environment: stdin from /dev/null, stdout and stderr
// appended to aLogFile, no other inherited descriptors, and a process group of its own. Any
// running child is stopped first. Returns empty on success or the spawn error text.
std::string ChildProcess::Start(const std::vector<std::string>& aArgs, const std::string& aLogFile) {
  Stop();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, aLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so 2 is duplicated from 1 after the log is opened and
  // both streams share it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of ours: a socket of the test held open by the program would keep its peer connected,
  // and would make the program seem to listen where the test does.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it also stops the children it forks (dante does).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid, so -FPid addresses the child and everything it forks.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return "cannot start " + aArgs[0] + ": " + std::strerror(rc);
  FPid = pid;
  return {};
}

// Up to five attempts: reserve a port, build the arguments for it, spawn, move the reservation
// into FPort so it stays held, then wait up to 10 s for the child to listen there. A pidfd, when
// available, makes each 20 ms poll wake at once on the child's exit; without one, poll with no
// descriptors just sleeps. A child that exits is retried with a new port; on final failure the
// child is stopped and the message carries its log.
std::string ChildProcess::StartListening(const std::function<std::vector<std::string>(uint16_t aPort)>& aArgs,
                                         const std::string& aLogFile) {
  // Nothing announces that the program listens; its socket table is looked at until it does, waking at
  // once should the program end.
  constexpr auto kReadyLimit = std::chrono::seconds(10);
  constexpr int kAttempts = 5;
  constexpr int kRecheckMs = 20;
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ReservedPort port;
    const auto args = aArgs(port.Port());
    // Start calls Stop, which releases the previous attempt's reservation before the new one is
    // moved into FPort.
    if (auto failed = Start(args, aLogFile); !failed.empty()) return failed;
    FPort = std::move(port);
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    bool listening = false, ended = false;
    while (!(listening = ProcessListensOn(FPid, FPort->Port()))) {
      // waitpid reaps the child here and FPid is cleared, so Stop has no pid left to wait for.
      if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
        ended = true;
        // Its children, if any, go with it.
        ::kill(-FPid, SIGKILL);
        FPid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      pollfd p{pidFd, POLLIN, 0};
      ::poll(&p, pidFd >= 0 ? 1 : 0, kRecheckMs);
    }
    if (pidFd >= 0) ::close(pidFd);
    if (listening) return {};
    why = args[0] + (ended ? " ended" : " did not start listening") + " on port " + std::to_string(FPort->Port()) +
          "; its log:\n" + ReadFile(aLogFile);
    if (!ended) break;  // hanging, not beaten to its port: another try would hang as well
  }
  Stop();
  return why;
}

// Releases the reserved port, then sends SIGTERM to the whole group and checks up to 200 times at
// 10 ms, about 2 s, for the leader to exit; once it has, or after that, SIGKILL goes to the group
// so forked helpers end too, and the leader is reaped. With no child running (FPid at most 0) only
// the port is released.
void ChildProcess::Stop() {
  FPort.reset();
  if (FPid <= 0) return;
  ::kill(-FPid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      ::kill(-FPid, SIGKILL);  // anything of the group that is left
      FPid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

// ---- Recorder --------------------------------------------------------------------------------

void Recorder::Changed() {
  FCond.notify_all();
  // Wakes the test's pump when the event came on another thread.
  if (FDispatcher) FDispatcher->Post([] {});
}

// The change runs under FLock, and notification follows the unlock, so a woken waiter can take the
// lock at once.
void Recorder::Note(const std::function<void()>& aChange) {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    aChange();
  }
  Changed();
}

// Replaces the client's four event handlers with ones that count and log each event in FOrder, in
// arrival order, from whichever thread fires them; handlers set on aClient before are dropped.
void Recorder::Attach(TduxTCPCLient_Common& aClient) {
  aClient.OnConnect = [this](TduxTCPConnection*) {
    Note([this] {
      ++FConnects;
      FOrder.push_back("connect");
    });
  };
  aClient.OnDisconnect = [this](TduxTCPConnection*) {
    Note([this] {
      ++FDisconnects;
      FOrder.push_back("disconnect");
    });
  };
  aClient.OnException = [this](TduxTCPConnection* aConnection, const std::exception& E) {
    // The message is copied before locking; the reference capture is used only inside the Note
    // call.
    const std::string text = E.what();
    Note([&] {
      FErrors.push_back(text);
      // Records whether the error came with a connection, read back by ErrorHadConnection.
      FErrorConnection.push_back(aConnection != nullptr);
      FOrder.push_back("error");
    });
  };
  aClient.OnBinary = [this](TduxTCPConnection*, TduxBytesStream& Data) {
    const std::string text(Data.Data().begin(), Data.Data().end());
    Note([&] {
      FData += text;
      FOrder.push_back("data");
    });
  };
}

// On the dispatcher's main thread it pumps until aDone holds or aLimit passes, so work queued for
// that thread runs while waiting; elsewhere it blocks on FCond, which Changed notifies. Either way
// aDone is evaluated under FLock, which is recursive so aDone may call the locking getters.
bool Recorder::Wait(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit) {
  auto locked = [&] {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return aDone();
  };
  if (FDispatcher && FDispatcher->IsMainThread()) return FDispatcher->PumpUntil(locked, aLimit);
  std::unique_lock<std::recursive_mutex> g(FLock);
  return FCond.wait_for(g, aLimit, aDone);
}

// Waits up to aLimit for a first error, then lists every error as "[text] ", or a placeholder when
// none came, so assertion messages always show something.
std::string Recorder::ErrorText(std::chrono::milliseconds aLimit) {
  WaitForErrors(1, aLimit);
  std::string text;
  for (const auto& e : Errors()) text += "[" + e + "] ";
  return text.empty() ? "(no error reported)" : text;
}

bool Recorder::WaitForData(const std::string& aText, std::chrono::milliseconds aLimit) {
  return Wait([&] { return FData.find(aText) != std::string::npos; }, aLimit);
}
bool Recorder::WaitForConnects(int aCount, std::chrono::milliseconds aLimit) {
  return Wait([&] { return FConnects >= aCount; }, aLimit);
}
bool Recorder::WaitForDisconnects(int aCount, std::chrono::milliseconds aLimit) {
  return Wait([&] { return FDisconnects >= aCount; }, aLimit);
}
bool Recorder::WaitForErrors(int aCount, std::chrono::milliseconds aLimit) {
  return Wait([&] { return static_cast<int>(FErrors.size()) >= aCount; }, aLimit);
}

int Recorder::Connects() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FConnects;
}
int Recorder::Disconnects() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FDisconnects;
}
std::vector<std::string> Recorder::Errors() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FErrors;
}
std::string Recorder::Data() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FData;
}
std::vector<std::string> Recorder::Order() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FOrder;
}
// An out-of-range index gives false instead of throwing.
bool Recorder::ErrorHadConnection(std::size_t aIndex) const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return aIndex < FErrorConnection.size() && FErrorConnection[aIndex];
}

// tcpmCommands prints as Commands and every other mode as Default.
std::string ModeName(TduxTCPMode aMode) { return aMode == TduxTCPMode::tcpmCommands ? "Commands" : "Default"; }

}  // namespace transport_test

// googletest looks up PrintTo for a value's type when printing test parameters and failure
// messages; this one prints the mode by name.
void PrintTo(TduxTCPMode aMode, std::ostream* aOut) { *aOut << transport_test::ModeName(aMode); }
