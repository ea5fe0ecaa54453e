#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QListView>
#include <QDateTimeEdit>
#include <QItemSelectionModel>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <mutex>

#include "FCalendar.h"
#include "FEvent.h"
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

// A stored sign-in the provider no longer honours (revoked, expired) is forgotten at once: the action that
// meets it ends saying so, without opening the browser unasked, and the next action signs in, whose refresh
// token is stored in its place.
TEST_F(AppWindowTest, AStoredRefreshTokenTheProviderRefusesIsForgottenAndTheNextActionSignsIn) {
  Settings->WriteRefreshToken("sbx-rt.revoked");
  TBrowser browser(Server->CAFile());
  auto window = NewWindow([&](const std::string& aURL) { return browser.Open(aURL); });
  EXPECT_FALSE(IsCalendarList(ListCalendars(*window)));
  ASSERT_TRUE(PumpUntil([&] { return !Messages.empty(); }));
  EXPECT_EQ(Messages, std::vector<std::string>{"Your sign-in has expired; sign in again."});
  EXPECT_EQ(browser.Visits().size(), 0u);
  EXPECT_EQ(Settings->ReadRefreshToken(), "");

  EXPECT_TRUE(IsCalendarList(ListCalendars(*window))) << Messages.back();
  EXPECT_EQ(browser.Visits().size(), 1u);
  EXPECT_EQ(Messages.size(), 1u) << Messages.back();
  const std::string stored = Settings->ReadRefreshToken();
  EXPECT_FALSE(stored.empty());
  EXPECT_NE(stored, "sbx-rt.revoked");
  window->close();
}

// The ten-minute refresh runs while the user may be away: what goes wrong is told once, not at every tick,
// and a refused sign-in is forgotten at the first.
TEST_F(AppWindowTest, TheTimerTellsAFailureOnceWhileTheUserIsAway) {
  struct TCase {
    const char* Name;
    bool ServerDown;
    const char* Message;  // empty: any
  } cases[] = {
      {"a refused sign-in", false, "Your sign-in has expired; sign in again."},
      {"no connection", true, ""},
  };
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Messages.clear();
    Settings->WriteRefreshToken("sbx-rt.revoked");
    if (c.ServerDown) Server->Stop();
    for (int tick = 0; tick < 3; ++tick) {
      ASSERT_TRUE(window->Timer1Timer());
      ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy(); }));
      // What the tick had to tell reaches the window through its queue, which this drains.
      bool drained = false;
      QMetaObject::invokeMethod(window.get(), [&] { drained = true; }, Qt::QueuedConnection);
      ASSERT_TRUE(PumpUntil([&] { return drained; }));
    }
    ASSERT_EQ(Messages.size(), 1u) << Messages.back();
    if (*c.Message) EXPECT_EQ(Messages[0], c.Message);
    EXPECT_EQ(Settings->ReadRefreshToken(), c.ServerDown ? "sbx-rt.revoked" : "");
    EXPECT_EQ(browser.Count(), 0u);
  }
}

// The sign-in waits as long as the user needs (up to ten minutes); "Cancel" beside the status ends it at once
// and quietly, stops the listener, and the next action signs in afresh.
TEST_F(AppWindowTest, TheStatusBarsCancelEndsTheSignInAtOnceAndTheNextActionSignsIn) {
  THeldBrowser browser;
  auto window = NewWindow(browser.Opener());
  EXPECT_EQ(window->Controller().GoogleCalendar().GoogleCloudOptions().OAuth2().SignInTimeout, 600000);
  auto* status = window->findChild<QLabel*>("lblStatus");
  auto* cancel = window->findChild<QPushButton*>("btnCancelSignIn");
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->isHidden());
  std::string reply;
  ASSERT_TRUE(StartListing(*window, reply));
  ASSERT_TRUE(PumpUntil([&] { return browser.Count() == 1 && !cancel->isHidden(); }));
  EXPECT_EQ(status->text(), QString::fromUtf8("Waiting for sign-in in your browser\u2026"));
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_TRUE(cancel->isEnabled());

  cancel->click();
  ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy() && status->text().isEmpty(); }));
  EXPECT_TRUE(cancel->isHidden());
  EXPECT_FALSE(IsCalendarList(reply));
  EXPECT_TRUE(Messages.empty()) << Messages[0];
  // The consent given after the cancel reaches no listener.
  const TBrowserVisit late = TBrowser::Fetch(browser.Last(), Server->CAFile(), true);
  EXPECT_NE(late.Status, 200) << late.Body;
  EXPECT_EQ(Settings->ReadRefreshToken(), "");

  ASSERT_TRUE(StartListing(*window, reply));
  ASSERT_TRUE(PumpUntil([&] { return browser.Count() == 2; }));
  const TBrowserVisit visit = TBrowser::Fetch(browser.Last(), Server->CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_TRUE(PumpUntil([&] { return !window->Runner().Busy(); }));
  EXPECT_TRUE(IsCalendarList(reply));
  EXPECT_FALSE(Settings->ReadRefreshToken().empty());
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

// ---- The calendars and events browser ----------------------------------------------------------------------

namespace {

const std::string kSandboxUser = "user@vantrel-sandbox.test";

class AppBrowserTest : public AppWindowTest {
protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    Browser = std::make_unique<TBrowser>(Server->CAFile());
    Window = NewWindow([this](const std::string& aURL) { return Browser->Open(aURL); });
    Window->Confirm = [this](const std::string& aText) {
      Confirms.push_back(aText);
      return ConfirmAnswer;
    };
    Window->InputBox = [this](const std::string&, const std::string&) { return InputAnswer; };
    Window->EventDialog = [this](TduxGoogleCalendarEventItem& aEvent) {
      if (EditEvent) EditEvent(aEvent);
      return static_cast<bool>(EditEvent);
    };
    Window->CalendarDialog = [this](TduxGoogleCalendarItem& aCalendar) {
      if (EditCalendar) EditCalendar(aCalendar);
      return static_cast<bool>(EditCalendar);
    };
    Window->GuestMailBox = [this](const std::string& aQuestion) {
      GuestQuestions.push_back(aQuestion);
      return GuestAnswer;
    };
  }
  void TearDown() override {
    Window.reset();
    AppWindowTest::TearDown();
  }

  TduxSandboxCalendarStore& Store() { return Server->Calendar(); }
  // The user's calendar-list entries as the sandbox holds them.
  nlohmann::json CalendarItems() {
    return nlohmann::json::parse(Store().CalendarListList(kSandboxUser, {}).Body)["items"];
  }
  // A calendar of the user, or an all-day event from aFrom to aTo ("yyyy-mm-dd"), made behind the window's
  // back; its id (empty when the sandbox refused it).
  std::string InsertCalendar(const std::string& aSummary) {
    const TduxSandboxCalendarResult made = Store().CalendarInsert(kSandboxUser, {{"summary", aSummary}});
    EXPECT_TRUE(made.Ok()) << made.Message;
    return made.Ok() ? nlohmann::json::parse(made.Body)["id"].get<std::string>() : std::string();
  }
  std::string InsertAllDay(const std::string& aCalendar, const std::string& aSummary, const char* aFrom,
                           const char* aTo) {
    const TduxSandboxCalendarResult made = Store().EventInsert(
        kSandboxUser, aCalendar, {{"summary", aSummary}, {"start", {{"date", aFrom}}}, {"end", {{"date", aTo}}}});
    EXPECT_TRUE(made.Ok()) << made.Message;
    return made.Ok() ? nlohmann::json::parse(made.Body)["id"].get<std::string>() : std::string();
  }
  template <class T>
  T* Child(const char* aName) {
    T* child = Window->findChild<T*>(aName);
    EXPECT_NE(child, nullptr) << aName;
    return child;
  }
  // Waits for the action that a click or change started to end, and for its end to reach the window.
  void Settle() {
    auto* status = Child<QLabel>("lblStatus");
    ASSERT_TRUE(PumpUntil([&] { return !Window->Runner().Busy() && status->text().isEmpty(); }));
  }
  void Click(const char* aButton) {
    auto* button = Child<QPushButton>(aButton);
    ASSERT_TRUE(button->isEnabled()) << aButton;
    button->click();
    Settle();
  }
  QStringList Lines(const char* aList) {
    QStringList lines;
    QAbstractItemModel* model = Child<QListView>(aList)->model();
    for (int i = 0; i < model->rowCount(); ++i) lines << model->index(i, 0).data().toString();
    return lines;
  }
  // Selects the line that keeps aId, as a click does (which, on the calendar list, loads its events).
  void Select(const char* aList, const std::string& aId) {
    auto* list = Child<QListView>(aList);
    QAbstractItemModel* model = list->model();
    for (int i = 0; i < model->rowCount(); ++i) {
      const QModelIndex index = model->index(i, 0);
      if (FromQ(index.data(Qt::UserRole).toString()) != aId) continue;
      list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
      emit list->clicked(index);
      Settle();
      return;
    }
    ADD_FAILURE() << "no line keeps " << aId;
  }
  // The id kept by the line that shows aText.
  std::string IdOf(const char* aList, const QString& aText) {
    QAbstractItemModel* model = Child<QListView>(aList)->model();
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->index(i, 0).data().toString() == aText) return FromQ(model->index(i, 0).data(Qt::UserRole).toString());
    ADD_FAILURE() << "no line " << FromQ(aText).c_str();
    return {};
  }
  std::string TakeCreatedId(const std::string& aPrefix) {
    EXPECT_FALSE(Messages.empty());
    if (Messages.empty()) return {};
    const std::string last = Messages.back();
    Messages.clear();
    EXPECT_EQ(last.rfind(aPrefix, 0), 0u) << last;
    return last.substr(aPrefix.size());
  }

  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TFRMGoogleCalendar> Window;
  std::vector<std::string> Confirms;
  bool ConfirmAnswer = true;
  std::optional<std::string> InputAnswer;
  std::function<void(TduxGoogleCalendarEventItem&)> EditEvent;
  std::function<void(TduxGoogleCalendarItem&)> EditCalendar;
  TduxGuestMailAnswer GuestAnswer = TduxGuestMailAnswer::gmaDontSend;
  std::vector<std::string> GuestQuestions;
};

