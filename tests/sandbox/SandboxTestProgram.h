#pragma once
// Helpers of the tests that keep state in folders or run the vantrel-sandbox program as a child.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SandboxTestClient.h"

// A fresh folder under the temporary directory, removed with everything in it.
struct TTestFolder {
  std::string Path;
  TTestFolder();
  ~TTestFolder();
};

// The program as a child whose standard output is read line by line; killed when still running at the end.
// aEnvironment ("NAME=value") comes on top of the test's own.
struct TTestProgram {
  pid_t Pid = -1;
  int Out = -1;
  explicit TTestProgram(std::vector<std::string> aArgs, std::vector<std::string> aEnvironment = {});
  ~TTestProgram();
  TTestProgram(const TTestProgram&) = delete;
  TTestProgram& operator=(const TTestProgram&) = delete;
  // One line of standard output within the limit; false at its end or on the limit.
  bool ReadLine(std::string& aLine, std::chrono::milliseconds aLimit = std::chrono::seconds(60));
  // SIGTERM, then the exit code (-1 when it did not exit normally).
  int Terminate();
  int Wait();
};

// One Calendar API (or other) call over a curl client with a bearer token; Body is null when not JSON.
struct TApiReply {
  long Status = 0;
  nlohmann::json Body;
  std::string Text;
  std::string RetryAfter;
};
TApiReply TestApiCall(TCurlClient& aClient, const std::string& aToken, const std::string& aMethod,
                      const std::string& aPath, const nlohmann::json& aBody = nullptr);
std::string TestReadFile(const std::string& aPath);
