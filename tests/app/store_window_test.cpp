// The main window over the account's offline copy, against the sandbox: a start without the service shows the
// copy and refuses edits, a sync in the background brings what changed behind the window's back, the date
// filter and the orders are answered without a request, and a damaged copy is told of.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QFont>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "FGoogleCalendar.h"
#include "app_test_support.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"
#include "../oauth2/oauth2_test_support.h"

namespace {

const std::string kUser = "user@vantrel-sandbox.test";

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

class AppStoreTest : public AppSandboxTest {
protected:
  void SetUp() override {
    AppSandboxTest::SetUp();
    Settings = Home.Settings();
    Browser = std::make_unique<TBrowser>(Server->CAFile());
    Calendar = Insert(Server->Calendar().CalendarInsert(kUser, {{"summary", "Team"}}));
    for (const auto& [summary, from, to] : {std::tuple{"Planning", "2026-02-02", "2026-02-03"},
                                            std::tuple{"Review", "2026-03-02", "2026-03-03"},
                                            std::tuple{"Retro", "2027-01-04", "2027-01-05"}})
      Events[summary] = InsertAllDay(summary, from, to);
  }
  void TearDown() override {
    Window.reset();
    AppSandboxTest::TearDown();
  }

  std::string Insert(const TduxSandboxCalendarResult& aMade) {
    EXPECT_TRUE(aMade.Ok()) << aMade.Message;
    return aMade.Ok() ? nlohmann::json::parse(aMade.Body)["id"].get<std::string>() : std::string();
  }
  std::string InsertAllDay(const std::string& aSummary, const char* aFrom, const char* aTo) {
    return Insert(Server->Calendar().EventInsert(
        kUser, Calendar, {{"summary", aSummary}, {"start", {{"date", aFrom}}}, {"end", {{"date", aTo}}}}));
  }

  // A window of one run pointed at the sandbox, as main makes it; Start is left to the test.
  void NewWindow() {
    Window.reset();
    Window = std::make_unique<TFRMGoogleCalendar>(*Settings, [this](const std::string& aURL) {
      ++Visits;
      return Browser->Open(aURL);
    });
    Window->ShowMessage = [this](const std::string& aText) { Messages.push_back(aText); };
    Window->EventDialog = [this](TduxGoogleCalendarEventItem&) { return ++Dialogs, false; };
    Window->CalendarDialog = [this](TduxGoogleCalendarItem&) { return ++Dialogs, false; };
    Window->InputBox = [this](const std::string&, const std::string&) {
      ++Dialogs;
      return std::optional<std::string>();
    };
    Window->Confirm = [this](const std::string&) { return ++Dialogs, false; };
    Window->FormCreate();
    UseAppSandbox(Window->Controller(), *Server);
    if (Window->Boxes().ClientId.empty()) Window->SetBoxes(SandboxCredentials(*Server, Window->Boxes()));
  }
  // A first run: signs in through the browser, loads the list and the calendar into the copy, and closes
  // (the sign-in and the credentials are kept).
  void FirstRun() {
    NewWindow();
    Click("btnCalendarRefresh");
    Select("listCalendars", Calendar);
    ASSERT_EQ(Lines("listEvents").size(), 3) << FromQ(Lines("listEvents").join("|"));
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    Window->close();
    Visits = 0;
  }

  template <class T>
  T* Child(const char* aName) {
    T* child = Window->findChild<T*>(aName);
    EXPECT_NE(child, nullptr) << aName;
    return child;
  }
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
  QModelIndex LineOf(const char* aList, const std::string& aId) {
    QAbstractItemModel* model = Child<QListView>(aList)->model();
    for (int i = 0; i < model->rowCount(); ++i)
      if (FromQ(model->index(i, 0).data(Qt::UserRole).toString()) == aId) return model->index(i, 0);
    return {};
  }
  void Select(const char* aList, const std::string& aId) {
    const QModelIndex index = LineOf(aList, aId);
    ASSERT_TRUE(index.isValid()) << "no line keeps " << aId;
    auto* list = Child<QListView>(aList);
    list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    emit list->clicked(index);
    Settle();
  }
  QString StoreState() { return Child<QLabel>("lblStoreState")->text(); }

  TduxQtDispatcherScope Dispatcher{qApp};
  std::unique_ptr<TduxAppSettings> Settings;
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TFRMGoogleCalendar> Window;
  std::string Calendar;
  std::map<std::string, std::string> Events;
  std::vector<std::string> Messages;
  int Visits = 0;
  int Dialogs = 0;
};

const QString kPlanning = "2026-02-02 - 2026-02-03 Planning", kReview = "2026-03-02 - 2026-03-03 Review",
              kRetro = "2027-01-04 - 2027-01-05 Retro";

}  // namespace