struct TNewEvent {
  const char* Summary;
  TDateTime Start, End;
  bool AllDay;
  const char* Location;
  QString Line;
};

QStringList Sorted(QStringList aLines) {
  aLines.sort();
  return aLines;
}

}  // namespace

// Sign in, load, select, every order and the date filter, create, edit and delete an event and a calendar, read
// back from the sandbox, and "Changes" after a change made behind the window's back.
TEST_F(AppBrowserTest, AUsersPathThroughCalendarsAndEvents) {
  Click("btnCalendarRefresh");
  ASSERT_TRUE(Messages.empty()) << Messages[0];
  EXPECT_TRUE(Lines("listCalendars").filter(" [Primary]").size() == 1) << FromQ(Lines("listCalendars").join("|"));
  EXPECT_FALSE(Child<QLineEdit>("txtCalendarNextSyncToken")->text().isEmpty());

  // A new calendar.
  InputAnswer = "Work";
  Click("btnCalendarNew");
  const std::string calendar = TakeCreatedId("New Calendar created with id: ");
  EXPECT_TRUE(Store().CalendarListGet(kSandboxUser, calendar, {}).Ok());
  EXPECT_TRUE(Lines("listCalendars").contains("Work"));
  Select("listCalendars", calendar);
  EXPECT_TRUE(Lines("listEvents").isEmpty());

  // Three events through the event dialog, the second of them all day.
  const TNewEvent events[] = {
      {"Later", EncodeDateTime(2027, 6, 1, 9, 0, 0, 0), EncodeDateTime(2027, 6, 1, 10, 0, 0, 0), false, "",
       "2027-06-01 09:00 - 10:00 Later"},
      {"Holiday", EncodeDate(2026, 5, 1), EncodeDate(2026, 5, 2), true, "", "2026-05-01 - 2026-05-02 Holiday"},
      {"Alpha", EncodeDateTime(2026, 3, 1, 9, 0, 0, 0), EncodeDateTime(2026, 3, 1, 10, 30, 0, 0), false, "Room 1",
       "2026-03-01 09:00 - 10:30 Alpha (Room 1)"},
  };
  for (const TNewEvent& e : events) {
    EditEvent = [&e](TduxGoogleCalendarEventItem& aEvent) {
      aEvent.Summary = e.Summary;
      aEvent.Location = e.Location;
      (e.AllDay ? aEvent.GetStart().Date : aEvent.GetStart().DateTime) = e.Start;
      (e.AllDay ? aEvent.Get_End().Date : aEvent.Get_End().DateTime) = e.End;
    };
    Click("btnEventNew");
    const std::string id = TakeCreatedId("New Event created with id: ");
    const TduxSandboxCalendarResult stored = Store().EventGet(kSandboxUser, calendar, id, {});
    ASSERT_TRUE(stored.Ok()) << stored.Message;
    EXPECT_EQ(nlohmann::json::parse(stored.Body)["summary"], e.Summary);
    EXPECT_TRUE(Lines("listEvents").contains(e.Line)) << FromQ(Lines("listEvents").join("|"));
  }
  EditEvent = nullptr;

  // Each order, with and without the filter: the filter's bounds take the events of 2026 only.
  struct TOrderCase {
    int Order;
    bool ByDate;
    QStringList Expected;
    bool Exact;
  };
  const QStringList all{events[2].Line, events[1].Line, events[0].Line};
  const QStringList of2026{events[2].Line, events[1].Line};
  for (const TOrderCase& c : {TOrderCase{0, false, all, false}, TOrderCase{1, false, all, true},
                              TOrderCase{2, false, all, false}, TOrderCase{1, true, of2026, true},
                              TOrderCase{2, true, of2026, false}}) {
    SCOPED_TRACE(testing::Message() << "order " << c.Order << " by date " << c.ByDate);
    Child<QDateEdit>("dateFromEvents")->setDate(QDate(2026, 1, 1));
    Settle();
    Child<QDateEdit>("dateToEvents")->setDate(QDate(2026, 12, 31));
    Settle();
    if (Child<QCheckBox>("chkEventByDate")->isChecked() != c.ByDate) Child<QCheckBox>("chkEventByDate")->click();
    Settle();
    Child<QComboBox>("cboEventsOrderBy")->setCurrentIndex(c.Order);
    Settle();
    Click("btnEventRefresh");
    if (c.Exact)
      EXPECT_EQ(Lines("listEvents"), c.Expected) << FromQ(Lines("listEvents").join("|"));
    else
      EXPECT_EQ(Sorted(Lines("listEvents")), Sorted(c.Expected)) << FromQ(Lines("listEvents").join("|"));
  }
  Child<QComboBox>("cboEventsOrderBy")->setCurrentIndex(1);
  Settle();
  Child<QCheckBox>("chkEventByDate")->click();
  Settle();
  ASSERT_EQ(Lines("listEvents"), all) << FromQ(Lines("listEvents").join("|"));

  // Edit: the dialog's change reaches the sandbox and the reloaded list.
  const std::string alpha = IdOf("listEvents", events[2].Line);
  Select("listEvents", alpha);
  EditEvent = [](TduxGoogleCalendarEventItem& aEvent) { aEvent.Summary = "Alpha moved"; };
  Click("btnEventEdit");
  EditEvent = nullptr;
  EXPECT_EQ(nlohmann::json::parse(Store().EventGet(kSandboxUser, calendar, alpha, {}).Body)["summary"], "Alpha moved");
  EXPECT_TRUE(Lines("listEvents").contains("2026-03-01 09:00 - 10:30 Alpha moved (Room 1)"));

  // Changes after a change made through the sandbox: only that event is listed, with a new token. (The list in
  // start-time order may have come without a token, as Google gives none to such a listing; Changes then fetches
  // one.)
  const QString token = Child<QLineEdit>("txtEventNextSyncToken")->text();
  ASSERT_FALSE(InsertAllDay(calendar, "Outside", "2026-08-01", "2026-08-02").empty());
  Click("btnEventsChanged");
  EXPECT_EQ(Lines("listEvents"), QStringList{"2026-08-01 - 2026-08-02 Outside"});
  EXPECT_FALSE(Child<QLineEdit>("txtEventNextSyncToken")->text().isEmpty());
  EXPECT_NE(Child<QLineEdit>("txtEventNextSyncToken")->text(), token);
  EXPECT_TRUE(Messages.empty()) << Messages[0];

  // Delete an event, then the calendar.
  Click("btnEventRefresh");
  ASSERT_EQ(Lines("listEvents").size(), 4);
  ConfirmAnswer = true;
  Confirms.clear();
  Select("listEvents", IdOf("listEvents", events[0].Line));
  Click("btnEventDelete");
  EXPECT_EQ(Confirms, std::vector<std::string>{"Do you want delete Event: Later?"});
  EXPECT_EQ(Messages, std::vector<std::string>{"Event Deleted"});
  EXPECT_FALSE(Lines("listEvents").contains(events[0].Line));
  EXPECT_EQ(Lines("listEvents").size(), 3);
  Messages.clear();

  // Editing a calendar sends the entry; its line stays until the next load.
  EditCalendar = [](TduxGoogleCalendarItem& aCalendar) { aCalendar.SummaryOverride = "Work, my way"; };
  Click("btnCalendarEdit");
  EditCalendar = nullptr;
  EXPECT_EQ(nlohmann::json::parse(Store().CalendarListGet(kSandboxUser, calendar, {}).Body)["summaryOverride"],
            "Work, my way");
  EXPECT_TRUE(Lines("listCalendars").contains("Work"));

  Confirms.clear();
  Click("btnCalendarDelete");
  EXPECT_EQ(Confirms, std::vector<std::string>{"Do you want delete Calendar: Work?"});
  EXPECT_EQ(Messages, std::vector<std::string>{"Calendar Deleted"});
  EXPECT_FALSE(Store().CalendarListGet(kSandboxUser, calendar, {}).Ok());
  EXPECT_FALSE(Lines("listCalendars").contains("Work"));
  EXPECT_EQ(Browser->Visits().size(), 1u);  // one sign-in for the whole path
}

