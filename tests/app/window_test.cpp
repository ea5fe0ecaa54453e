#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QListView>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <mutex>

#include "FGoogleCalendar.h"
#include "app_test_support.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"
#include "../oauth2/oauth2_test_support.h"

namespace {

// Runs the loop until aDone holds or the limit passes; a repeating timer re-checks conditions no event
// announces.
bool PumpUntil(const std::function<bool()>& aDone, int aLimitMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;
  wake.start(20);
  while (!aDone()) {
    if (clock.elapsed() > aLimitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// An opener that only records the consent URL, so the sign-in waits until the test follows it.
class THeldBrowser {
public:
  TduxWebBrowserOpener Opener() {
    return [this](const std::string& aURL) {
      std::lock_guard lock(FLock);
      FURLs.push_back(aURL);
      return true;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(FLock);
    return FURLs.size();
  }
  std::string Last() {
    std::lock_guard lock(FLock);
    return FURLs.empty() ? std::string() : FURLs.back();
  }

private:
  std::mutex FLock;
  std::vector<std::string> FURLs;
};

class AppWindowTest : public AppSandboxTest {
protected:
  void SetUp() override {
    AppSandboxTest::SetUp();
    Settings = Home.Settings();
  }
  // A window of one run, pointed at the sandbox with its test client's credentials.
  std::unique_ptr<TFRMGoogleCalendar> NewWindow(TduxWebBrowserOpener aOpener) {
    auto window = std::make_unique<TFRMGoogleCalendar>(*Settings, std::move(aOpener));
    window->ShowMessage = [this](const std::string& aText) { Messages.push_back(aText); };
    window->FormCreate();
    UseAppSandbox(window->Controller(), *Server);
    if (window->Boxes().ClientId.empty()) window->SetBoxes(SandboxCredentials(*Server, window->Boxes()));
    return window;
  }
  // Starts an action that signs in as the credentials tab says and lists the calendars into aReply.
  static bool StartListing(TFRMGoogleCalendar& aWindow, std::string& aReply) {
    const TduxCredentialsTab tab = aWindow.CredentialsTab();
    return aWindow.RunAction("Loading calendars", [&aWindow, &aReply, tab] {
      aWindow.Controller().DoAuthenticate(tab);
      aReply = aWindow.Controller().GoogleCalendar().CalendarList_List(250, "", "", false, false, "");
    });
  }
  // Runs that action and waits for its end; the reply of the calendar list.
  std::string ListCalendars(TFRMGoogleCalendar& aWindow) {
    std::string reply;
    EXPECT_TRUE(StartListing(aWindow, reply));
    EXPECT_TRUE(PumpUntil([&] { return !aWindow.Runner().Busy(); }));
    return reply;
  }

  TduxQtDispatcherScope Dispatcher{qApp};
  std::unique_ptr<TduxAppSettings> Settings;
  std::vector<std::string> Messages;
};

bool IsCalendarList(const std::string& aReply) {
  return aReply.find("\"calendar#calendarList\"") != std::string::npos;
}

}  // namespace

TEST(AppWindowControls, EveryControlHasItsNameCaptionItemsAndFirstSelection) {
  TTestHome home;
  auto settings = home.Settings();
  TFRMGoogleCalendar window(*settings);
  EXPECT_EQ(window.windowTitle(), "Vantrel - Google Calendar API Client");

  struct TTabs {
    const char* Name;
    std::vector<QString> Captions;
    int Current;
  };
  for (const TTabs& t : {TTabs{"PageControl2", {"OAuth2", "Service Account"}, 0},
                         TTabs{"pageBody", {"Calendar Demo", "Calendar API"}, 0},
                         TTabs{"PageControl1",
                               {"ACL", "CalendarList", "Calendar", "Channel", "Color", "Event", "Freebusy", "Settings"},
                               0}}) {
    auto* tabs = window.findChild<QTabWidget*>(t.Name);
    ASSERT_NE(tabs, nullptr) << t.Name;
    ASSERT_EQ(tabs->count(), static_cast<int>(t.Captions.size())) << t.Name;
    for (int i = 0; i < tabs->count(); ++i) EXPECT_EQ(tabs->tabText(i), t.Captions[static_cast<std::size_t>(i)]);
    EXPECT_EQ(tabs->currentIndex(), t.Current) << t.Name;
  }

  struct TList {
    const char* Name;
    QStringList Items;
    QString First;
  };
  const QStringList seven{"Delete", "Get", "Insert", "List", "Patch", "Update", "Watch"};
  for (const TList& l :
       {TList{"cboACL", seven, "List"}, TList{"cboCalendarList", seven, "List"},
        TList{"cboCalendar", {"Clear", "Delete", "Get", "Insert", "Patch", "Update"}, "Get"},
        TList{"cboEvent",
              {"Delete", "Get", "Import", "Insert", "Instances", "List", "Move", "Patch", "QuickAdd", "Update", "Watch"},
              "List"},
        TList{"cboSettings", {"Get", "List", "Watch"}, "List"},
        TList{"cboEventsOrderBy", {"None", "StartTime", "Updated"}, "StartTime"}}) {
    auto* box = window.findChild<QComboBox*>(l.Name);
    ASSERT_NE(box, nullptr) << l.Name;
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    EXPECT_EQ(items, l.Items) << l.Name;
    EXPECT_EQ(box->currentText(), l.First) << l.Name;
  }

  for (const char* name : {"txtClientId", "txtClientSecret", "txtJWTClientEmail", "txtJWTSubject", "txtJWTPrivateKeyId",
                           "memoJWTPrivateKey", "txtACLCalendarId", "txtACLRuleId", "txtCalendarListCalendarId",
                           "txtCalendarId", "txtChannelId", "txtChannelResourceId", "txtEventCalendarId", "txtEventId"})
    EXPECT_NE(window.findChild<QLineEdit*>(name), nullptr) << name;
  for (const char* name : {"txtCalendarNextSyncToken", "txtCalendarSyncToken", "txtEventNextSyncToken", "txtEventSyncToken"})
    EXPECT_NE(window.findChild<QLineEdit*>(name), nullptr) << name;
  for (const char* name : {"txtCalendarNextSyncToken", "txtEventNextSyncToken"})
    EXPECT_TRUE(window.findChild<QLineEdit*>(name)->isReadOnly()) << name;
  for (const char* name : {"listCalendars", "listEvents"}) EXPECT_NE(window.findChild<QListView*>(name), nullptr) << name;
  EXPECT_FALSE(window.findChild<QCheckBox*>("chkEventByDate")->isChecked());
  EXPECT_EQ(window.findChild<QCheckBox*>("chkEventByDate")->text(), "Filter by Date:");
  struct TButton {
    const char* Name;
    const char* Caption;
  };
  for (const TButton& b : {TButton{"btnCalendarNew", "New"}, TButton{"btnCalendarEdit", "Edit"},
                           TButton{"btnCalendarDelete", "Delete"}, TButton{"btnCalendarRefresh", "Refresh"},
                           TButton{"btnCalendarsChanges", "Changes"}, TButton{"btnEventNew", "New"},
                           TButton{"btnEventEdit", "Edit"}, TButton{"btnEventDelete", "Delete"},
                           TButton{"btnEventRefresh", "Refresh"}, TButton{"btnEventsChanged", "Changes"}}) {
    auto* button = window.findChild<QPushButton*>(b.Name);
    ASSERT_NE(button, nullptr) << b.Name;
    EXPECT_EQ(button->text(), b.Caption);
  }
  for (const char* name : {"txtClientSecret", "memoJWTPrivateKey"})
    EXPECT_EQ(window.findChild<QLineEdit*>(name)->echoMode(), QLineEdit::Password) << name;
  for (const char* name : {"btnExecuteACL", "btnExecuteCalendarList", "btnExecuteCalendar", "btnExecuteChannel",
                           "btnExecuteColor", "btnExecuteEvent", "btnExecuteFreebusy", "tabExecuteSettings"})
    EXPECT_EQ(window.findChild<QPushButton*>(name)->text(), "Execute") << name;
  EXPECT_EQ(window.findChild<QPushButton*>("btnLoadJSONSettings")->text().simplified(), "Load JSON Settings");
  for (const char* name : {"dateFromFreeBusy", "dateToFreeBusy"})
    EXPECT_EQ(window.findChild<QDateTimeEdit*>(name)->dateTime(), QDateTime(QDate(2020, 10, 16), QTime(15, 30)));
  auto* timer = window.findChild<QTimer*>("Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 600000);
  EXPECT_TRUE(timer->isActive());
  EXPECT_NE(window.findChild<QPlainTextEdit*>("memoLog"), nullptr);
}

TEST_F(AppWindowTest, FirstRunShowsEmptyBoxesTheYearSoFarAndClosingWritesBothFiles) {
  auto window = std::make_unique<TFRMGoogleCalendar>(*Settings);
  window->FormCreate();
  EXPECT_EQ(window->Boxes(), TduxAppCredentials{});
  int year, month, day;
  DecodeDate(Now(), year, month, day);
  EXPECT_EQ(window->Controller().DateFrom(), EncodeDate(year, 1, 1));
  EXPECT_EQ(window->Controller().DateTo(), DateOf(Now()));
  EXPECT_EQ(window->findChild<QDateEdit*>("dateFromEvents")->date(), QDate(year, 1, 1));
  EXPECT_EQ(window->findChild<QDateEdit*>("dateToEvents")->date(), QDate::currentDate());
  EXPECT_EQ(FileMode(Settings->Paths().IniFile), -1);
  window->SetBoxes({"client-id", "client-secret-x", "", "", "", ""});
  window->close();
  EXPECT_EQ(FileMode(Settings->Paths().IniFile), 0600);
  EXPECT_EQ(FileMode(Settings->Paths().PrivateKeyFile), 0600);
  EXPECT_EQ(ReadFileText(Settings->Paths().PrivateKeyFile), "");
  EXPECT_EQ(ReadFileText(Settings->Paths().IniFile).find("client-secret-x"), std::string::npos);
  EXPECT_EQ(Home.Settings()->Load().ClientSecret, "client-secret-x");
}

TEST_F(AppWindowTest, AStoredRefreshTokenIsTradedWithoutTheBrowserAndOfferedOncePerRun) {
  {
    TBrowser browser(Server->CAFile());
    auto first = NewWindow([&](const std::string& aURL) { return browser.Open(aURL); });
    EXPECT_TRUE(IsCalendarList(ListCalendars(*first))) << (Messages.empty() ? "" : Messages[0]);
    EXPECT_EQ(browser.Visits().size(), 1u);
    first->close();
  }
  const std::string stored = Settings->ReadRefreshToken();
  ASSERT_FALSE(stored.empty());

  THeldBrowser browser;
  auto second = NewWindow(browser.Opener());
  EXPECT_TRUE(IsCalendarList(ListCalendars(*second))) << (Messages.empty() ? "" : Messages[0]);
  EXPECT_EQ(browser.Count(), 0u);
  EXPECT_TRUE(second->Controller().RefreshTokenOffered());
  // The second action of the run does not read the stored token again.
  Settings->WriteRefreshToken("not-a-token");
  EXPECT_TRUE(IsCalendarList(ListCalendars(*second)));
  EXPECT_EQ(browser.Count(), 0u);
  EXPECT_TRUE(Messages.empty()) << Messages[0];
}

TEST_F(AppWindowTest, TheServiceAccountTabSignsInWithTheKeyFileLoaded) {
  const std::string keyFile =
      Home.Write("service-account.json", Server->OAuth2().ServiceAccounts().CreateServiceAccount(Server->BaseURL()));
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  TduxAppCredentials boxes = window->Boxes();
  boxes.JWTSubject = "";
  window->SetBoxes(boxes);
  window->LoadJSONSettings(keyFile);
  const nlohmann::json key = nlohmann::json::parse(ReadFileText(keyFile));
  const TduxAppCredentials loaded = window->Boxes();
  EXPECT_EQ(loaded.JWTClientEmail, key["client_email"].get<std::string>());
  EXPECT_EQ(loaded.JWTPrivateKeyId, key["private_key_id"].get<std::string>());
  EXPECT_NE(loaded.PrivateKey.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(loaded.JWTSubject, "");
  EXPECT_EQ(loaded.ClientId, boxes.ClientId);

  window->findChild<QTabWidget*>("PageControl2")->setCurrentIndex(1);
  EXPECT_TRUE(IsCalendarList(ListCalendars(*window))) << (Messages.empty() ? "" : Messages[0]);
  EXPECT_EQ(window->Controller().GoogleCalendar().GoogleCloudOptions().Authentication,
            TduxGoogleCloudAuthentication::gcaJWT);
  EXPECT_EQ(browser.Count(), 0u);
}

TEST_F(AppWindowTest, TheWindowAnswersWhileAnActionWaitsForSignInAndClosesCleanlyAfterIt) {
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  std::string reply;
  ASSERT_TRUE(StartListing(*window, reply));
  auto* status = window->findChild<QLabel*>("lblStatus");
  ASSERT_TRUE(PumpUntil([&] { return browser.Count() == 1 && status->text().startsWith("Waiting for sign-in"); }));
  EXPECT_FALSE(window->findChild<QPushButton*>("btnExecuteColor")->isEnabled());
  EXPECT_FALSE(window->findChild<QPushButton*>("btnLoadJSONSettings")->isEnabled());
  EXPECT_FALSE(window->findChild<QProgressBar*>("barBusy")->isHidden());
  EXPECT_FALSE(window->RunAction("second", [] {}));  // one action at a time

  // A posted event is answered at once although the action waits.
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> answered{false};
    QMetaObject::invokeMethod(window.get(), [&] { answered = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(PumpUntil([&] { return answered.load(); }, 1000));
    EXPECT_LT(clock.elapsed(), 100);
  }
  EXPECT_TRUE(window->Runner().Busy());

  // Closing while the action waits hides the window at once, refuses the pending consent, so the sign-in
  // wait (a minute at most) ends now, and closes for good when the action has ended.
  window->show();
  QElapsedTimer clock;
  clock.start();
  window->close();
  EXPECT_TRUE(window->isHidden());
  EXPECT_EQ(FileMode(Settings->Paths().IniFile), -1);
  ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy() && FileMode(Settings->Paths().IniFile) == 0600; }));
  EXPECT_LT(clock.elapsed(), 20000);
  EXPECT_FALSE(IsCalendarList(reply));
  EXPECT_TRUE(Messages.empty());  // nothing is shown for a window that is going
}

TEST_F(AppWindowTest, ASignInFollowedWhileTheWindowShowsEndsTheActionWithTheReply) {
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  std::string reply;
  ASSERT_TRUE(StartListing(*window, reply));
  ASSERT_TRUE(PumpUntil([&] { return browser.Count() == 1; }));
  TBrowserVisit visit = TBrowser::Fetch(browser.Last(), Server->CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  // The end reaches the window after the runner is idle: the status clears with it.
  auto* status = window->findChild<QLabel*>("lblStatus");
  ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy() && status->text().isEmpty(); }));
  EXPECT_TRUE(IsCalendarList(reply));
  EXPECT_FALSE(Settings->ReadRefreshToken().empty());
}

TEST_F(AppWindowTest, AnExceptionLeavingAnActionIsShownAndTheWindowStaysUsable) {
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  ASSERT_TRUE(window->RunAction("Failing", [] { throw std::runtime_error("Cannot connect to server."); }));
  ASSERT_TRUE(PumpUntil([&] { return !Messages.empty() && !window->Runner().Busy(); }));
  EXPECT_EQ(Messages, std::vector<std::string>{"Cannot connect to server."});
  ASSERT_TRUE(PumpUntil([&] { return window->findChild<QPushButton*>("btnExecuteColor")->isEnabled(); }));
  EXPECT_TRUE(window->findChild<QProgressBar*>("barBusy")->isHidden());
  bool ran = false;
  ASSERT_TRUE(window->RunAction("Next", [&] { ran = true; }));
  ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy(); }));
  EXPECT_TRUE(ran);
}
