/*
 * Drives the calendar API console against a sandbox server through a signed-in controller. The
 * tests check each console entry's reply, the watch request it builds, and when it asks before
 * mailing guests. The fixture feeds the console's input box from the Answers queue, records every
 * prompt in Asked, and catches what the console logs in LogPane, so a test queues answers before
 * the entry that prompts. Run compares the log with the returned reply and checks whether that
 * reply carries an error. Sign-in happens through the sandbox browser, and later entries reuse it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "FCalendarAPIConsole.h"
#include "FGoogleCalendarController.h"
#include "app_test_support.h"
#include "duxApp_Sandbox.h"
#include "../oauth2/oauth2_test_support.h"

namespace {

class AppConsoleTest : public AppSandboxTest {
protected:
  // Each test gets fresh settings, a controller with sandbox credentials applied, a browser
  // trusting the sandbox's certificate file, and a console wired to the fixture's fields.
  void SetUp() override {
    AppSandboxTest::SetUp();
    Settings = Home.Settings();
    Controller = std::make_unique<TFRMGoogleCalendarController>(*Settings);
    Controller->FormCreate();
    UseAppSandbox(*Controller, *Server);
    const TduxAppCredentials c = SandboxCredentials(*Server, {});
    // The id and secret go through the same change handlers the text fields use, then are applied
    // together.
    Controller->txtClientIdChange(c.ClientId);
    Controller->txtClientSecretChange(c.ClientSecret);
    Controller->ApplyCredentials();
    Browser = std::make_unique<TBrowser>(Server->CAFile());
    // Routing the opener to Browser lets the test browser complete the sign-in page and lets a
    // test count its visits.
    Controller->GoogleCalendar().SetWebBrowserOpener([this](const std::string& aURL) { return Browser->Open(aURL); });
    // Arguments in order: the calendar client, a sign-in callback using the OAuth2 credentials
    // tab, an input box and a log writer.
    Console = std::make_unique<TduxCalendarAPIConsole>(
        Controller->GoogleCalendar(), [this] { Controller->DoAuthenticate(TduxCredentialsTab::ctOAuth2); },
        [this](const std::string& aTitle, const std::string& aPrompt) -> std::optional<std::string> {
          Asked.push_back(aTitle + "/" + aPrompt);
          // An empty queue stands for a cancelled input box; otherwise answers are used once each,
          // front first.
          if (Answers.empty()) return std::nullopt;
          std::optional<std::string> a = Answers.front();
          Answers.pop_front();
          return a;
        },
        [this](const std::string& aReply) { LogPane = aReply; });
  }
  void TearDown() override {
    // Released in reverse order of setup: the console goes first, since it was built on the
    // controller's calendar client and its callbacks reach the controller and Browser.
    Console.reset();
    Controller.reset();
    Browser.reset();
    AppSandboxTest::TearDown();
  }

  // Runs one entry with the log pane holding other text before: the reply must replace it. Entries whose fixed
  // values the service refuses (a channel without a type, an event without an end) log its error reply.
  nlohmann::json Run(const std::string& aWhat, const std::function<std::string()>& aCall, bool aAccepted = true) {
    // Pre-filling the pane makes the check below prove that the reply replaced the text, rather
    // than leaving it or adding to it.
    LogPane = "previous text";
    const std::string reply = aCall();
    EXPECT_EQ(LogPane, reply) << aWhat;
    // An empty reply gives a null JSON value and skips the body checks.
    if (reply.empty()) return nullptr;
    // Parsing without exceptions turns a non-JSON reply into a discarded value, so it fails the
    // object check instead of aborting the test.
    nlohmann::json body = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_TRUE(body.is_object()) << aWhat << ": " << reply;
    // With aAccepted false the service is expected to refuse, so the body must hold an "error"
    // member.
    EXPECT_EQ(body.contains("error"), !aAccepted) << aWhat << ": " << reply;
    return body;
  }

  std::unique_ptr<TduxAppSettings> Settings;
  std::unique_ptr<TFRMGoogleCalendarController> Controller;
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TduxCalendarAPIConsole> Console;
  std::deque<std::optional<std::string>> Answers;
  std::vector<std::string> Asked;
  std::string LogPane;
};

}  // namespace

TEST_F(AppConsoleTest, EveryEntryOfEverySubTabWritesItsReplyToTheLogPane) {
  TduxCalendarAPIConsole& c = *Console;
  // The "ACL" tab signs in first (the others use the mode already set).
  Run("ACL List primary", [&] { return c.ExecuteACL(3, "primary", ""); });

  // Calendar Insert prompts once for the summary, which is answered from the queue.
  Answers = {std::string("Console calendar")};
  // The new calendar is reused by every later entry and deleted at the end.
  const std::string calendar = Run("Calendar Insert", [&] { return c.ExecuteCalendar(3, ""); })["id"];
  ASSERT_FALSE(calendar.empty());
  EXPECT_EQ(Asked.back(), "Summary/Set the description of New Calendar");
  Run("Calendar Get", [&] { return c.ExecuteCalendar(2, calendar); });
  Answers = {std::string("Patched")};
  // Patch and Update each send the queued text as the summary, so the reply echoes it.
  EXPECT_EQ(Run("Calendar Patch", [&] { return c.ExecuteCalendar(4, calendar); })["summary"], "Patched");
  Answers = {std::string("Updated")};
  EXPECT_EQ(Run("Calendar Update", [&] { return c.ExecuteCalendar(5, calendar); })["summary"], "Updated");

  const nlohmann::json rule = Run("ACL Insert", [&] { return c.ExecuteACL(2, calendar, ""); });
  const std::string ruleId = rule.value("id", "");
  ASSERT_FALSE(ruleId.empty());
  Run("ACL Get", [&] { return c.ExecuteACL(1, calendar, ruleId); });
  Run("ACL Patch", [&] { return c.ExecuteACL(4, calendar, ruleId); });
  Run("ACL Update", [&] { return c.ExecuteACL(5, calendar, ruleId); });
  Run("ACL List", [&] { return c.ExecuteACL(3, calendar, ""); });
  // Watch entries send a request the sandbox refuses, so they run expecting an error.
  Run("ACL Watch", [&] { return c.ExecuteACL(6, calendar, ""); }, false);
  Run("ACL Delete", [&] { return c.ExecuteACL(0, calendar, ruleId); });
  // Stopping a channel with empty ids is refused as well.
  Run("Channel Stop", [&] { return c.ExecuteChannel("", ""); }, false);

  Run("CalendarList List", [&] { return c.ExecuteCalendarList(3, ""); });
  Run("CalendarList Get", [&] { return c.ExecuteCalendarList(1, calendar); });
  // The reply carries the fixed background colour the console's patch sets.
  EXPECT_EQ(Run("CalendarList Patch", [&] { return c.ExecuteCalendarList(4, calendar); })["backgroundColor"], "#0088aa");
  Run("CalendarList Update", [&] { return c.ExecuteCalendarList(5, calendar); });
  Run("CalendarList Watch", [&] { return c.ExecuteCalendarList(6, ""); }, false);
  // Deleting the list entry leaves the calendar itself. Insert then puts it back on the list, and
  // Calendar Delete removes it at the end.
  Run("CalendarList Delete", [&] { return c.ExecuteCalendarList(0, calendar); });
  Run("CalendarList Insert", [&] { return c.ExecuteCalendarList(2, calendar); });

  // The console's own insert is refused, so the event for the later entries is made directly
  // through the client with both times set.
  Run("Event Insert", [&] { return c.ExecuteEvent(3, calendar, ""); }, false);
  TduxGoogleCalendarResource_Event made;
  made.Summary = "Made";
  made.GetStart().DateTime = EncodeDateTime(2026, 2, 1, 9, 0, 0, 0);
  made.Get_End().DateTime = EncodeDateTime(2026, 2, 1, 10, 0, 0, 0);
  const std::string event = nlohmann::json::parse(
      Controller->GoogleCalendar().Event_Insert(calendar, made, 0, 0, "", false)).value("id", "");
  ASSERT_FALSE(event.empty());
  Run("Event List", [&] { return c.ExecuteEvent(5, calendar, ""); });
  Run("Event Get", [&] { return c.ExecuteEvent(1, calendar, event); });
  Answers = {std::string("Patched event")};
  Run("Event Patch", [&] { return c.ExecuteEvent(7, calendar, event); });
  Answers = {std::string("Updated event")};
  // The console's update sends the event without its times, which the service refuses.
  Run("Event Update", [&] { return c.ExecuteEvent(9, calendar, event); }, false);
  Run("Event Instances", [&] { return c.ExecuteEvent(4, calendar, event); });
  Answers = {std::string("imported-uid@example.test")};
  Run("Event Import", [&] { return c.ExecuteEvent(2, calendar, ""); }, false);
  Answers = {std::string("Lunch tomorrow at noon")};
  Run("Event QuickAdd", [&] { return c.ExecuteEvent(8, calendar, ""); });
  Run("Event Watch", [&] { return c.ExecuteEvent(10, calendar, ""); }, false);
  Answers = {std::string("primary")};
  // Move sends the event to the queued calendar id, so Delete must look for it in primary.
  Run("Event Move", [&] { return c.ExecuteEvent(6, calendar, event); });
  Run("Event Delete", [&] { return c.ExecuteEvent(0, "primary", event); });

  // Freebusy asks which calendar to query.
  Answers = {std::string("primary")};
  Run("Freebusy", [&] { return c.ExecuteFreebusy(EncodeDate(2026, 1, 1), EncodeDate(2026, 1, 2)); });
  Run("Color", [&] { return c.ExecuteColor(); });
  // Settings Get reads a fixed setting, and the reply echoes its id.
  EXPECT_EQ(Run("Settings Get", [&] { return c.ExecuteSettings(0); })["id"], "locale");
  Run("Settings List", [&] { return c.ExecuteSettings(1); });
  Run("Settings Watch", [&] { return c.ExecuteSettings(2); }, false);

  // Cleanup: primary is cleared, then the test calendar is deleted.
  Run("Calendar Clear primary", [&] { return c.ExecuteCalendar(0, "primary"); });
  Run("Calendar Delete", [&] { return c.ExecuteCalendar(1, calendar); });
  EXPECT_EQ(Browser->Visits().size(), 1u);  // one sign-in for the whole run
}

TEST(AppConsole, AWatchRequestIsNamedByTheTimeToTheMillisecondAndCarriesNothingElse) {
  TduxGoogleCalendarWatch a, b;
  const TDateTime at = EncodeDateTime(2026, 3, 4, 5, 6, 7, 89);
  // The ID is the given time as year, month, day, hour, minute, second and three millisecond
  // digits, so 2026-03-04 05:06:07.089 becomes "20260304050607089" and two watches at the same
  // instant share it.
  MakeConsoleWatch(a, at);
  MakeConsoleWatch(b, at);
  EXPECT_EQ(a.ID(), "20260304050607089");
  EXPECT_EQ(a.ID(), b.ID());
  EXPECT_EQ(a.ttl, "");
  EXPECT_EQ(a.address, "");
  EXPECT_EQ(a.token, "");
  EXPECT_EQ(a._type, "");
}

TEST(AppConsole, ACancelledQuickAddStillSendsTheRequestWithAnEmptyText) {
  // No connection is made: the request fails, but only after the input box was asked and answered "".
  TduxAppCalendarClient api;
  api.UseSandbox("https://127.0.0.1:9", "");
  api.SetWebBrowserOpener([](const std::string&) { return false; });
  int asked = 0;
  // The sign-in and log callbacks are null; the input callback only counts its calls and cancels.
  TduxCalendarAPIConsole console(
      api, nullptr, [&](const std::string&, const std::string&) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
      },
      nullptr);
  EXPECT_ANY_THROW(console.ExecuteEvent(8, "primary", ""));
  // A count of 1 shows the prompt came before the failed request and was not repeated.
  EXPECT_EQ(asked, 1);
}

// The console's changes of an event with guests (delete, move, patch, update) read the event first and ask: the
// guests are mailed on "Send", nobody on "Don't send", and "Cancel" sends no change and leaves the log as it
// was. What the console creates (insert, quick add) has no guests and mails nobody unasked.
TEST_F(AppConsoleTest, EventChangesMailGuestsOnlyWhenTheUserSaysSo) {
  TduxCalendarAPIConsole& c = *Console;
  std::vector<std::string> questions;
  TduxGuestMailAnswer answer = TduxGuestMailAnswer::gmaSend;
  // The stub records each question and returns whatever answer the loop set for the current pass.
  c.AskGuestMail = [&](const std::string& aQuestion) {
    questions.push_back(aQuestion);
    return answer;
  };
  Run("ACL List primary", [&] { return c.ExecuteACL(3, "primary", ""); });  // signs in
  TduxSandboxCalendarStore& store = Server->Calendar();
  const std::string user = "user@vantrel-sandbox.test";
  const std::vector<std::string> guests{"bob@example.com", "carol@example.com"};
  // Events go straight into the sandbox store, bypassing the console, so every pass starts from a
  // fresh event.
  const auto insert = [&](bool aWithGuests) {
    nlohmann::json body = {{"summary", "Meeting"},
                           {"start", {{"dateTime", "2026-04-01T09:00:00Z"}}},
                           {"end", {{"dateTime", "2026-04-01T10:00:00Z"}}}};
    // The signed-in user is an attendee too, yet the check below expects mail to the two other
    // guests only.
    if (aWithGuests) body["attendees"] = {{{"email", user}}, {{"email", guests[0]}}, {{"email", guests[1]}}};
    const TduxSandboxCalendarResult made = store.EventInsert(user, "primary", body);
    EXPECT_TRUE(made.Ok()) << made.Message;
    return made.Ok() ? nlohmann::json::parse(made.Body)["id"].get<std::string>() : std::string();
  };
  // A second calendar serves as the Move target, queued as the input box answer.
  const std::string other = nlohmann::json::parse(store.CalendarInsert(user, {{"summary", "Other"}}).Body)["id"];

  struct TEntry {
    const char* Name;
    int Entry;
    std::optional<std::string> Input;  // the input box's answer
    bool Accepted;  // the console's update sends an event without times, which the service refuses
  };
  // Delete needs no input; Move is given the other calendar, and Patch and Update a new summary.
  const TEntry entries[] = {{"Delete", 0, std::nullopt, true}, {"Move", 6, other, true}, {"Patch", 7, "Changed", true},
                            {"Update", 9, "Changed", false}};
  const struct {
    const char* Name;
    TduxGuestMailAnswer Answer;
  } answers[] = {{"Send", TduxGuestMailAnswer::gmaSend},
                 {"Don't send", TduxGuestMailAnswer::gmaDontSend},
                 {"Cancel", TduxGuestMailAnswer::gmaCancel}};
  for (const TEntry& e : entries) {
    for (const auto& a : answers) {
      for (const bool withGuests : {true, false}) {
        SCOPED_TRACE(std::string(e.Name) + ", " + a.Name + (withGuests ? "" : ", no guests"));
        // Without guests no question is asked, so the Send pass alone covers that case.
        if (!withGuests && a.Answer != TduxGuestMailAnswer::gmaSend) continue;
        const std::string id = insert(withGuests);
        // The snapshot lets a cancelled change be shown to leave the stored event identical.
        const std::string before = store.EventGet(user, "primary", id, {}).Body;
        Answers.clear();
        if (e.Input) Answers = {e.Input};
        questions.clear();
        answer = a.Answer;
        // The count before the entry is the baseline for the mail checks below.
        const std::size_t mails = store.MailRecords().size();
        LogPane = "previous text";
        const std::string reply = c.ExecuteEvent(e.Entry, "primary", id);
        const nlohmann::json records = store.MailRecords();
        if (!withGuests) {
          EXPECT_TRUE(questions.empty());
          // The dump shows the unexpected record when this check fails.
          EXPECT_EQ(records.size(), mails) << records.back().dump();
          EXPECT_EQ(LogPane, reply);
          continue;
        }
        EXPECT_EQ(questions, std::vector<std::string>{"Send update emails to guests?"});
        // Cancel returns an empty reply, leaves the log untouched and changes nothing in the
        // store.
        if (a.Answer == TduxGuestMailAnswer::gmaCancel) {
          EXPECT_EQ(reply, "");
          EXPECT_EQ(LogPane, "previous text");
          EXPECT_EQ(store.EventGet(user, "primary", id, {}).Body, before);
          EXPECT_EQ(records.size(), mails);
          continue;
        }
        EXPECT_EQ(LogPane, reply);
        // An empty reply is read as {} so parsing cannot fail here.
        EXPECT_EQ(nlohmann::json::parse(reply.empty() ? "{}" : reply).contains("error"), !e.Accepted) << reply;
        // Only an accepted change answered with Send mails, once, to exactly the two guests, whose
        // addresses are sorted before comparing.
        if (a.Answer == TduxGuestMailAnswer::gmaSend && e.Accepted) {
          ASSERT_EQ(records.size(), mails + 1);
          std::vector<std::string> to = records.back()["recipients"].get<std::vector<std::string>>();
          std::sort(to.begin(), to.end());
          EXPECT_EQ(to, guests);
        } else {
          // Don't send, or a refused update, adds no mail record.
          EXPECT_EQ(records.size(), mails) << records.back().dump();
        }
      }
    }
  }

  // Insert and quick add: nobody to mail, nobody asked.
  questions.clear();
  const std::size_t mails = store.MailRecords().size();
  // The console's insert is refused here too, and quick add succeeds; neither asks nor mails.
  Run("Event Insert", [&] { return c.ExecuteEvent(3, "primary", ""); }, false);
  Answers = {std::string("Lunch tomorrow at noon")};
  Run("Event QuickAdd", [&] { return c.ExecuteEvent(8, "primary", ""); });
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(store.MailRecords().size(), mails);
}