// A cancelled "New Calendar" box sends nothing; an empty name is sent, and the service's refusal is shown in
// its own words through the component's error event (not as the exception's "Error: ... [400]").
TEST_F(AppBrowserTest, ACancelledNewCalendarCreatesNothingAndARefusedOneShowsTheServiceError) {
  struct TCase {
    std::optional<std::string> Answer;
    bool Refused;
  };
  for (const TCase& c : {TCase{std::nullopt, false}, TCase{std::string(), true}}) {
    SCOPED_TRACE(c.Refused);
    const nlohmann::json before = CalendarItems();
    InputAnswer = c.Answer;
    Messages.clear();
    Click("btnCalendarNew");
    EXPECT_EQ(CalendarItems(), before);
    ASSERT_EQ(Messages.size(), c.Refused ? 1u : 0u);
    if (c.Refused) {
      EXPECT_EQ(Messages[0], "Missing summary.");
    }
    // Nothing was sent for the cancelled box, so it needed no sign-in either.
    EXPECT_EQ(Browser->Visits().size(), c.Refused ? 1u : 0u);
  }
}

// "Changes" of either list with a token the service calls expired (410): the user is asked whether to reload
// everything; no leaves the list as the last Changes made it, yes loads it whole.
TEST_F(AppBrowserTest, AnExpiredSyncTokenAsksWhetherToReloadEverything) {
  const std::string calendar = InsertCalendar("Team");
  ASSERT_FALSE(InsertAllDay(calendar, "Stand-up", "2026-02-02", "2026-02-03").empty());
  ASSERT_FALSE(InsertAllDay(calendar, "Stand-up", "2026-02-03", "2026-02-04").empty());
  Click("btnCalendarRefresh");
  const qsizetype calendars = Lines("listCalendars").size();
  Select("listCalendars", calendar);
  ASSERT_EQ(Lines("listEvents").size(), 2);

  struct TCase {
    const char* List;
    const char* Changes;
    std::function<void()> ChangeOutside;
    QStringList Changed;
    qsizetype All;
  };
  // The events first: a reload of the calendars leaves no calendar selected.
  const TCase cases[] = {
      {"listEvents", "btnEventsChanged",
       [&] { InsertAllDay(calendar, "Outside", "2026-08-01", "2026-08-02"); }, {"2026-08-01 - 2026-08-02 Outside"}, 3},
      {"listCalendars", "btnCalendarsChanges", [&] { InsertCalendar("Outside"); }, {"Outside"}, calendars + 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.List);
    Store().SetSyncTokenLifetime(std::chrono::hours(24 * 7));
    c.ChangeOutside();
    Click(c.Changes);
    ASSERT_EQ(Lines(c.List), c.Changed) << FromQ(Lines(c.List).join("|"));
    Store().SetSyncTokenLifetime(std::chrono::seconds(0));
    for (const bool answer : {false, true}) {
      SCOPED_TRACE(answer);
      Confirms.clear();
      ConfirmAnswer = answer;
      Click(c.Changes);
      EXPECT_EQ(Confirms, std::vector<std::string>{"The sync token has expired. Do you want to reload everything?"});
      if (answer) {
        EXPECT_EQ(Lines(c.List).size(), c.All) << FromQ(Lines(c.List).join("|"));
      } else {
        EXPECT_EQ(Lines(c.List), c.Changed) << FromQ(Lines(c.List).join("|"));
      }
      EXPECT_TRUE(Messages.empty()) << Messages[0];
    }
  }
}

// A load of more than one page of events says which page it reads: the status texts the window was given,
// taken from the runner as they reach the window.
TEST_F(AppBrowserTest, ALoadOfSeveralPagesShowsThePageItReads) {
  const std::string calendar = InsertCalendar("Busy");
  std::vector<nlohmann::json> events;
  // A page holds 2,500: a few hundred more make a second page.
  for (int i = 0; i < 3000; ++i)
    events.push_back({{"summary", "E" + std::to_string(i)},
                      {"start", {{"dateTime", "2026-03-01T09:00:00Z"}}},
                      {"end", {{"dateTime", "2026-03-01T09:30:00Z"}}}});
  ASSERT_TRUE(Store().EventInsertBatch(kSandboxUser, calendar, events).Ok());
  Click("btnCalendarRefresh");

  std::vector<std::string> shown;
  Window->Runner().OnState = [&shown, window = Window->Runner().OnState](bool aBusy, const std::string& aStatus) {
    shown.push_back(aStatus);
    window(aBusy, aStatus);
  };
  Select("listCalendars", calendar);
  EXPECT_EQ(Lines("listEvents").size(), 3000);
  const std::string page = "Loading events\u2026 page ";
  std::vector<int> pages;
  for (const std::string& text : shown)
    if (text.rfind(page, 0) == 0) pages.push_back(std::stoi(text.substr(page.size())));
  ASSERT_FALSE(pages.empty()) << testing::PrintToString(shown);
  EXPECT_EQ(pages.front(), 2) << testing::PrintToString(shown);
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end())) << testing::PrintToString(shown);
  EXPECT_TRUE(Messages.empty()) << Messages[0];
}

