#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duxBase_Classes.h"

namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantrel-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }
  std::string PathOf(const std::string& aName) const { return (FDir / aName).string(); }
  static std::string Read(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::vector<std::string> Lines(const std::string& aText) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = aText.find("\r\n"); at != std::string::npos; at = aText.find("\r\n", from)) {
      lines.push_back(aText.substr(from, at - from));
      from = at + 2;
    }
    EXPECT_EQ(from, aText.size()) << "text after the last line break";
    return lines;
  }

  fs::path FDir;
};

const std::regex kStamped(R"(^(Recv|Sent) \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: )");

TEST_F(LogFileTest, CreatesTheFileAndWritesPrefixedLines) {
  TduxIdLogFileClient log;
  log.SetFileName(PathOf("new.log"));
  EXPECT_FALSE(log.Active());
  log.Open();
  EXPECT_TRUE(log.Active());
  log.LogSentData("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  log.LogReceivedData(std::string("bin\0ary", 7));
  log.LogStatus("Connected.");
  log.Close();

  const std::string text = Read(PathOf("new.log"));
  std::smatch m;
  const std::string sent = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(std::regex_search(text, m, kStamped));
  EXPECT_EQ(m[1], "Sent");
  // Line breaks inside the data are written as they are; each line ends with CR LF.
  const std::size_t dataStart = m.length(0);
  EXPECT_EQ(text.substr(dataStart, sent.size() + 2), sent + "\r\n");
  const std::string rest = text.substr(dataStart + sent.size() + 2);
  ASSERT_TRUE(std::regex_search(rest, m, kStamped));
  EXPECT_EQ(m[1], "Recv");
  EXPECT_EQ(rest.substr(m.length(0)), std::string("bin\0ary\r\nStat Connected.\r\n", 26));
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  {
    std::ofstream(PathOf("old.log"), std::ios::binary) << "earlier line\r\n";
  }
  TduxIdLogFileBase log;
  log.SetFileName(PathOf("old.log"));
  log.Open();
  log.LogStatus("one");
  log.Close();
  log.Open();
  log.LogStatus("two");
  log.Close();
  EXPECT_EQ(Read(PathOf("old.log")), "earlier line\r\nStat one\r\nStat two\r\n");
}

TEST_F(LogFileTest, FileNameCannotChangeWhileOpen) {
  TduxIdLogFileBase log;
  log.SetFileName(PathOf("a.log"));
  log.Open();
  try {
    log.SetFileName(PathOf("b.log"));
    FAIL() << "renamed while open";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to set Filename while log file is open.");
  }
  EXPECT_EQ(log.FileName(), PathOf("a.log"));
  log.Close();
  log.SetFileName(PathOf("b.log"));
  EXPECT_EQ(log.FileName(), PathOf("b.log"));
}

TEST_F(LogFileTest, OpenFailsClearlyAndClosedLogsWriteNothing) {
  TduxIdLogFileBase log;
  log.SetFileName(PathOf("missing-folder/x.log"));
  EXPECT_THROW(log.Open(), std::runtime_error);
  EXPECT_FALSE(log.Active());
  log.LogStatus("dropped");  // not open: nothing happens
  log.SetFileName(PathOf("later.log"));
  EXPECT_FALSE(fs::exists(PathOf("later.log")));
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
  TduxIdLogFileBase log;
  log.SetFileName(PathOf("busy.log"));
  log.Open();
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      const std::string payload(100 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) {
        if (w == 0)
          log.LogSentData(payload);
        else if (w == 1)
          log.LogReceivedData(payload);
        else
          log.LogStatus(payload);
      }
    });
  for (auto& t : writers) t.join();
  log.Close();
  const auto lines = Lines(Read(PathOf("busy.log")));
  ASSERT_EQ(lines.size(), 3u * kLines);
  for (const auto& line : lines) {
    std::smatch m;
    if (line.rfind("Stat ", 0) == 0) {
      EXPECT_EQ(line, "Stat " + std::string(102, 'c'));
    } else {
      ASSERT_TRUE(std::regex_search(line, m, kStamped)) << line;
      const std::string data = line.substr(m.length(0));
      EXPECT_EQ(data, m[1] == "Sent" ? std::string(100, 'a') : std::string(101, 'b'));
    }
  }
}

