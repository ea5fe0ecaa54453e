/*
 * Runs the sandbox program and keeps test state on disk. TTestFolder makes a unique directory with
 * mkdtemp and removes it recursively when destroyed. TTestProgram spawns the executable named by
 * VANTREL_SANDBOX_EXE with standard output on a pipe, standard error sent to /dev/null, and the
 * given environment entries placed ahead of the inherited ones. Callers read that output with
 * ReadLine and then stop the child with Terminate or Wait; otherwise the destructor kills and
 * reaps it. TestApiCall sends one request through a TCurlClient and parses the reply as JSON, and
 * TestReadFile returns a file's bytes.
 */
#include "SandboxTestProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

TTestFolder::TTestFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sandbox-data-XXXXXX").string();
  if (::mkdtemp(pattern.data())) Path = pattern;
}

TTestFolder::~TTestFolder() {
  std::error_code ec;
  if (!Path.empty()) std::filesystem::remove_all(Path, ec);
}

TTestProgram::TTestProgram(std::vector<std::string> aArgs, std::vector<std::string> aEnvironment) {
  int fds[2];
  // On failure Pid and Out both stay -1, so Wait returns -1 and the destructor does nothing.
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Usage and error texts are expected in some tests; keep them out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  aArgs.insert(aArgs.begin(), VANTREL_SANDBOX_EXE);
  std::vector<char*> argv;
  for (std::string& arg : aArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : aEnvironment) envp.push_back(entry.data());
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  envp.push_back(nullptr);
  // posix_spawn may leave Pid unset when it fails. Out is kept anyway and reads end of file once
  // the write end is closed.
  if (posix_spawn(&Pid, VANTREL_SANDBOX_EXE, &actions, nullptr, argv.data(), envp.data()) != 0) Pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Out = fds[0];
}

TTestProgram::~TTestProgram() {
  if (Pid > 0) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
  }
  if (Out >= 0) ::close(Out);
}

// Reads one byte per call, so nothing after the newline is taken from the pipe. The limit covers
// the whole line, not each byte, and a partial line stays in aLine when false is returned.
bool TTestProgram::ReadLine(std::string& aLine, std::chrono::milliseconds aLimit) {
  aLine.clear();
  auto deadline = std::chrono::steady_clock::now() + aLimit;
  for (;;) {
    pollfd p{Out, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    if (::read(Out, &c, 1) != 1) return false;
    if (c == '\n') return true;
    aLine += c;
  }
}

int TTestProgram::Terminate() {
  if (Pid > 0) ::kill(Pid, SIGTERM);
  return Wait();
}

int TTestProgram::Wait() {
  // Pid is cleared after reaping, so the destructor never signals a process id that may since have
  // been reused.
  if (Pid <= 0) return -1;
  int status = 0;
  ::waitpid(Pid, &status, 0);
  Pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TApiReply TestApiCall(TCurlClient& aClient, const std::string& aToken, const std::string& aMethod,
                      const std::string& aPath, const nlohmann::json& aBody) {
  TFetch f;
  f.Method = aMethod;
  f.Path = aPath;
  if (!aToken.empty()) f.Headers.push_back("Authorization: Bearer " + aToken);
  if (!aBody.is_null()) {
    f.SendBody = true;
    f.Body = aBody.dump();
    f.Headers.push_back("Content-Type: application/json");
  }
  TReply r = aClient.Fetch(f);
  TApiReply out;
  out.Status = r.Status;
  out.Text = r.Body;
  out.RetryAfter = r.Header("retry-after");
  // Invalid or empty text parses to a discarded value, which is turned into null.
  out.Body = nlohmann::json::parse(r.Body, nullptr, false);
  if (out.Body.is_discarded()) out.Body = nullptr;
  return out;
}

std::string TestReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