namespace {

// An event without times, as the service sends a deleted event in a Changes list (its id and status only).
std::unique_ptr<TduxGoogleCalendarEventItem> CancelledAsSent(const std::string& aId) {
  auto event = std::make_unique<TduxGoogleCalendarEventItem>();
  event->ReadJSON(nlohmann::json{{"kind", "calendar#event"}, {"etag", "\"2\""}, {"id", aId}, {"status", "cancelled"}}
                      .dump());
  return event;
}

}  // namespace

TEST(AppEventLines, AnEventWithoutTimesShowsNoneAndKeepsHavingNone) {
  EXPECT_EQ(EventLineText(*CancelledAsSent("ev1")), "(cancelled) ev1");
  TduxGoogleCalendarEventItem draft;
  draft.Summary = "Draft";
  draft.Location = "Room 1";
  EXPECT_EQ(EventLineText(draft), "Draft (Room 1)");
  EXPECT_FALSE(draft.HasStart());
  EXPECT_FALSE(draft.Has_End());
}

namespace {

// TZ for one test (the C library reads it again at tzset), back as it was after.
class TLocalZone {
public:
  explicit TLocalZone(const char* aZone) {
    const char* old = std::getenv("TZ");
    FHad = old != nullptr;
    if (FHad) FOld = old;
    Set(aZone);
  }
  ~TLocalZone() { Set(FHad ? FOld.c_str() : nullptr); }
  static void Set(const char* aZone) {
    if (aZone) setenv("TZ", aZone, 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  bool FHad = false;
  std::string FOld;
};

}  // namespace

TEST(AppEventLines, ATimedEventInAnotherZoneShowsItsOwnTimesAndZone) {
  struct TCase {
    const char* LocalZone;
    nlohmann::json Start, End;
    std::string Line;
  };
  auto at = [](const char* aUTC, const char* aZone) {
    nlohmann::json time = {{"dateTime", aUTC}};
    if (aZone) time["timeZone"] = aZone;
    return time;
  };
  const std::vector<TCase> cases = {
      {"Europe/London", at("2024-05-01T07:30:00Z", "Europe/Berlin"), at("2024-05-01T09:00:00Z", "Europe/Berlin"),
       "2024-05-01 09:30 - 11:00 Europe/Berlin Review (Room 1)"},
      // The offset the reply carries does not matter, only the instant and the zone.
      {"Europe/London", at("2024-05-01T03:30:00-04:00", "Europe/Berlin"),
       at("2024-05-01T11:00:00+02:00", "Europe/Berlin"), "2024-05-01 09:30 - 11:00 Europe/Berlin Review (Room 1)"},
      {"Europe/Berlin", at("2024-05-01T07:30:00Z", "Europe/Berlin"), at("2024-05-01T09:00:00Z", "Europe/Berlin"),
       "2024-05-01 09:30 - 11:00 Review (Room 1)"},
      {":Europe/Berlin", at("2024-05-01T07:30:00Z", "Europe/Berlin"), at("2024-05-01T09:00:00Z", "Europe/Berlin"),
       "2024-05-01 09:30 - 11:00 Review (Room 1)"},
      {"Europe/London", at("2024-05-01T07:30:00Z", nullptr), at("2024-05-01T09:00:00Z", nullptr),
       "2024-05-01 08:30 - 10:00 Review (Room 1)"},
      // Another name of the local zone is the local zone.
      {"Etc/UTC", at("2024-05-01T07:30:00Z", "UTC"), at("2024-05-01T09:00:00Z", "UTC"),
       "2024-05-01 07:30 - 09:00 Review (Room 1)"},
      // The day is the zone's day too.
      {"Europe/London", at("2024-05-01T05:00:00Z", "America/Los_Angeles"),
       at("2024-05-01T06:30:00Z", "America/Los_Angeles"), "2024-04-30 22:00 - 23:30 America/Los_Angeles Review (Room 1)"},
      // In winter the zone's winter offset.
      {"Europe/London", at("2024-01-15T08:30:00Z", "Europe/Berlin"), at("2024-01-15T10:00:00Z", "Europe/Berlin"),
       "2024-01-15 09:30 - 11:00 Europe/Berlin Review (Room 1)"},
      // Only one end names the zone: both are in it.
      {"Europe/London", at("2024-05-01T07:30:00Z", "Europe/Berlin"), at("2024-05-01T09:00:00Z", nullptr),
       "2024-05-01 09:30 - 11:00 Europe/Berlin Review (Room 1)"},
      // A flight: each end in its own zone, each named.
      {"Europe/London", at("2024-05-01T08:00:00Z", "Europe/Berlin"), at("2024-05-01T16:00:00Z", "America/New_York"),
       "2024-05-01 10:00 Europe/Berlin - 12:00 America/New_York Review (Room 1)"},
      // A zone the system does not know: local time, unnamed.
      {"Europe/London", at("2024-05-01T07:30:00Z", "Mars/Olympus_Mons"),
       at("2024-05-01T09:00:00Z", "Mars/Olympus_Mons"), "2024-05-01 08:30 - 10:00 Review (Room 1)"},
      {"Europe/London", at("2024-05-01T07:30:00Z", "../../../etc/passwd"),
       at("2024-05-01T09:00:00Z", "../../../etc/passwd"), "2024-05-01 08:30 - 10:00 Review (Room 1)"},
      // All-day events have dates, not instants.
      {"Europe/London", {{"date", "2024-05-01"}, {"timeZone", "America/Los_Angeles"}},
       {{"date", "2024-05-02"}, {"timeZone", "America/Los_Angeles"}}, "2024-05-01 - 2024-05-02 Review (Room 1)"},
  };
  for (const TCase& c : cases) {
    TLocalZone zone(c.LocalZone);
    TduxGoogleCalendarEventItem event;
    event.ReadJSON(nlohmann::json{{"kind", "calendar#event"}, {"id", "ev1"}, {"summary", "Review"},
                                  {"location", "Room 1"}, {"start", c.Start}, {"end", c.End}}
                       .dump());
    EXPECT_EQ(EventLineText(event), c.Line) << c.LocalZone << " " << c.Start.dump();
  }
}

namespace {

// The window run in London: TZ is set before the sandbox and the window start and put back after they stopped,
// so that no thread of theirs reads the environment while it changes.
class AppBrowserInLondonTest : public AppBrowserTest {
protected:
  void SetUp() override {
    FZone = std::make_unique<TLocalZone>("Europe/London");
    AppBrowserTest::SetUp();
  }
  void TearDown() override {
    AppBrowserTest::TearDown();
    FZone.reset();
  }

private:
  std::unique_ptr<TLocalZone> FZone;
};

}  // namespace

TEST_F(AppBrowserInLondonTest, AnEventInAnotherZoneIsListedInItsOwnTimesWithItsZone) {
  const std::string calendar = InsertCalendar("Travel");
  auto insert = [&](const char* aSummary, const char* aZone) {
    nlohmann::json start = {{"dateTime", "2026-05-04T07:30:00Z"}}, end = {{"dateTime", "2026-05-04T09:00:00Z"}};
    if (aZone) start["timeZone"] = end["timeZone"] = aZone;
    const TduxSandboxCalendarResult made =
        Store().EventInsert(kSandboxUser, calendar, {{"summary", aSummary}, {"start", start}, {"end", end}});
    ASSERT_TRUE(made.Ok()) << made.Message;
  };
  insert("Berlin", "Europe/Berlin");
  insert("London", "Europe/London");
  insert("Unzoned", nullptr);
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  EXPECT_EQ(Sorted(Lines("listEvents")), Sorted({"2026-05-04 09:30 - 11:00 Europe/Berlin Berlin",
                                                 "2026-05-04 08:30 - 10:00 London", "2026-05-04 08:30 - 10:00 Unzoned"}))
      << FromQ(Lines("listEvents").join("|"));
  EXPECT_TRUE(Messages.empty()) << Messages[0];
}

// Editing a cancelled event that came without its times opens no dialog and sends nothing: the dialog would
// make up times the service never sent, and OK would send them.
TEST_F(AppBrowserTest, ACancelledEventWithoutTimesIsNotEdited) {
  const std::string calendar = InsertCalendar("Team");
  const std::string id = InsertAllDay(calendar, "Gone", "2026-02-02", "2026-02-03");
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  ASSERT_TRUE(Store().EventDelete(kSandboxUser, calendar, id, {}).Ok());
  Click("btnEventsChanged");
  ASSERT_EQ(Lines("listEvents").size(), 1);
  // Exactly what Google sends of a deleted event.
  Window->Controller().GoogleCalendar().Calendars().GetCalendar(calendar)->Events().AddEvent(CancelledAsSent(id));
  const std::string stored = Store().EventGet(kSandboxUser, calendar, id, {}).Body;

  int opened = 0;
  EditEvent = [&opened](TduxGoogleCalendarEventItem&) { ++opened; };
  Select("listEvents", id);
  Click("btnEventEdit");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(Messages, std::vector<std::string>{"The event was cancelled and cannot be edited."});
  EXPECT_EQ(Store().EventGet(kSandboxUser, calendar, id, {}).Body, stored);
}

// ---- Edits change only what the user changed ---------------------------------------------------------------

namespace {

// The members the service changes on any write, and those named in aAlso, left out; and the flags that the
// client always sends ("endTimeUnspecified", an attendee's "optional", ...) left out where false, their default,
// as the service leaves them out. The rest must stay as it was.
nlohmann::json WithoutBookkeeping(nlohmann::json aResource, std::initializer_list<const char*> aAlso) {
  for (const char* name : {"etag", "updated", "sequence"}) aResource.erase(name);
  for (const char* name : aAlso) aResource.erase(name);
  const auto dropFalse = [](nlohmann::json& aObject, std::initializer_list<const char*> aNames) {
    for (const char* name : aNames)
      if (aObject.contains(name) && aObject[name] == false) aObject.erase(name);
  };
  dropFalse(aResource, {"endTimeUnspecified", "attendeesOmitted"});
  if (aResource.contains("attendees"))
    for (nlohmann::json& a : aResource["attendees"]) dropFalse(a, {"organizer", "self", "resource", "optional"});
  return aResource;
}

}  // namespace

// An event with guests who may not see each other nor invite others, attendees with every field, private and
// shared properties, a conference, reminders and members the event does not model, edited through the event
// dialog: only its summary changes on the service (an update replaces the whole event).
TEST_F(AppBrowserTest, AnEditOfTheSummaryInTheEventDialogChangesOnlyTheSummary) {
  const std::string calendar = InsertCalendar("Board");
  const nlohmann::json rich = nlohmann::json::parse(R"({
    "summary": "Board meeting", "description": "Agenda:\n1. Budget", "location": "Büro 3.14", "colorId": "5",
    "start": {"dateTime": "2026-03-02T10:00:00+02:00", "timeZone": "Africa/Cairo"},
    "end": {"dateTime": "2026-03-02T11:30:00+02:00", "timeZone": "Africa/Cairo"},
    "transparency": "transparent", "visibility": "private",
    "attendees": [
      {"email": "bob@example.com", "displayName": "Bob B.", "optional": true, "responseStatus": "tentative",
       "comment": "Late \"maybe\"", "additionalGuests": 2},
      {"email": "carol@example.com", "displayName": "Carol", "responseStatus": "declined", "comment": "Away"},
      {"email": "room-3@resource.calendar.google.com", "displayName": "Raum 3", "resource": true,
       "responseStatus": "accepted"}
    ],
    "guestsCanInviteOthers": false, "guestsCanSeeOtherGuests": false, "guestsCanModify": false,
    "anyoneCanAddSelf": false,
    "extendedProperties": {"private": {"syncId": "42", "note": "a=b"}, "shared": {"projekt": "Nord"}},
    "conferenceData": {
      "conferenceId": "abc-defg-hij", "signature": "AGirE/Jmi4pFHkq0kcqgRyOuAR2r", "notes": "Dial in early",
      "conferenceSolution": {"key": {"type": "hangoutsMeet"}, "name": "Google Meet", "iconUri": "https://meet.example/logo.png"},
      "entryPoints": [
        {"entryPointType": "video", "uri": "https://meet.google.com/abc-defg-hij", "label": "meet.google.com/abc-defg-hij"},
        {"entryPointType": "phone", "uri": "tel:+49-30-1234567", "pin": "123456789", "regionCode": "DE"}
      ],
      "parameters": {"addOnParameters": {"parameters": {"room": "7"}}}
    },
    "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 10}, {"method": "email", "minutes": 1440}]},
    "source": {"url": "https://example.com/ticket/17", "title": "Ticket #17"}
  })");
  const TduxSandboxCalendarResult made =
      Store().EventInsert(kSandboxUser, calendar, rich, {{"conferenceDataVersion", "1"}, {"supportsAttachments", "true"}});
  ASSERT_TRUE(made.Ok()) << made.Message;
  const std::string id = nlohmann::json::parse(made.Body)["id"].get<std::string>();
  const nlohmann::json before = nlohmann::json::parse(Store().EventGet(kSandboxUser, calendar, id, {}).Body);
  ASSERT_EQ(before.value("guestsCanSeeOtherGuests", true), false) << before.dump();

  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  Select("listEvents", id);
  int opened = 0;
  // The real dialog, as the user sees it: only the summary box is typed into.
  Window->EventDialog = [this, &opened](TduxGoogleCalendarEventItem& aEvent) {
    ++opened;
    TFRMEvent dialog(Window.get());
    dialog.Event = &aEvent;
    dialog.Fill();
    auto* summary = dialog.findChild<QLineEdit*>("txtSummary");
    EXPECT_EQ(summary->text(), "Board meeting");
    summary->setText("Board meeting (moved room)");
    dialog.accept();
    return true;
  };
  Click("btnEventEdit");
  ASSERT_EQ(opened, 1);
  EXPECT_TRUE(Messages.empty()) << Messages[0];