// A sign-in as it crosses the wire: the code exchange and refresh posts and the token replies.
TEST_F(LogFileTest, TokenTrafficLeavesNoSecretInTheFile) {
  const std::string clientSecret = "GOCSPX-q9Zr4Kx1YtW7bN2mLs8VdPa3";
  const std::string code = "4/0AeanS0b7Xk2pQw-9RtYuIoPlKjHgFdSa";
  const std::string refreshToken = "1//0gLmNoPqRsTuVwXyZ-aBcDeFgHiJkLmNoPqRsTuV";
  const std::string accessToken = "ya29.a0AfB_byC1dE2fG3hI4jK5lM6nO7pQ8rS9tU0";
  const std::string idToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMDk4NzY1NDMyMSJ9.c2lnbmF0dXJl";
  const std::string basic = "MTIzNDU2Nzg5LmFwcHMuZ29vZ2xldXNlcmNvbnRlbnQuY29tOkdPQ1NQWC1x";
  const std::string assertion = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJzYUBwLmlhbSJ9.c2ln";

  const std::string body = "grant_type=authorization_code&code=" + code +
                           "&client_id=123456789.apps.googleusercontent.com&client_secret=" + clientSecret +
                           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080";
  const std::string request = "POST /o/oauth2/token HTTP/1.1\r\nHost: accounts.google.com\r\nAuthorization: Basic " +
                              basic + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n{\n  \"access_token\": \"" +
      accessToken + "\",\n  \"expires_in\": 3599,\n  \"refresh_token\": \"" + refreshToken +
      "\",\n  \"scope\": \"https://www.googleapis.com/auth/calendar\",\n  \"token_type\": \"Bearer\",\n"
      "  \"id_token\": \"" + idToken + "\"\n}";
  const std::string refresh = "POST /o/oauth2/token HTTP/1.1\r\n\r\nrefresh_token=" + refreshToken +
                              "&client_id=123&client_secret=" + clientSecret + "&grant_type=refresh_token";
  const std::string jwtExchange = "{\"grant_type\":\"urn:ietf:params:oauth:grant-type:jwt-bearer\",\"assertion\":\"" +
                                  assertion + "\"}";
  const std::string apiCall = "GET /calendar/v3/users/me/calendarList?access_token=" + accessToken +
                              " HTTP/1.1\r\nauthorization: Bearer " + accessToken + "\r\n\r\n";

  TduxIdLogFileClient log;
  log.SetFileName(PathOf("oauth.log"));
  log.Open();
  log.LogSentData(request);
  log.LogReceivedData(reply);
  log.LogSentData(refresh);
  log.LogSentData(jwtExchange);
  log.LogSentData(apiCall);
  log.LogStatus("Redirect to http://127.0.0.1:8080/?state=ABC&code=" + code);
  log.Close();

  const std::string text = Read(PathOf("oauth.log"));
  for (const std::string* secret : {&clientSecret, &code, &refreshToken, &accessToken, &idToken, &basic, &assertion})
    EXPECT_EQ(text.find(*secret), std::string::npos) << *secret;
  // What is not secret is still there to read.
  for (const char* plain : {"grant_type=authorization_code", "client_id=123456789.apps.googleusercontent.com",
                            "\"expires_in\": 3599", "\"token_type\": \"Bearer\"", "Authorization: ", "\"access_token\": \"",
                            "redirect_uri=http%3A%2F%2F127.0.0.1%3A8080", "grant_type=refresh_token", "state=ABC"})
    EXPECT_NE(text.find(plain), std::string::npos) << plain;
}

}  // namespace