// The service out of reach: the window shows what the last run kept, at once and without asking anybody, says
// where it comes from and that it cannot be changed, and refuses every edit with that message before any dialog.
TEST_F(AppStoreTest, AStartWithoutTheServiceShowsTheCopyReadOnly) {
  FirstRun();
  Server->Stop();
  NewWindow();
  Window->Start();
  // Shown from the copy before the loop has run once: the primary calendar first, then the one chosen.
  EXPECT_TRUE(Lines("listCalendars").contains("Team")) << FromQ(Lines("listCalendars").join("|"));
  EXPECT_TRUE(StoreState().startsWith("Offline copy from ")) << FromQ(StoreState());
  Select("listCalendars", Calendar);
  EXPECT_EQ(Lines("listEvents"), QStringList({kPlanning, kReview, kRetro})) << FromQ(Lines("listEvents").join("|"));

  // The background sync meets no service: the status says so; no box opens for it and no browser.
  ASSERT_TRUE(PumpUntil([&] { return Window->Offline(); }));
  Settle();
  EXPECT_TRUE(StoreState().startsWith("Offline copy from ")) << FromQ(StoreState());
  EXPECT_TRUE(StoreState().contains("no connection, read-only")) << FromQ(StoreState());
  EXPECT_TRUE(Messages.empty()) << Messages[0];
  EXPECT_EQ(Visits, 0);

  Select("listEvents", Events["Review"]);
  for (const char* button :
       {"btnEventNew", "btnEventEdit", "btnEventDelete", "btnCalendarNew", "btnCalendarEdit", "btnCalendarDelete"}) {
    SCOPED_TRACE(button);
    Messages.clear();
    Click(button);
    EXPECT_EQ(Messages, std::vector<std::string>{TFRMGoogleCalendar::kOfflineRefused});
  }
  emit Child<QListView>("listEvents")->doubleClicked(LineOf("listEvents", Events["Review"]));
  Settle();
  EXPECT_EQ(Dialogs, 0);

  // Reading goes on: the filter is answered from the copy.
  Child<QDateEdit>("dateFromEvents")->setDate(QDate(2026, 1, 1));
  Child<QDateEdit>("dateToEvents")->setDate(QDate(2026, 12, 31));
  Child<QCheckBox>("chkEventByDate")->click();
  Settle();
  EXPECT_EQ(Lines("listEvents"), QStringList({kPlanning, kReview}));
}