  const nlohmann::json after = nlohmann::json::parse(Store().EventGet(kSandboxUser, calendar, id, {}).Body);
  EXPECT_EQ(after.value("summary", ""), "Board meeting (moved room)");
  EXPECT_EQ(WithoutBookkeeping(after, {"summary"}), WithoutBookkeeping(before, {"summary"}));
}

// An edit of the user's own name for a calendar leaves the colours (as the service wrote them), reminders,
// notifications and flags of the list entry as they were.
TEST_F(AppBrowserTest, AnEditOfTheNameInTheCalendarDialogChangesOnlyTheName) {
  const std::string calendar = InsertCalendar("Team");
  const nlohmann::json entry = nlohmann::json::parse(R"({
    "summaryOverride": "My team", "colorId": "14", "backgroundColor": "#9fe1e7", "foregroundColor": "#000000",
    "hidden": false, "selected": true,
    "defaultReminders": [{"method": "popup", "minutes": 10}, {"method": "email", "minutes": 1440}],
    "notificationSettings": {"notifications": [{"method": "email", "type": "eventCreation"},
                                               {"method": "email", "type": "agenda"}]}
  })");
  const TduxSandboxCalendarResult set =
      Store().CalendarListUpdate(kSandboxUser, calendar, entry, true, {{"colorRgbFormat", "true"}}, {});
  ASSERT_TRUE(set.Ok()) << set.Message;
  const nlohmann::json before = nlohmann::json::parse(Store().CalendarListGet(kSandboxUser, calendar, {}).Body);

  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  Window->CalendarDialog = [this](TduxGoogleCalendarItem& aCalendar) {
    TFRMCalendar dialog(Window.get());
    dialog.Calendar = &aCalendar;
    dialog.Fill();
    dialog.findChild<QLineEdit*>("txtSummaryOverride")->setText("Our team");
    dialog.accept();
    return true;
  };
  Click("btnCalendarEdit");
  EXPECT_TRUE(Messages.empty()) << Messages[0];

