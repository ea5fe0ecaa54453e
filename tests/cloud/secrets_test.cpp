/*
 * Tests the protected-secrets store: sealing and unsealing values under a per-field purpose,
 * reading old plain values, refusing damaged or foreign text, and where the key is kept. The
 * file-only tests turn the keyring off through FileOnly and work inside a TempFolder that is
 * removed at the end. ErrorOf turns a thrown EduxProtectedSecret into its message, so the exact
 * wording can be compared. The PrivateKeyring fixture starts its own session bus and keyring
 * daemon and points HOME and the XDG folders at a temporary home. It then waits for the secrets
 * name before any test runs.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "duxCloud_Secrets.h"

// Passed to posix_spawnp so each spawned daemon inherits the variables SetUp has set by then,
// including the bus address the keyring daemon needs.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Makes a fresh, uniquely named folder under the system temp folder and removes it, with
// everything inside, when it goes out of scope.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-secrets-XXXXXX").string();
    // mkdtemp fills in the six X's inside the buffer itself, which is why the pattern's own data
    // is passed, and creates the folder with mode 0700.
    Path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing, even when the folder is already
    // gone.
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string Path;
};

// Builds options with the keyring off, so the key is only read from or made at aKeyFile.
TduxProtectedSecretsOptions FileOnly(const std::string& aKeyFile) {
  TduxProtectedSecretsOptions options;
  options.UseKeyring = false;
  options.KeyFile = aKeyFile;
  return options;
}

// Returns only the permission bits, e.g. st_mode 0100600 gives 0600. EXPECT is used rather than
// ASSERT, so a missing path records a failure and yields 0 from the zeroed stat.
int Mode(const std::string& aPath) {
  struct stat st {};
  EXPECT_EQ(::stat(aPath.c_str(), &st), 0) << aPath;
  return st.st_mode & 0777;
}

// Runs aCall and returns the message of the EduxProtectedSecret it throws, or "(no error)" when it
// returns normally; any other exception passes on to the test.
std::string ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EduxProtectedSecret& e) {
    return e.what();
  }
  return "(no error)";
}

// One message shared by a wrong key, a wrong purpose and altered bytes, so the tests check that
// these cases cannot be told apart.
const char* const kForeign =
    "The protected value does not open: it was changed, or sealed under another key or for another field";

TEST(ProtectedSecrets, RoundTripsEveryKindOfValue) {
  TempFolder dir;
  TduxProtectedSecrets secrets(FileOnly(dir.Path + "/key"));
  // An empty value and purpose, a token-like text, multibyte UTF-8, a value with an embedded zero
  // byte (length 9 is given so the string is not cut at the zero), and 100000 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"1//0gRefreshToken-abc", "refresh_token"},
      {"Zürich · 東京 · 🎉", ""},
      {std::string("with\0zero", 9), "x"},
      {std::string(100000, 'a'), "big"},
  };
  for (const auto& [plain, purpose] : cases) {
    std::string sealed = secrets.Seal(plain, purpose);
    EXPECT_TRUE(TduxProtectedSecrets::IsSealed(sealed));
    // For a non-empty value its first 20 bytes must not appear in the sealed text; for the empty
    // value find("") returns 0, so 0 is expected instead of npos.
    EXPECT_EQ(sealed.find(plain.substr(0, 20)), plain.empty() ? 0u : std::string::npos) << "plain text shows";
    EXPECT_EQ(secrets.Unseal(sealed, purpose), plain);
  }
  // A fresh nonce each time: the same value never gives the same text twice.
  EXPECT_NE(secrets.Seal("same", "p"), secrets.Seal("same", "p"));
  // Sealing made the key, and with the keyring off that key lives in the file.
  EXPECT_EQ(secrets.KeyHome(), TduxSecretKeyHome::skhFile);
}

TEST(ProtectedSecrets, PlainValueFromAnEarlierRunIsReadAsItIs) {
  TempFolder dir;
  TduxProtectedSecrets secrets(FileOnly(dir.Path + "/key"));
  // A stored value without the sealed prefix comes back unchanged.
  EXPECT_EQ(secrets.Unseal("1//plain-refresh-token", "refresh_token"), "1//plain-refresh-token");
  // Reading a plain value needs no key, so none is made for it.
  EXPECT_EQ(secrets.KeyHome(), TduxSecretKeyHome::skhNone);
  EXPECT_FALSE(fs::exists(dir.Path + "/key"));
}

TEST(ProtectedSecrets, DamagedOrForeignValuesFailClearly) {
  TempFolder dir;
  TduxProtectedSecrets secrets(FileOnly(dir.Path + "/key"));
  std::string sealed = secrets.Seal("secret value", "refresh_token");
  // The text after the prefix; flip's positions count from its start.
  std::string body = sealed.substr(TduxProtectedSecrets::kPrefix.size());

  struct TCase {
    const char* Name;
    std::string Stored;
    std::string Purpose;
    std::string Error;
  };
  // Copies the sealed text and changes one body character at aPos to 'B' if it was 'A', and to 'A'
  // otherwise, so the result always differs from the original.
  auto flip = [&](std::size_t aPos) {
    std::string s = sealed;
    char& c = s[TduxProtectedSecrets::kPrefix.size() + aPos];
    c = c == 'A' ? 'B' : 'A';
    return s;
  };
  // The first four cases decode but fail authentication, so they share kForeign; the last two fail
  // earlier with the damage message, one from a body cut to 20 characters and one from "!!!!",
  // which is not valid Base64.
  const std::vector<TCase> cases = {
      {"nonce changed", flip(2), "refresh_token", kForeign},
      {"cipher text changed", flip(18), "refresh_token", kForeign},
      {"tag changed", flip(body.size() - 4), "refresh_token", kForeign},
      {"other field", sealed, "client_secret", kForeign},
      {"cut short", std::string(TduxProtectedSecrets::kPrefix) + body.substr(0, 20), "refresh_token",
       "The protected value is damaged"},
      {"not Base64", std::string(TduxProtectedSecrets::kPrefix) + "!!!!", "refresh_token",
       "The protected value is damaged"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf([&] { secrets.Unseal(c.Stored, c.Purpose); }), c.Error) << c.Name;
  // A failure loses nothing: the good value still opens.
  EXPECT_EQ(secrets.Unseal(sealed, "refresh_token"), "secret value");

  // A second store with its own key file makes a fresh key, so the value sealed under the first
  // key reads as foreign.
  TduxProtectedSecrets other(FileOnly(dir.Path + "/other-key"));
  EXPECT_EQ(ErrorOf([&] { other.Unseal(sealed, "refresh_token"); }), kForeign);
}

TEST(ProtectedSecrets, KeyFileIsPrivateAndKeptAcrossRuns) {
  TempFolder dir;
  // Neither data nor data/vantrel exists yet, so sealing must create both folders.
  std::string path = dir.Path + "/data/vantrel/master.key";
  // This store is destroyed at the end of the statement; the later Unseal runs on a new store,
  // which must load the same key from the file.
  std::string sealed = TduxProtectedSecrets(FileOnly(path)).Seal("v", "p");
  // The key file is owner-only (0600) and each folder the store created is 0700.
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir.Path + "/data/vantrel"), 0700);
  EXPECT_EQ(Mode(dir.Path + "/data"), 0700);
  EXPECT_EQ(TduxProtectedSecrets(FileOnly(path)).Unseal(sealed, "p"), "v");
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path + "/data/vantrel"), fs::directory_iterator{}), 1);
}

TEST(ProtectedSecrets, DefaultKeyFileFollowsTheDataHome) {
  TempFolder dir;
  // Saved so the variable can be restored afterwards; whether it was unset or empty before, it
  // ends up unset.
  std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", dir.Path.c_str(), 1);
  TduxProtectedSecretsOptions options;
  options.UseKeyring = false;
  // With no KeyFile given, the path is a fixed subfolder and file name under XDG_DATA_HOME.
  EXPECT_EQ(TduxProtectedSecrets(options).KeyFilePath(), dir.Path + "/vantrel/master.key");
  if (saved.empty())
    ::unsetenv("XDG_DATA_HOME");
  else
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(ProtectedSecrets, UnsafeOrDamagedKeyFileIsRefused) {
  TempFolder dir;
  std::string path = dir.Path + "/key";
  // A first run makes a valid key file with mode 0600.
  TduxProtectedSecrets(FileOnly(path)).Seal("v", "p");

  ::chmod(path.c_str(), 0644);
  // Once the mode is loosened to 0644, the key is refused with a message naming the path and the
  // required mode.
  EXPECT_EQ(ErrorOf([&] { TduxProtectedSecrets(FileOnly(path)).Seal("v", "p"); }),
            "The key file " + path + " must be a file that only its owner can read (mode 0600)");

  ::chmod(path.c_str(), 0600);
  // The mode is back at 0600 but the content is no longer a key, which gives the damage message.
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  EXPECT_EQ(ErrorOf([&] { TduxProtectedSecrets(FileOnly(path)).Seal("v", "p"); }),
            "The key file " + path + " is damaged");

  std::string link = dir.Path + "/link";
  ::unlink(path.c_str());
  // The key is remade, then reached through a symlink; only some error is required, not its
  // wording.
  TduxProtectedSecrets(FileOnly(path)).Seal("v", "p");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_NE(ErrorOf([&] { TduxProtectedSecrets(FileOnly(link)).Seal("v", "p"); }), "(no error)")
      << "a key reached through a link someone else may have planted";
}

// Something other than a file at the key's path (a FIFO someone made there above all, which blocks an open
// for reading until a writer comes) is refused at once, for sealing and opening alike.
TEST(ProtectedSecrets, KeyPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempFolder dir;
  // Sealed under a good key elsewhere, so the opening cases have real sealed text that needs a key
  // to open.
  const std::string sealed = TduxProtectedSecrets(FileOnly(dir.Path + "/good")).Seal("v", "p");
  const std::string fifo = dir.Path + "/fifo";
  // Mode 0600, so the permission check alone would not reject the FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.Path + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct TCase {
    const char* Name;
    std::string Path;
    std::function<void(TduxProtectedSecrets&)> Use;
  };
  const auto seal = [](TduxProtectedSecrets& s) { s.Seal("v", "p"); };
  const auto unseal = [&sealed](TduxProtectedSecrets& s) { s.Unseal(sealed, "p"); };
  const std::vector<TCase> cases = {
      {"FIFO, sealing", fifo, seal},      {"FIFO, opening", fifo, unseal},
      {"folder, sealing", folder, seal},  {"folder, opening", folder, unseal},
      {"device, sealing", "/dev/null", seal},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case runs on its own thread, so an open that blocks on the FIFO can be timed out from
    // here.
    auto pending = std::async(std::launch::async, [&c] {
      TduxProtectedSecrets secrets(FileOnly(c.Path));
      return ErrorOf([&] { c.Use(secrets); });
    });
    // Only a faulty open is still waiting after this long; a writer then lets it return, so the test ends.
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // On Linux, opening a FIFO with O_RDWR does not wait, and it supplies the writer a stuck
      // reader is waiting for; the result is checked because the open can fail.
      const int writer = ::open(c.Path.c_str(), O_RDWR | O_CLOEXEC);
      pending.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "reading the key waited for a writer";
      continue;
    }
    EXPECT_EQ(pending.get(), "The key file " + c.Path + " is not a regular file");
  }
  // The FIFO was neither replaced nor removed.
  struct stat st {};
  // lstat is used so a link at this path would not be followed.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---- the keyring, in a private session bus with its own gnome-keyring-daemon ----

class PrivateKeyring : public ::testing::Test {
protected:
  // The order matters: home and XDG folders first, then the bus, then the keyring daemon (which
  // needs the bus address already in the environment), then the wait for its name.
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
      GTEST_FAIL() << "dbus-daemon and gnome-keyring-daemon are needed (scripts/deps.sh installs them)";
    // The runtime folder is made 0700, since XDG requires it to be private to its owner.
    for (const char* sub : {"/run", "/data", "/config"}) fs::create_directories(FHome.Path + sub);
    ::chmod((FHome.Path + "/run").c_str(), 0700);
    ::setenv("HOME", FHome.Path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (FHome.Path + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (FHome.Path + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (FHome.Path + "/run").c_str(), 1);

    // The bus prints its address on the pipe once it listens.
    int out[2];
    // Close-on-exec: a child holding the other end of its own pipe would never see it end.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The bus's stdout is out[1]; the dup2 in the child leaves fd 1 open across exec while the
    // pipe ends themselves close.
    FBus = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, -1, out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // Unlocking with a password on standard input makes the login keyring without any prompt.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The daemon's stdin is in[0]; the password is written and the pipe closed, so the daemon sees
    // the end of input.
    FKeyring = Spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"}, in[0], -1);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "test", 4), 4);
    ::close(in[1]);
    // The name appearing means the daemon is ready; a Seal before that could find no keyring.
    ASSERT_TRUE(WaitForName(address, "org.freedesktop.secrets"));
  }

  void TearDown() override {
    // The keyring daemon is stopped before the bus it uses, and waitpid reaps each child.
    for (pid_t pid : {FKeyring, FBus})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
  }

  // Starts aArgs[0], looked up on PATH, with the current environment, optionally putting the given
  // fds on stdin and stdout; returns the pid, or -1 if spawning fails. aArgs is taken by value so
  // data() gives the writable char* that argv needs.
  static pid_t Spawn(std::vector<std::string> aArgs, int aStdin, int aStdout) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (aStdin >= 0) posix_spawn_file_actions_adddup2(&actions, aStdin, 0);
    if (aStdout >= 0) posix_spawn_file_actions_adddup2(&actions, aStdout, 1);
    std::vector<char*> argv;
    for (auto& a : aArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits (at most 20 s) until aName has an owner on the bus, woken by the bus's own announcement.
  static bool WaitForName(const std::string& aAddress, const char* aName) {
    GError* error = nullptr;
    // A message-bus client connection, which name watching requires; on failure the error is freed
    // and false is returned.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        aAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      g_error_free(error);
      return false;
    }
    struct TWait {
      GMainLoop* Loop;
      bool Owned = false;
    } wait{g_main_loop_new(nullptr, FALSE)};
    // The appeared callback sets Owned and stops the loop; GIO also calls it when the name already
    // has an owner.
    guint watch = g_bus_watch_name_on_connection(
        bus, aName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer aData) {
          auto* w = static_cast<TWait*>(aData);
          w->Owned = true;
          g_main_loop_quit(w->Loop);
        },
        nullptr, &wait, nullptr);
    // Stops the loop after 20000 ms; returning FALSE removes the timer.
    guint timer = g_timeout_add(
        20000, [](gpointer aData) -> gboolean { g_main_loop_quit(static_cast<TWait*>(aData)->Loop); return FALSE; },
        &wait);
    g_main_loop_run(wait.Loop);
    if (wait.Owned) g_source_remove(timer);  // else it has fired and is gone
    g_bus_unwatch_name(watch);
    g_main_loop_unref(wait.Loop);
    g_object_unref(bus);
    return wait.Owned;
  }

  // KeyFile points into the temporary home, so any key file written there can be checked;
  // KeyringName is a test-only entry name.
  TduxProtectedSecretsOptions Options() {
    TduxProtectedSecretsOptions options;
    options.KeyFile = FHome.Path + "/data/vantrel/master.key";
    options.KeyringName = "vantrel-test-key";
    return options;
  }

  TempFolder FHome;
  // Both stay -1 until spawned; TearDown skips any pid that is not positive.
  pid_t FBus = -1, FKeyring = -1;
};

TEST_F(PrivateKeyring, KeyLivesInTheKeyringAndNoFileIsWritten) {
  std::string sealed;
  {
    TduxProtectedSecrets secrets(Options());
    sealed = secrets.Seal("token", "refresh_token");
    EXPECT_EQ(secrets.KeyHome(), TduxSecretKeyHome::skhKeyring);
  }
  // With the key held in the keyring, nothing was written at KeyFile.
  EXPECT_FALSE(fs::exists(Options().KeyFile));
  TduxProtectedSecrets again(Options());
  EXPECT_EQ(again.Unseal(sealed, "refresh_token"), "token");
  EXPECT_EQ(again.KeyHome(), TduxSecretKeyHome::skhKeyring);
}

TEST_F(PrivateKeyring, KeyFileFromARunWithoutKeyringStaysInUse) {
  TduxProtectedSecretsOptions noKeyring = Options();
  noKeyring.UseKeyring = false;
  // Sealed with a file key first; when the keyring is then allowed, that existing file stays in
  // use and KeyHome reports skhFile.
  std::string sealed = TduxProtectedSecrets(noKeyring).Seal("token", "refresh_token");

  TduxProtectedSecrets secrets(Options());
  EXPECT_EQ(secrets.Unseal(sealed, "refresh_token"), "token");
  EXPECT_EQ(secrets.KeyHome(), TduxSecretKeyHome::skhFile);
}

}  // namespace