// Whatever starts it (the start, the ten-minute timer, Refresh), a sync brings in what changed elsewhere: the
// lists show it, in bold, the selection stays, and the status bar says when and what.
TEST_F(AppStoreTest, ASyncShowsWhatChangedBehindTheWindowsBack) {
  FirstRun();
  NewWindow();
  Window->Start();
  Select("listCalendars", Calendar);
  ASSERT_TRUE(PumpUntil([&] { return StoreState().startsWith("Synced at "); })) << FromQ(StoreState());
  Settle();
  ASSERT_EQ(Lines("listEvents"), QStringList({kPlanning, kReview, kRetro}));
  EXPECT_EQ(Visits, 0);  // the kept sign-in served

  struct TCase {
    const char* Trigger;
    std::function<bool()> Sync;
    std::function<std::string()> Change;
    QStringList Expected;
    const char* Summary;
  };
  const TCase cases[] = {
      {"the timer", [&] { return Window->Timer1Timer(); },
       [&] { return InsertAllDay("Offsite", "2026-06-01", "2026-06-02"); },
       {kPlanning, kReview, "2026-06-01 - 2026-06-02 Offsite", kRetro}, "1 changed"},
      {"SyncStore", [&] { return Window->SyncStore(); },
       [&] {
         EXPECT_TRUE(Server->Calendar()
                         .EventUpdate(kUser, Calendar, Events["Review"], {{"summary", "Review moved"}}, true, {})
                         .Ok());
         return Events["Review"];
       },
       {kPlanning, "2026-03-02 - 2026-03-03 Review moved", "2026-06-01 - 2026-06-02 Offsite", kRetro}, "1 changed"},
      {"Refresh", [&] { return Child<QPushButton>("btnEventRefresh")->click(), true; },
       [&] {
         EXPECT_TRUE(Server->Calendar().EventDelete(kUser, Calendar, Events["Planning"], {}).Ok());
         return std::string();
       },
       {"2026-03-02 - 2026-03-03 Review moved", "2026-06-01 - 2026-06-02 Offsite", kRetro}, "1 removed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Trigger);
    Select("listEvents", Events["Retro"]);
    const std::string changed = c.Change();
    ASSERT_TRUE(c.Sync());
    Settle();
    ASSERT_TRUE(PumpUntil([&] { return Lines("listEvents") == c.Expected; })) << FromQ(Lines("listEvents").join("|"));
    EXPECT_TRUE(StoreState().startsWith("Synced at ")) << FromQ(StoreState());
    EXPECT_TRUE(StoreState().endsWith(c.Summary)) << FromQ(StoreState());
    if (!changed.empty()) {
      const QModelIndex line = LineOf("listEvents", changed);
      ASSERT_TRUE(line.isValid());
      EXPECT_TRUE(line.data(Qt::FontRole).value<QFont>().bold());
      EXPECT_FALSE(LineOf("listEvents", Events["Retro"]).data(Qt::FontRole).value<QFont>().bold());
    }
    // The event chosen before stays chosen.
    const QModelIndexList selected = Child<QListView>("listEvents")->selectionModel()->selectedIndexes();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(FromQ(selected[0].data(Qt::UserRole).toString()), Events["Retro"]);
    EXPECT_TRUE(Messages.empty()) << Messages[0];
  }
  EXPECT_FALSE(Window->Offline());
  EXPECT_EQ(Visits, 0);
}

// The date filter and the orders are the copy's to answer: no request reaches the service, no action runs.
TEST_F(AppStoreTest, TheDateFilterAndTheOrdersSendNoRequest) {
  const std::string early = Insert(Server->Calendar().EventInsert(
      kUser, Calendar,
      {{"summary", "Early"}, {"start", {{"dateTime", "2026-01-05T09:00:00Z"}}}, {"end", {{"dateTime", "2026-01-05T10:00:00Z"}}}}));
  NewWindow();
  Click("btnCalendarRefresh");
  Select("listCalendars", Calendar);
  ASSERT_EQ(Lines("listEvents").size(), 4);
  // Ordered by the last change, Retro (changed last but one) comes before Early.
  ASSERT_TRUE(Server->Calendar().EventUpdate(kUser, Calendar, Events["Planning"], {{"location", "Hall"}}, true, {}).Ok());
  Click("btnEventRefresh");
  const QString early1 = Lines("listEvents").filter("Early").value(0);
  const QString planning = "2026-02-02 - 2026-02-03 Planning (Hall)";
  const uint64_t requests = Server->RequestsHandled();

  struct TCase {
    int Order;
    bool ByDate;
    QDate From, To;
    QStringList Expected;
  } cases[] = {
      {1, false, QDate(2026, 1, 1), QDate(2026, 12, 31), {early1, planning, kReview, kRetro}},
      {2, false, QDate(2026, 1, 1), QDate(2026, 12, 31), {kReview, kRetro, early1, planning}},
      {1, true, QDate(2026, 1, 1), QDate(2026, 12, 31), {early1, planning, kReview}},
      {1, true, QDate(2026, 2, 2), QDate(2026, 3, 1), {planning}},
      {2, true, QDate(2026, 1, 5), QDate(2026, 3, 2), {kReview, early1, planning}},
      {1, true, QDate(2027, 1, 4), QDate(2027, 1, 4), {kRetro}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.Order << " from " << FromQ(c.From.toString(Qt::ISODate)));
    Child<QComboBox>("cboEventsOrderBy")->setCurrentIndex(c.Order);
    Child<QDateEdit>("dateFromEvents")->setDate(c.From);
    Child<QDateEdit>("dateToEvents")->setDate(c.To);
    if (Child<QCheckBox>("chkEventByDate")->isChecked() != c.ByDate) Child<QCheckBox>("chkEventByDate")->click();
    EXPECT_FALSE(Window->Runner().Busy());
    EXPECT_EQ(Lines("listEvents"), c.Expected) << FromQ(Lines("listEvents").join("|"));
  }
  EXPECT_EQ(Server->RequestsHandled(), requests);
  EXPECT_FALSE(early.empty());
  EXPECT_TRUE(Messages.empty()) << Messages[0];
}

// A copy that is no database is moved aside, and the user is told where it went; the window starts on a new
// copy, and without a kept sign-in nothing is synced (no browser opens unasked).
TEST_F(AppStoreTest, ADamagedCopyIsMovedAsideAndTheUserToldOfIt) {
  NewWindow();
  const std::string path = TduxGoogleCalendarStore::DefaultDirectory() + "/" +
                           TduxGoogleCalendarStore::FileNameFor(
                               Window->Controller().StoreAccountKey(TduxCredentialsTab::ctOAuth2));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
  Window->Start();
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].rfind("The offline copy was damaged (", 0), 0u) << Messages[0];
  EXPECT_NE(Messages[0].find("has been moved aside to " + path + ".damaged-"), std::string::npos) << Messages[0];
  ASSERT_NE(Window->Store(), nullptr);
  EXPECT_EQ(Window->Store()->Calendars().size(), 0u);
  EXPECT_TRUE(Lines("listCalendars").isEmpty());
  Settle();
  EXPECT_EQ(Visits, 0);
  EXPECT_EQ(Window->Store()->LastSyncedAt(), 0);
  EXPECT_TRUE(StoreState().isEmpty()) << FromQ(StoreState());
}