  const nlohmann::json after = nlohmann::json::parse(Store().CalendarListGet(kSandboxUser, calendar, {}).Body);
  EXPECT_EQ(after.value("summaryOverride", ""), "Our team");
  EXPECT_EQ(WithoutBookkeeping(after, {"summaryOverride"}), WithoutBookkeeping(before, {"summaryOverride"}));
}

// A list in start-time order carries no sync token (the service gives none to a listing with singleEvents or
// orderBy). "Changes" then fetches one from a listing that gives one, says so, and lists what changed since the
// list was loaded: an event added and one deleted behind the window's back, not the one left alone.
// The instant of a local wall-clock time of March 2026, as the service writes it (UTC).
std::string LocalMarch2026(int aDay, int aHour) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = aDay;
  local.tm_hour = aHour;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The "to" day of the date filter is a whole day of the list, to its last minute.
TEST_F(AppBrowserTest, TheDateFilterListsEveryDayFromTheFirstToTheLastInclusive) {
  const std::string calendar = InsertCalendar("Filtered");
  struct TTimed {
    const char* Summary;
    int Day, From, To;
  };
  for (const TTimed& e : {TTimed{"Before", 9, 9, 10}, TTimed{"Morning", 10, 9, 10}, TTimed{"Late", 10, 22, 23},
                          TTimed{"After", 11, 9, 10}}) {
    const TduxSandboxCalendarResult made = Store().EventInsert(
        kSandboxUser, calendar,
        {{"summary", e.Summary},
         {"start", {{"dateTime", LocalMarch2026(e.Day, e.From)}}},
         {"end", {{"dateTime", LocalMarch2026(e.Day, e.To)}}}});
    ASSERT_TRUE(made.Ok()) << made.Message;
  }
  ASSERT_FALSE(InsertAllDay(calendar, "All day", "2026-03-10", "2026-03-11").empty());
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  ASSERT_EQ(Lines("listEvents").size(), 5);

  struct TRange {
    QDate From, To;
    QStringList Expected;
  };
  const QString before = "2026-03-09 09:00 - 10:00 Before", morning = "2026-03-10 09:00 - 10:00 Morning",
                late = "2026-03-10 22:00 - 23:00 Late", allDay = "2026-03-10 - 2026-03-11 All day";
  for (const TRange& r : {TRange{QDate(2026, 3, 10), QDate(2026, 3, 10), {morning, late, allDay}},
                          TRange{QDate(2026, 3, 9), QDate(2026, 3, 10), {before, morning, late, allDay}}}) {
    SCOPED_TRACE(FromQ(r.From.toString(Qt::ISODate) + " to " + r.To.toString(Qt::ISODate)));
    Child<QDateEdit>("dateFromEvents")->setDate(r.From);
    Settle();
    Child<QDateEdit>("dateToEvents")->setDate(r.To);
    Settle();
    if (!Child<QCheckBox>("chkEventByDate")->isChecked()) Child<QCheckBox>("chkEventByDate")->click();
    Settle();
    EXPECT_TRUE(Messages.empty()) << Messages[0];
    Messages.clear();
    QStringList shown = Lines("listEvents");
    shown.sort();
    QStringList expected = r.Expected;
    expected.sort();
    EXPECT_EQ(shown, expected) << FromQ(shown.join("|"));
  }
}

TEST_F(AppBrowserTest, ChangesOfAListWithoutASyncTokenFetchesOneAndListsWhatChangedSinceTheLoad) {
  const std::string calendar = InsertCalendar("Team");
  const std::string kept = InsertAllDay(calendar, "Kept", "2026-02-02", "2026-02-03");
  const std::string gone = InsertAllDay(calendar, "Gone", "2026-02-03", "2026-02-04");
  Click("btnCalendarRefresh");
  ASSERT_EQ(Child<QComboBox>("cboEventsOrderBy")->currentIndex(), 1);  // start time
  Select("listCalendars", calendar);
  ASSERT_EQ(Lines("listEvents").size(), 2);
  // Google gives this listing no token; a sandbox that still does is answered as Google would.
  Child<QLineEdit>("txtEventNextSyncToken")->clear();

  ASSERT_FALSE(InsertAllDay(calendar, "Outside", "2026-08-01", "2026-08-02").empty());
  ASSERT_TRUE(Store().EventDelete(kSandboxUser, calendar, gone, {}).Ok());
  std::vector<std::string> shown;
  Window->Runner().OnState = [&shown, window = Window->Runner().OnState](bool aBusy, const std::string& aStatus) {
    shown.push_back(aStatus);
    window(aBusy, aStatus);
  };
  Click("btnEventsChanged");
  EXPECT_TRUE(Messages.empty()) << Messages[0];
  EXPECT_NE(std::find(shown.begin(), shown.end(), "No sync token for this order; fetching one\u2026"), shown.end())
      << testing::PrintToString(shown);
  const QStringList changed = Lines("listEvents");
  EXPECT_EQ(changed.size(), 2) << FromQ(changed.join("|"));
  EXPECT_TRUE(changed.contains("2026-08-01 - 2026-08-02 Outside")) << FromQ(changed.join("|"));
  TduxGoogleCalendarEventList& events = Window->Controller().GoogleCalendar().Calendars().GetCalendar(calendar)->Events();
  EXPECT_EQ(events.GetEvent(kept), nullptr) << "an event left alone is no change";
  const TduxGoogleCalendarEventItem* deleted = events.GetEvent(gone);
  ASSERT_NE(deleted, nullptr) << "the deletion is among the changes";
  EXPECT_EQ(deleted->Status, TduxGoogleCalendarEventStatus::gcesCancelled);
  const QString token = Child<QLineEdit>("txtEventNextSyncToken")->text();
  ASSERT_FALSE(token.isEmpty());

  // The token it fetched goes on as any other: the next Changes lists only what changed after it.
  ASSERT_FALSE(InsertAllDay(calendar, "Later", "2026-09-01", "2026-09-02").empty());
  shown.clear();
  Click("btnEventsChanged");
  EXPECT_EQ(Lines("listEvents"), QStringList{"2026-09-01 - 2026-09-02 Later"});
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "No sync token for this order; fetching one\u2026"), shown.end());
  EXPECT_NE(Child<QLineEdit>("txtEventNextSyncToken")->text(), token);
}

// ---- The calendar's own members and the user's entry ----------------------------------------------------------

// The calendar dialog sends the calendar's name, description and location to the calendar (the list entry's
// copies of them are read-only on the service) and the user's own name and colour to the entry, each member
// only when the user changed it: changes made meanwhile elsewhere (the calendar's location, the entry's
// reminders) stay. A second edit taking the name back is sent too; an edit that changes nothing sends nothing.
TEST_F(AppBrowserTest, TheCalendarDialogSendsEachChangeToWhereTheServiceKeepsIt) {
  const std::string calendar = InsertCalendar("Team");
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  ASSERT_TRUE(Store().CalendarUpdate(kSandboxUser, calendar, {{"location", "Elsewhere"}}, true, {}).Ok());
  const nlohmann::json reminders = nlohmann::json::parse(R"([{"method": "popup", "minutes": 15}])");
  ASSERT_TRUE(
      Store().CalendarListUpdate(kSandboxUser, calendar, {{"defaultReminders", reminders}}, true, {}, {}).Ok());

  struct TTyped {
    const char* Box;
    QString Text;
  };
  const auto edit = [this](std::initializer_list<TTyped> aTyped, int aColour) {
    Window->CalendarDialog = [this, aTyped, aColour](TduxGoogleCalendarItem& aCalendar) {
      TFRMCalendar dialog(Window.get());
      dialog.Calendar = &aCalendar;
      dialog.Fill();
      for (const TTyped& t : aTyped) {
        if (auto* line = dialog.findChild<QLineEdit*>(t.Box)) {
          EXPECT_FALSE(line->isReadOnly()) << t.Box;
          line->setText(t.Text);
        } else if (auto* memo = dialog.findChild<QPlainTextEdit*>(t.Box)) {
          EXPECT_FALSE(memo->isReadOnly()) << t.Box;
          memo->setPlainText(t.Text);
        } else {
          ADD_FAILURE() << "no box " << t.Box;
        }
      }
      if (aColour >= 0) dialog.findChild<QComboBox*>("cboColor")->setCurrentIndex(aColour);
      dialog.accept();
      return true;
    };
    Click("btnCalendarEdit");
    EXPECT_TRUE(Messages.empty()) << Messages[0];
    Messages.clear();
  };
  const auto calendarOf = [&] { return nlohmann::json::parse(Store().CalendarGet(kSandboxUser, calendar, {}).Body); };
  const auto entryOf = [&] { return nlohmann::json::parse(Store().CalendarListGet(kSandboxUser, calendar, {}).Body); };

  edit({{"txtSummary", "Team North"}, {"memoDescription", "Who is where"}, {"txtSummaryOverride", "My team"}},
       9 /* Red */);
  nlohmann::json own = calendarOf(), entry = entryOf();
  EXPECT_EQ(own.value("summary", ""), "Team North");
  EXPECT_EQ(own.value("description", ""), "Who is where\r\n");  // a multi-line box ends its lines so
  EXPECT_EQ(own.value("location", ""), "Elsewhere");
  EXPECT_EQ(entry.value("summaryOverride", ""), "My team");
  EXPECT_EQ(entry.value("backgroundColor", ""), "#ff0000");
  EXPECT_EQ(entry["defaultReminders"], reminders);

  // Back to the first name, the user's own name cleared.
  edit({{"txtSummary", "Team"}, {"txtSummaryOverride", ""}}, -1);
  own = calendarOf();
  entry = entryOf();
  EXPECT_EQ(own.value("summary", ""), "Team");
  EXPECT_EQ(own.value("description", ""), "Who is where\r\n");
  EXPECT_FALSE(entry.contains("summaryOverride")) << entry.dump();
  EXPECT_EQ(entry.value("backgroundColor", ""), "#ff0000");

  const uint64_t requests = Server->RequestsHandled();
  edit({}, -1);
  EXPECT_EQ(Server->RequestsHandled(), requests);
}

// On a calendar the user does not own, its name, description and location are shown only; the user's own name
// for it stays theirs. The access role is given by the owner, never by the entry: shown only.
TEST(AppCalendarDialog, OnlyTheOwnerEditsTheCalendarsOwnMembers) {
  for (const TduxGoogleCalendarRole role :
       {TduxGoogleCalendarRole::gcrOwner, TduxGoogleCalendarRole::gcrWrite, TduxGoogleCalendarRole::gcrReader}) {
    SCOPED_TRACE(static_cast<int>(role));
    TduxGoogleCalendarResource_CalendarList calendar;
    calendar.Summary = "Shared";
    calendar.AccessRole = role;
    TFRMCalendar dialog;
    dialog.Calendar = &calendar;
    dialog.Fill();
    const bool owner = role == TduxGoogleCalendarRole::gcrOwner;
    EXPECT_EQ(dialog.findChild<QLineEdit*>("txtSummary")->isReadOnly(), !owner);
    EXPECT_EQ(dialog.findChild<QLineEdit*>("txtLocation")->isReadOnly(), !owner);
    EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("memoDescription")->isReadOnly(), !owner);
    EXPECT_FALSE(dialog.findChild<QLineEdit*>("txtSummaryOverride")->isReadOnly());
    EXPECT_FALSE(dialog.findChild<QComboBox*>("cboRole")->isEnabled());
  }
}

// ---- Guest e-mails -------------------------------------------------------------------------------------------

namespace {

const struct TGuestMailCase {
  const char* Name;
  TduxGuestMailAnswer Answer;
} kGuestMailCases[] = {{"Send", TduxGuestMailAnswer::gmaSend},
                       {"Don't send", TduxGuestMailAnswer::gmaDontSend},
                       {"Cancel", TduxGuestMailAnswer::gmaCancel}};

enum class TEventChange { ecNew, ecEdit, ecDelete };
const char* const kEventChangeButtons[] = {"btnEventNew", "btnEventEdit", "btnEventDelete"};

std::vector<std::string> Recipients(const nlohmann::json& aRecord) {
  std::vector<std::string> to = aRecord["recipients"].get<std::vector<std::string>>();
  std::sort(to.begin(), to.end());
  return to;
}

}  // namespace

// Whom an attendee list leaves to mail: not the user (marked self, the organizer or creator marked self, or the
// signed-in account, in any case), not a room, not an empty line.
TEST(AppGuestMail, TheUserAndRoomsAreNoGuests) {
  TduxGoogleCalendarResource_Event event;
  event.ReadJSON(R"({
    "creator": {"email": "Me@Example.com", "self": true},
    "organizer": {"email": "team@group.calendar.google.com", "self": true},
    "attendees": [
      {"email": "me@example.com"}, {"email": "team@group.calendar.google.com"}, {"email": "other-me@example.com", "self": true},
      {"email": "account@example.com"}, {"email": "room-1@resource.calendar.google.com", "resource": true},
      {"email": ""}, {"email": "Bob@Example.com"}, {"email": "carol@example.com", "responseStatus": "declined"}
    ]})");
  EXPECT_EQ(OtherGuests(event, "ACCOUNT@example.com"), (std::set<std::string>{"bob@example.com", "carol@example.com"}));
  EXPECT_EQ(OtherGuests(event, ""),
            (std::set<std::string>{"account@example.com", "bob@example.com", "carol@example.com"}));

  int asked = 0;
  const TduxGuestMailBox box = [&asked](const std::string& aQuestion) {
    ++asked;
    EXPECT_EQ(aQuestion, "Send update emails to guests?");
    return TduxGuestMailAnswer::gmaSend;
  };
  EXPECT_EQ(SendUpdatesFor({}, box), "none");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(SendUpdatesFor({"bob@example.com"}, box), "all");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(SendUpdatesFor({"bob@example.com"}, nullptr), std::nullopt);
}

// The window's box: each button gives its answer, and closing the box is Cancel.
TEST(AppGuestMail, TheBoxAnswersWithTheButtonPressed) {
  struct TCase {
    const char* Button;  // none: Escape
    TduxGuestMailAnswer Answer;
  };
  for (const TCase& c : {TCase{"btnSend", TduxGuestMailAnswer::gmaSend},
                         TCase{"btnDontSend", TduxGuestMailAnswer::gmaDontSend},
                         TCase{"btnCancel", TduxGuestMailAnswer::gmaCancel}, TCase{nullptr, TduxGuestMailAnswer::gmaCancel}}) {
    SCOPED_TRACE(c.Button ? c.Button : "Escape");
    QString shown;
    std::function<void()> answer;
    // Answered from the box's own loop, as soon as it is the modal window.
    answer = [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) {
        QTimer::singleShot(0, answer);
        return;
      }
      shown = box->text();
      if (c.Button) {
        QPushButton* button = box->findChild<QPushButton*>(c.Button);
        ASSERT_NE(button, nullptr);
        button->click();
      } else {
        box->reject();
      }
    };
    QTimer::singleShot(0, answer);
    EXPECT_EQ(AskGuestMailInBox(nullptr, "Vantrel", kSendUpdateEmailsQuestion), c.Answer);
    EXPECT_EQ(shown, "Send update emails to guests?");
  }
}

// A new event with guests, an edit and a deletion of one: the user is asked, and the service mails the guests
// on "Send", nobody on "Don't send"; "Cancel" sends nothing at all and brings the dialog back with the edits.
TEST_F(AppBrowserTest, AChangeOfAnEventWithGuestsMailsThemOnlyWhenTheUserSaysSo) {
  const std::string calendar = InsertCalendar("Guests");
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  const std::vector<std::string> guests{"bob@example.com", "carol@example.com"};
  for (const TEventChange change : {TEventChange::ecNew, TEventChange::ecEdit, TEventChange::ecDelete}) {
    for (const TGuestMailCase& c : kGuestMailCases) {
      const char* const button = kEventChangeButtons[static_cast<int>(change)];
      SCOPED_TRACE(std::string(button) + ", " + c.Name);
      std::string id;
      if (change != TEventChange::ecNew) {
        const TduxSandboxCalendarResult made = Store().EventInsert(
            kSandboxUser, calendar,
            {{"summary", "Meeting"},
             {"start", {{"date", "2026-04-01"}}},
             {"end", {{"date", "2026-04-02"}}},
             {"attendees", {{{"email", kSandboxUser}}, {{"email", guests[0]}}, {{"email", guests[1]}}}}});
        ASSERT_TRUE(made.Ok()) << made.Message;
        id = nlohmann::json::parse(made.Body)["id"].get<std::string>();
        Click("btnEventRefresh");
        Select("listEvents", id);
      }
      int opened = 0;
      Window->EventDialog = [&](TduxGoogleCalendarEventItem& aEvent) {
        if (++opened > 1) {
          EXPECT_EQ(aEvent.Summary, "Changed");
          return false;
        }
        aEvent.Summary = "Changed";
        if (change == TEventChange::ecNew) {
          aEvent.GetStart().Date = EncodeDate(2026, 4, 1);
          aEvent.Get_End().Date = EncodeDate(2026, 4, 2);
          for (const std::string& guest : guests) aEvent.GetAttendees().AddNew().Email = guest;
        }
        return true;
      };
      GuestAnswer = c.Answer;
      GuestQuestions.clear();
      Messages.clear();
      const std::size_t mails = Store().MailRecords().size();
      const uint64_t requests = Server->RequestsHandled();
      Click(button);
      EXPECT_EQ(GuestQuestions, std::vector<std::string>{"Send update emails to guests?"});
      const nlohmann::json records = Store().MailRecords();
      if (c.Answer == TduxGuestMailAnswer::gmaCancel) {
        EXPECT_EQ(Server->RequestsHandled(), requests);
        EXPECT_EQ(opened, change == TEventChange::ecDelete ? 0 : 2);
        EXPECT_TRUE(Messages.empty()) << Messages[0];
        if (!id.empty()) {
          const nlohmann::json stored = nlohmann::json::parse(Store().EventGet(kSandboxUser, calendar, id, {}).Body);
          EXPECT_EQ(stored.value("summary", ""), "Meeting");
          EXPECT_EQ(stored.value("status", ""), "confirmed");
        }
        continue;
      }
      if (change == TEventChange::ecNew) id = TakeCreatedId("New Event created with id: ");
      const TduxSandboxCalendarResult stored = Store().EventGet(kSandboxUser, calendar, id, {});
      if (change == TEventChange::ecDelete)
        EXPECT_TRUE(!stored.Ok() || nlohmann::json::parse(stored.Body).value("status", "") == "cancelled");
      else
        EXPECT_EQ(nlohmann::json::parse(stored.Body).value("summary", ""), "Changed");
      if (c.Answer == TduxGuestMailAnswer::gmaSend) {
        ASSERT_EQ(records.size(), mails + 1);
        EXPECT_EQ(records.back()["sendUpdates"], "all");
        EXPECT_EQ(Recipients(records.back()), guests);
      } else {
        EXPECT_EQ(records.size(), mails) << records.back().dump();  // "none": nobody mailed
      }
    }
  }
}

// An event with no attendee but the user mails nobody, and nobody is asked.
TEST_F(AppBrowserTest, AChangeOfAnEventWithoutGuestsMailsNobodyUnasked) {
  const std::string calendar = InsertCalendar("Alone");
  Click("btnCalendarRefresh");
  Select("listCalendars", calendar);
  for (const bool userAttends : {false, true}) {
    for (const TEventChange change : {TEventChange::ecNew, TEventChange::ecEdit, TEventChange::ecDelete}) {
      const char* const button = kEventChangeButtons[static_cast<int>(change)];
      SCOPED_TRACE(std::string(button) + (userAttends ? ", the user attends" : ""));
      std::string id;
      if (change != TEventChange::ecNew) {
        nlohmann::json body = {
            {"summary", "Focus"}, {"start", {{"date", "2026-04-01"}}}, {"end", {{"date", "2026-04-02"}}}};
        if (userAttends) body["attendees"] = {{{"email", kSandboxUser}}};
        const TduxSandboxCalendarResult made = Store().EventInsert(kSandboxUser, calendar, body);
        ASSERT_TRUE(made.Ok()) << made.Message;
        id = nlohmann::json::parse(made.Body)["id"].get<std::string>();
        Click("btnEventRefresh");
        Select("listEvents", id);
      }
      EditEvent = [&](TduxGoogleCalendarEventItem& aEvent) {
        aEvent.Summary = "Focus time";
        if (change != TEventChange::ecNew) return;
        aEvent.GetStart().Date = EncodeDate(2026, 4, 1);
        aEvent.Get_End().Date = EncodeDate(2026, 4, 2);
        // The dialog adds an attendee with the e-mail only: the user is known by the signed-in account.
        if (userAttends) aEvent.GetAttendees().AddNew().Email = kSandboxUser;
      };
      GuestQuestions.clear();
      Messages.clear();
      const std::size_t mails = Store().MailRecords().size();
      Click(button);
      EXPECT_TRUE(GuestQuestions.empty());
      if (change == TEventChange::ecNew) id = TakeCreatedId("New Event created with id: ");
      if (change == TEventChange::ecDelete) EXPECT_EQ(Messages, std::vector<std::string>{"Event Deleted"});
      if (change == TEventChange::ecEdit)
        EXPECT_EQ(nlohmann::json::parse(Store().EventGet(kSandboxUser, calendar, id, {}).Body).value("summary", ""),
                  "Focus time");
      const nlohmann::json records = Store().MailRecords();
      EXPECT_EQ(records.size(), mails) << records.back().dump();
    }
  }
  EditEvent = nullptr;
}
