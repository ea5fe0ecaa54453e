/*
 * The main window of a calendar client: a credentials panel, a browser tab with calendar and event
 * lists, an API console tab and a calendar page, all driven through a controller and a browser
 * object. Every call to the service runs on a worker thread through RunAction and the action
 * runner; the worker reaches back to the window either by SynchronizeWithMainThread, whose lambdas
 * hand answers back through captured locals, or by queued invokeMethod calls. An offline copy
 * (FStore), keyed by the signed-in account, is opened or swapped by OpenStore only while no action
 * runs, and is synced at start, on each timer tick and on the calendar page's Refresh. Its state
 * is shown in the status bar. FClosePending and FDestroying are checked before anything is shown,
 * so a window that is going asks the user nothing.
 */
#include "FGoogleCalendar.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QListView>
#include <QStyle>
#include <QDateTimeEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "FCalendar.h"
#include "FEvent.h"
#include "duxApp_CalendarViews.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "duxApp_Text.h"


namespace {

// In milliseconds: 600000 ms is ten minutes between ticks of Timer1, each of which runs
// Timer1Timer.
constexpr int kTimerInterval = 600000;
// SetBusy compares the runner's status text with this string to decide whether the Cancel button
// shows, so the sign-in opener must set exactly this text.
const char* const kWaitingForSignIn = "Waiting for sign-in in your browser\u2026";
const char* const kCallingAPI = "Calling the Calendar API\u2026";

// Names the box so it can be found by object name; the caller places it in a layout.
QLineEdit* Edit(QWidget* aParent, const char* aName) {
  auto* e = new QLineEdit(aParent);
  e->setObjectName(aName);
  return e;
}

// Fills the combo box from aItems.Items in order and then selects the entry aItems.First names.
QComboBox* List(QWidget* aParent, const char* aName, const TduxConsoleList& aItems) {
  auto* c = new QComboBox(aParent);
  c->setObjectName(aName);
  for (const std::string& item : aItems.Items) c->addItem(ToQ(item));
  c->setCurrentIndex(aItems.First);
  return c;
}

}  // namespace

// The lines of a browser list with the id each keeps; a refill replaces them all at once. Events of the offline
// copy are worded when a line is first asked for: a view asks only for the lines it shows, so tens of
// thousands of them cost a query and no more. Lines of marked ids (what the last sync changed) show in bold.
class TduxLinesModel : public QAbstractListModel {
public:
  using QAbstractListModel::QAbstractListModel;
  // A flat list: any valid parent has no children. The row count follows the active mode: the
  // stored events when FStored is set, else the plain lines.
  int rowCount(const QModelIndex& aParent = {}) const override {
    return aParent.isValid() ? 0 : static_cast<int>(FStored ? FEvents.size() : FLines.size());
  }
  // Returns text, id or font for one row; the id comes from the same source as the row count, so
  // both modes answer alike.
  QVariant data(const QModelIndex& aIndex, int aRole) const override {
    // An index from before a reset may point past the current rows; such a request gets an empty
    // value.
    if (!aIndex.isValid() || aIndex.row() >= rowCount()) return {};
    const auto row = static_cast<std::size_t>(aIndex.row());
    const std::string& id = FStored ? FEvents[row].Id : FLines[row].Id;
    switch (aRole) {
      case Qt::DisplayRole:
        if (!FStored) return ToQ(FLines[row].Text);
        // A null QString in the cache means the row has not been worded yet. The line is built
        // once, through LineText or else from the bare id, and kept, so scrolling back costs
        // nothing.
        if (FTexts[row].isNull()) FTexts[row] = ToQ(LineText ? LineText(FEvents[row]) : FEvents[row].Id);
        return FTexts[row];
      // The id travels under UserRole: SelectedId and the reselect loops after a refill read it
      // from here.
      case Qt::UserRole: return ToQ(id);
      case Qt::FontRole:
        // Rows whose id is in FMarked get a bold font; other rows get the view's default.
        if (FMarked.count(id)) {
          QFont bold;
          bold.setBold(true);
          return bold;
        }
        return {};
      default: return {};
    }
  }
  // Switches to plain mode. The reset brackets tell views to drop every index and selection at
  // once. FTexts is cleared because only stored mode reads it.
  void SetLines(TduxBrowserLines aLines) {
    beginResetModel();
    FStored = false;
    FEvents.clear();
    FTexts.clear();
    FLines = std::move(aLines);
    endResetModel();
  }
  // Switches to stored mode. FTexts is sized to FEvents with null strings, so data() may index it
  // by row and each line is worded afresh on first display.
  void SetStoredEvents(std::vector<TduxGoogleCalendarStoredEvent> aEvents) {
    beginResetModel();
    FStored = true;
    FLines.clear();
    FEvents = std::move(aEvents);
    FTexts.assign(FEvents.size(), QString());
    endResetModel();
  }
  // Words a line of the offline copy.
  std::function<std::string(const TduxGoogleCalendarStoredEvent&)> LineText;
  // The marks are kept across refills. Only the font role is reported changed, over all rows, so
  // views repaint without a reset. An empty model emits nothing, because index(rowCount() - 1)
  // would have no row.
  void SetMarked(std::set<std::string> aIds) {
    FMarked = std::move(aIds);
    if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1), {Qt::FontRole});
  }

private:
  // Chooses which of FLines or FEvents backs the rows; the other is kept empty.
  bool FStored = false;
  TduxBrowserLines FLines;
  std::vector<TduxGoogleCalendarStoredEvent> FEvents;
  // Mutable because data() is const yet fills this cache as rows are shown.
  mutable std::vector<QString> FTexts;
  // Ids shown in bold; cleared only when OpenStore swaps the copy.
  std::set<std::string> FMarked;
};

namespace {

// "14:02" for a time of today, "2026-12-15 14:02" for an older one.
std::string SyncTimeText(TDateTime aLocal) {
  // The stored time is rebuilt as a local QDateTime so its date can be compared with today's.
  const QDateTime at(ToQDate(aLocal), ToQTime(aLocal));
  // Only a date equal to today gets the short form, so a time on any other day, earlier or later,
  // shows its full date.
  return FromQ(at.date() == QDate::currentDate() ? at.toString("HH:mm") : at.toString("yyyy-MM-dd HH:mm"));
}

}  // namespace

// The browser is built over the controller, and the opener kept here, if set, takes precedence
// over the platform's default when the consent page opens.
TFRMGoogleCalendar::TFRMGoogleCalendar(TduxAppSettings& aSettings, TduxWebBrowserOpener aOpener, QWidget* aParent)
    : QMainWindow(aParent),
      FController(std::make_unique<TFRMGoogleCalendarController>(aSettings)),
      FRunner(std::make_unique<TduxActionRunner>()),
      FBrowser(std::make_unique<TduxAppBrowser>(*FController)),
      FOpener(std::move(aOpener)) {
  setObjectName("FRMGoogleCalendar");
  setWindowTitle("Vantrel - Google Calendar API Client");
  resize(507, 842);
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  // The credentials panel keeps a fixed height; the tab widget below takes all remaining space
  // (stretch 1).
  QWidget* credentials = MakeCredentials();
  credentials->setFixedHeight(155);
  layout->addWidget(credentials);
  pageBody = new QTabWidget(central);
  pageBody->setObjectName("pageBody");
  pageBody->tabBar()->setStyleSheet("QTabBar::tab { min-width: 100px; }");  // not the console's sub-tabs
  // Tab order: browser at 0, console at 1, calendar page at 2; the browser tab is shown first.
  pageBody->addTab(MakeBrowser(), "Calendar Demo");
  QWidget* tabAPI = MakeConsole();
  pageBody->addTab(tabAPI, "Calendar API");
  pageBody->addTab(MakeCalendarPage(), "Calendar");
  pageBody->setCurrentIndex(0);
  layout->addWidget(pageBody, 1);
  setCentralWidget(central);

  FStatusText = new QLabel(this);
  FStatusText->setObjectName("lblStatus");
  // The busy bar stays hidden until SetBusy reports an action running.
  FBusyIndicator = new QProgressBar(this);
  FBusyIndicator->setObjectName("barBusy");
  FBusyIndicator->setRange(0, 0);  // an indicator of activity, not of progress
  FBusyIndicator->setMaximumWidth(120);
  FBusyIndicator->setVisible(false);
  // A link-like button right after the text: the sign-in waits as long as the user needs, so ending it is
  // the user's to do.
  btnCancelSignIn = new QPushButton("Cancel", this);
  // SetBusy shows this button only while an action runs and the status is the sign-in wait.
  btnCancelSignIn->setObjectName("btnCancelSignIn");
  btnCancelSignIn->setFlat(true);
  btnCancelSignIn->setCursor(Qt::PointingHandCursor);
  btnCancelSignIn->setStyleSheet("QPushButton { color: palette(link); text-decoration: underline; border: none; "
                                 "padding: 0 4px; }");
  btnCancelSignIn->setVisible(false);
  // Cancelling goes to the controller, which ends the wait for the browser's consent; RunAction
  // then swallows the resulting cancellation.
  connect(btnCancelSignIn, &QPushButton::clicked, this, [this] { FController->CancelSignIn(); });
  // Empty and hidden until ShowStoreState has something to say about the offline copy.
  FStoreState = new QLabel(this);
  FStoreState->setObjectName("lblStoreState");
  FStoreState->setVisible(false);
  statusBar()->addWidget(FStatusText);
  statusBar()->addWidget(btnCancelSignIn);
  // A stretching empty widget keeps the status text and Cancel at the left, apart from the
  // permanent widgets at the right.
  statusBar()->addWidget(new QWidget(this), 1);
  statusBar()->addPermanentWidget(FStoreState);
  statusBar()->addPermanentWidget(FBusyIndicator);

  // The timer starts with the window, so its first tick comes one interval after construction;
  // closeEvent stops it.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kTimerInterval);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();

  // Both are replaceable members; every caller checks them for emptiness first, so clearing one
  // silences it.
  ShowMessage = [this](const std::string& aText) { QMessageBox::information(this, windowTitle(), ToQ(aText)); };
  InputBox = [this](const std::string& aTitle, const std::string& aPrompt) {
    return AskInInputBox(this, aTitle, aPrompt);
  };

  // The runner reports start and end of each action here; SetBusy enables or disables the controls
  // accordingly.
  FRunner->OnState = [this](bool aBusy, const std::string& aStatus) { SetBusy(aBusy, aStatus); };
  FRunner->OnError = [this](const std::string& aMessage) {
    // Once a close is pending the window is hidden, so errors of the action being ended are not
    // shown.
    if (!FClosePending && ShowMessage) ShowMessage(aMessage);
  };

  // The consent page opens from the action's thread; the window says what it waits for.
  FController->GoogleCalendar().SetWebBrowserOpener([this](const std::string& aURL) {
    // Called on the action's thread. After RefuseSignIn, no browser page opens while the window
    // closes or is destroyed.
    if (FSignInRefused) return false;
    // This status makes SetBusy show the Cancel button, since the sign-in waits until the user
    // acts.
    FRunner->SetStatus(kWaitingForSignIn);
    // The opener given to the constructor is preferred; without one, the platform's default opener
    // is used.
    TduxWebBrowserOpener opener = FOpener ? FOpener : GetWebBrowserOpener();
    return opener(aURL);
  });

  // Must run before the console is built, because the console copies the browser's AskGuestMail,
  // which is set there.
  ConnectBrowser();

  // The console runs on the worker, so its questions go through AskOnWindowThread and its replies
  // through Log, which queues them to the log box.
  FConsole = std::make_unique<TduxCalendarAPIConsole>(
      FController->GoogleCalendar(), nullptr,
      [this](const std::string& aTitle, const std::string& aPrompt) { return AskOnWindowThread(aTitle, aPrompt); },
      [this](const std::string& aReply) { Log(aReply); });
  // Copied by value: ConnectBrowser has already assigned the browser's guest-mail question, so
  // both ask through the same window box.
  FConsole->AskGuestMail = FBrowser->AskGuestMail;
}

TFRMGoogleCalendar::~TFRMGoogleCalendar() {
  // The worker goes first: its action may still use the component and the console, and may be asking this
  // thread for an answer, so the loop runs until it has ended (its end is posted here and wakes the loop).
  FDestroying = true;
  // The runner is closed, the client stopped and sign-in refused first, so that an action waiting
  // on the network or on the consent page can return and let the loop below end.
  FRunner->Close();
  FController->GoogleCalendar().Stop();
  RefuseSignIn();
  while (FRunner->Busy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The runner goes only once idle, so no worker still uses the objects released after it.
  FRunner.reset();
  // The calendar page holds a pointer to the copy; it is cleared before the copy is destroyed.
  if (FCalendarPage) FCalendarPage->SetStore(nullptr);
  // The browser holds a raw pointer to the copy and refers to the controller, so it goes before
  // both.
  FBrowser.reset();
  FStore.reset();
  FConsole.reset();
  // The controller goes last: the browser and the console work through its calendar client.
  FController.reset();
}

// CredentialsTab maps index 1 to the service account and any other index to OAuth2, so the order
// of these tabs matters.
QWidget* TFRMGoogleCalendar::MakeCredentials() {
  PageControl2 = new QTabWidget(this);
  PageControl2->setObjectName("PageControl2");

  auto* tabOAuth2 = new QWidget(PageControl2);
  tabOAuth2->setObjectName("tabOAuth2");
  auto* group = new QGroupBox("Google API", tabOAuth2);
  auto* oauthForm = new QFormLayout(group);
  txtClientId = Edit(group, "txtClientId");
  txtClientSecret = Edit(group, "txtClientSecret");
  // The secret is typed but not shown.
  txtClientSecret->setEchoMode(QLineEdit::Password);
  oauthForm->addRow("Client Id", txtClientId);
  oauthForm->addRow("Client Secret", txtClientSecret);
  (new QVBoxLayout(tabOAuth2))->addWidget(group);
  PageControl2->addTab(tabOAuth2, "OAuth2");

  auto* tabServiceAccount = new QWidget(PageControl2);
  tabServiceAccount->setObjectName("tabServiceAccount");
  auto* saForm = new QFormLayout();
  txtJWTClientEmail = Edit(tabServiceAccount, "txtJWTClientEmail");
  txtJWTSubject = Edit(tabServiceAccount, "txtJWTSubject");
  txtJWTPrivateKeyId = Edit(tabServiceAccount, "txtJWTPrivateKeyId");
  // The key is a secret: the box keeps its lines but shows none of its characters.
  memoJWTPrivateKey = Edit(tabServiceAccount, "memoJWTPrivateKey");
  memoJWTPrivateKey->setEchoMode(QLineEdit::Password);
  saForm->addRow("ServiceAccount:", txtJWTClientEmail);
  saForm->addRow("Subject:", txtJWTSubject);
  saForm->addRow("Private Key Id:", txtJWTPrivateKeyId);
  saForm->addRow("Private Key:", memoJWTPrivateKey);
  btnLoadJSONSettings = new QPushButton("Load JSON\nSettings", tabServiceAccount);
  btnLoadJSONSettings->setObjectName("btnLoadJSONSettings");
  auto* saLayout = new QHBoxLayout(tabServiceAccount);
  saLayout->addLayout(saForm, 1);
  saLayout->addWidget(btnLoadJSONSettings);
  PageControl2->addTab(tabServiceAccount, "Service Account");
  PageControl2->setCurrentIndex(0);
  // The load button is disabled while an action runs; LoadJSONSettings checks the runner's state
  // as well.
  FActionControls.push_back(btnLoadJSONSettings);

  // Each box forwards every text change to its controller handler through a member pointer.
  // setText also emits textChanged, so SetBoxes and LoadJSONSettings update the controller too.
  auto forward = [this](QLineEdit* aBox, void (TFRMGoogleCalendarController::*aHandler)(const std::string&)) {
    connect(aBox, &QLineEdit::textChanged, this,
            [this, aHandler](const QString& aText) { (FController.get()->*aHandler)(FromQ(aText)); });
  };
  forward(txtClientId, &TFRMGoogleCalendarController::txtClientIdChange);
  forward(txtClientSecret, &TFRMGoogleCalendarController::txtClientSecretChange);
  forward(txtJWTClientEmail, &TFRMGoogleCalendarController::txtJWTClientEmailChange);
  forward(txtJWTPrivateKeyId, &TFRMGoogleCalendarController::txtJWTPrivateKeyIdChange);
  forward(txtJWTSubject, &TFRMGoogleCalendarController::txtJWTSubjectChange);
  forward(memoJWTPrivateKey, &TFRMGoogleCalendarController::memoJWTPrivateKeyChange);

  connect(btnLoadJSONSettings, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, {}, {}, "JSON Files (*.json)");
    // A cancelled file dialog returns an empty name, and nothing is loaded.
    if (!file.isEmpty()) LoadJSONSettings(FromQ(file));
  });
  return PageControl2;
}

QWidget* TFRMGoogleCalendar::MakeBrowser() {
  auto* tabDemo = new QWidget(this);
  tabDemo->setObjectName("tabDemo");
  // The glyphs of the image list: 0 refresh, 1 delete, 2 new, 3 edit, 4 changes.
  const QIcon glyphs[] = {style()->standardIcon(QStyle::SP_BrowserReload), style()->standardIcon(QStyle::SP_TrashIcon),
                          style()->standardIcon(QStyle::SP_FileIcon),
                          style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                          style()->standardIcon(QStyle::SP_ArrowRight)};
  // Every button made here goes into FActionControls, so SetBusy disables it while an action runs.
  // The glyph array is captured by reference, which holds because the lambda is used only inside
  // this function.
  auto button = [&](QWidget* aParent, const char* aName, const char* aCaption, int aGlyph) {
    auto* b = new QPushButton(glyphs[aGlyph], aCaption, aParent);
    b->setObjectName(aName);
    FActionControls.push_back(b);
    return b;
  };
  // Lays the buttons out left to right, with a stretch after them so they keep their size.
  auto buttonRow = [](std::initializer_list<QPushButton*> aButtons) {
    auto* row = new QHBoxLayout();
    for (QPushButton* b : aButtons) row->addWidget(b);
    row->addStretch();
    return row;
  };
  // The next-token box is read-only and filled by the refill callbacks; the other holds a token
  // the user types. RunBrowser reads both into TBrowserState.
  auto syncBoxes = [&](QWidget* aParent, QFormLayout* aForm, const char* aNext, const char* aTyped) {
    QLineEdit* next = Edit(aParent, aNext);
    next->setReadOnly(true);
    QLineEdit* typed = Edit(aParent, aTyped);
    aForm->addRow("Next Sync Token:", next);
    aForm->addRow("Sync Token:", typed);
    return std::make_pair(next, typed);
  };

  auto* calendars = new QGroupBox("Calendars", tabDemo);
  auto* calendarsLayout = new QVBoxLayout(calendars);
  calendarsLayout->addLayout(buttonRow({button(calendars, "btnCalendarNew", "New", 2),
                                                   button(calendars, "btnCalendarEdit", "Edit", 3),
                                                   button(calendars, "btnCalendarDelete", "Delete", 1),
                                                   button(calendars, "btnCalendarRefresh", "Refresh", 0)}));
  calendarsLayout->addWidget(new QLabel("Select Calendar", calendars));
  listCalendars = new QListView(calendars);
  listCalendars->setObjectName("listCalendars");
  listCalendars->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Parented to the view, so it is deleted along with it.
  FCalendarLines = new TduxLinesModel(listCalendars);
  listCalendars->setModel(FCalendarLines);
  calendarsLayout->addWidget(listCalendars, 1);
  auto* calendarsForm = new QFormLayout();
  // std::tie unpacks the pair into the two member pointers.
  std::tie(txtCalendarNextSyncToken, txtCalendarSyncToken) =
      syncBoxes(calendars, calendarsForm, "txtCalendarNextSyncToken", "txtCalendarSyncToken");
  calendarsLayout->addLayout(calendarsForm);
  calendarsLayout->addLayout(buttonRow({button(calendars, "btnCalendarsChanges", "Changes", 4)}));

  auto* events = new QGroupBox("Events", tabDemo);
  auto* eventsLayout = new QVBoxLayout(events);
  eventsLayout->addLayout(buttonRow({button(events, "btnEventNew", "New", 2),
                                             button(events, "btnEventEdit", "Edit", 3),
                                             button(events, "btnEventDelete", "Delete", 1),
                                             button(events, "btnEventRefresh", "Refresh", 0)}));
  // A view over a model: tens of thousands of lines need no widget each.
  listEvents = new QListView(events);
  listEvents->setObjectName("listEvents");
  listEvents->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Uniform sizes let the view skip measuring each row, which keeps tens of thousands of lines
  // cheap.
  listEvents->setUniformItemSizes(true);
  FEventLines = new TduxLinesModel(listEvents);
  FEventLines->LineText = [this](const TduxGoogleCalendarStoredEvent& aEvent) {
    // During destruction the browser may already be gone; the line then shows the bare id.
    return FBrowser ? FBrowser->StoredLineText(aEvent) : aEvent.Id;
  };
  listEvents->setModel(FEventLines);
  eventsLayout->addWidget(listEvents, 1);
  auto* filter = new QHBoxLayout();
  filter->addWidget(new QLabel("Order By:", events));
  cboEventsOrderBy = new QComboBox(events);
  cboEventsOrderBy->setObjectName("cboEventsOrderBy");
  cboEventsOrderBy->addItems({"None", "StartTime", "Updated"});
  // Index 1, StartTime, is the default; EventQuery passes the index itself as the order.
  cboEventsOrderBy->setCurrentIndex(1);
  filter->addWidget(cboEventsOrderBy);
  chkEventByDate = new QCheckBox("Filter by Date:", events);
  chkEventByDate->setObjectName("chkEventByDate");
  filter->addWidget(chkEventByDate);
  dateFromEvents = new QDateEdit(events);
  dateFromEvents->setObjectName("dateFromEvents");
  dateFromEvents->setCalendarPopup(true);
  dateToEvents = new QDateEdit(events);
  dateToEvents->setObjectName("dateToEvents");
  dateToEvents->setCalendarPopup(true);
  filter->addWidget(dateFromEvents);
  filter->addWidget(dateToEvents);
  filter->addStretch();
  eventsLayout->addLayout(filter);
  auto* eventsForm = new QFormLayout();
  std::tie(txtEventNextSyncToken, txtEventSyncToken) =
      syncBoxes(events, eventsForm, "txtEventNextSyncToken", "txtEventSyncToken");
  eventsLayout->addLayout(eventsForm);
  eventsLayout->addLayout(buttonRow({button(events, "btnEventsChanged", "Changes", 4)}));

  // What starts an action is off while one runs, so no click or change is lost to a busy runner.
  for (QWidget* w : std::initializer_list<QWidget*>{listCalendars, listEvents, cboEventsOrderBy, chkEventByDate,
                                                    dateFromEvents, dateToEvents})
    FActionControls.push_back(w);

  auto* layout = new QVBoxLayout(tabDemo);
  layout->addWidget(calendars, 2);
  layout->addWidget(events, 3);
  return tabDemo;
}

void TFRMGoogleCalendar::ConnectBrowser() {
  // Asks the window's thread; nothing is asked of a window that is going.
  auto onWindow = [this](const std::function<void()>& aCall) {
    SynchronizeWithMainThread([&] {
      if (!FClosePending && !FDestroying) aCall();
    });
  };
  // Controller errors reach the user only while the window is open.
  FController->ShowError = [this, onWindow](const std::string& aText) {
    onWindow([&] {
      if (ShowMessage) ShowMessage(aText);
    });
  };
  TduxAppBrowser& b = *FBrowser;
  // The browser's messages take the same guarded path as the controller's errors.
  b.ShowMessage = FController->ShowError;
  b.ShowCalendars = [this](const TduxBrowserLines& aLines, const std::string& aNext) {
    SynchronizeWithMainThread([&] {
      // The calendar the user chose stays chosen through a refill that still lists it.
      const std::string selected = SelectedId(listCalendars);
      // Resetting the model also clears the view's selection, which is why the chosen id is read
      // before the refill.
      FCalendarLines->SetLines(aLines);
      txtCalendarNextSyncToken->setText(ToQ(aNext));
      // A linear search by the id under UserRole; the first match is selected. An empty selected
      // id skips the loop.
      for (int row = 0; !selected.empty() && row < FCalendarLines->rowCount(); ++row) {
        const QModelIndex index = FCalendarLines->index(row);
        if (FromQ(index.data(Qt::UserRole).toString()) != selected) continue;
        listCalendars->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        break;
      }
    });
  };
  // The events arrive by value, so they are moved into the model without a copy.
  b.ShowStoredEvents = [this](std::vector<TduxGoogleCalendarStoredEvent> aEvents, const std::string& aNext) {
    SynchronizeWithMainThread([&] {
      // The event the user chose stays chosen through a refill that still lists it.
      const std::string selected = SelectedId(listEvents);
      FEventLines->SetStoredEvents(std::move(aEvents));
      txtEventNextSyncToken->setText(ToQ(aNext));
      for (int row = 0; !selected.empty() && row < FEventLines->rowCount(); ++row) {
        const QModelIndex index = FEventLines->index(row);
        if (FromQ(index.data(Qt::UserRole).toString()) != selected) continue;
        listEvents->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        break;
      }
    });
  };
  b.StoreSynced = [this](const TduxGoogleCalendarSyncResult& aResult) {
    // Queued rather than waited for: the result is captured by value, so the worker goes on and
    // the window handles the result when its loop runs.
    QMetaObject::invokeMethod(this, [this, aResult] { SyncDone(aResult); }, Qt::QueuedConnection);
  };
  // Plain lines from the service. Without a token (nullopt), the next-token box keeps its text.
  b.ShowEvents = [this](const TduxBrowserLines& aLines, const std::optional<std::string>& aNext) {
    SynchronizeWithMainThread([&] {
      FEventLines->SetLines(aLines);
      if (aNext) txtEventNextSyncToken->setText(ToQ(*aNext));
    });
  };
  // Returns false when no Confirm is set or the window is closing, so the operation treats that as
  // a refusal.
  b.Confirm = [this, onWindow](const std::string& aText) {
    bool ok = false;
    onWindow([&] { ok = Confirm && Confirm(aText); });
    return ok;
  };
  // Stays nullopt when the box is cancelled, no InputBox is set or the window is closing.
  b.InputBox = [this, onWindow](const std::string& aTitle, const std::string& aPrompt) {
    std::optional<std::string> answer;
    onWindow([&] {
      if (InputBox) answer = InputBox(aTitle, aPrompt);
    });
    return answer;
  };
  // Edits aItem in place on the window's thread; false unless the dialog was accepted.
  b.EditCalendarDialog = [this, onWindow](TduxGoogleCalendarItem& aItem) {
    bool ok = false;
    onWindow([&] { ok = CalendarDialog && CalendarDialog(aItem); });
    return ok;
  };
  // Same as the calendar dialog, for an event item.
  b.EditEventDialog = [this, onWindow](TduxGoogleCalendarEventItem& aItem) {
    bool ok = false;
    onWindow([&] { ok = EventDialog && EventDialog(aItem); });
    return ok;
  };
  // The runner keeps the status text and shows it through SetBusy.
  b.SetStatus = [this](const std::string& aText) { FRunner->SetStatus(aText); };
  b.AskGuestMail = [this, onWindow](const std::string& aQuestion) {
    // Cancel is the answer when no box is set or the window is closing.
    TduxGuestMailAnswer answer = TduxGuestMailAnswer::gmaCancel;
    onWindow([&] {
      if (GuestMailBox) answer = GuestMailBox(aQuestion);
    });
    return answer;
  };

  // Only the Ok button confirms; Cancel, Escape or closing the box counts as a refusal.
  Confirm = [this](const std::string& aText) {
    return QMessageBox::question(this, windowTitle(), ToQ(aText), QMessageBox::Ok | QMessageBox::Cancel) ==
           QMessageBox::Ok;
  };
  // Modal: Calendar must be set before Fill reads from it; the item changes only when the dialog
  // accepts.
  CalendarDialog = [this](TduxGoogleCalendarItem& aItem) {
    TFRMCalendar dialog(this);
    dialog.Calendar = &aItem;
    dialog.Fill();
    return dialog.exec() == QDialog::Accepted;
  };
  GuestMailBox = [this](const std::string& aQuestion) {
    return AskGuestMailInBox(this, FromQ(windowTitle()), aQuestion);
  };
  // The event dialog follows the same order: Event is set, then Fill, then exec.
  EventDialog = [this](TduxGoogleCalendarEventItem& aItem) {
    TFRMEvent dialog(this);
    dialog.Event = &aItem;
    dialog.Fill();
    return dialog.exec() == QDialog::Accepted;
  };

  // Buttons are found by the object names given in MakeBrowser, so names here and there must
  // match. Operations flagged as writes are refused while offline, with a message. Each click
  // authenticates before its work.
  auto onClick = [this](const char* aName, const char* aStatus, TBrowserWork aOperation, bool aWrites = false) {
    connect(findChild<QPushButton*>(aName), &QPushButton::clicked, this,
            [this, aStatus, aWrites, op = std::move(aOperation)] {
              if (aWrites && RefusedOffline()) return;
              RunBrowser(aStatus, true, op);
            });
  };
  const char* const calendarsStatus = "Loading calendars\u2026";
  const char* const eventsStatus = "Loading events\u2026";
  onClick("btnCalendarRefresh", calendarsStatus, [this](const TBrowserState&) { FBrowser->DoLoadCalendars(); });
  onClick("btnCalendarNew", kCallingAPI, [this](const TBrowserState&) { FBrowser->DoNewCalendar(); }, true);
  // The edit operations are shared by the Edit buttons and by double-clicks on the lists.
  const TBrowserWork editCalendar = [this](const TBrowserState& s) { FBrowser->DoEditCalendar(s.Calendar); };
  const TBrowserWork editEvent = [this](const TBrowserState& s) {
    FBrowser->DoEditEvent(s.Calendar, s.Event, s.Query);
  };
  onClick("btnCalendarEdit", kCallingAPI, editCalendar, true);
  onClick("btnCalendarDelete", kCallingAPI, [this](const TBrowserState& s) { FBrowser->DoDeleteCalendar(s.Calendar); },
          true);
  onClick("btnCalendarsChanges", calendarsStatus, [this](const TBrowserState& s) {
    FBrowser->DoLoadCalendarsChanged(s.CalendarSyncToken, s.CalendarNextSyncToken);
  });
  onClick("btnEventRefresh", eventsStatus,
          [this](const TBrowserState& s) { FBrowser->DoLoadEvents(s.Calendar, s.Query); });
  onClick("btnEventNew", kCallingAPI, [this](const TBrowserState& s) { FBrowser->DoNewEvent(s.Calendar, s.Query); },
          true);
  onClick("btnEventEdit", kCallingAPI, editEvent, true);
  onClick("btnEventDelete", kCallingAPI,
          [this](const TBrowserState& s) { FBrowser->DoDeleteEvent(s.Calendar, s.Event, s.Query); }, true);
  onClick("btnEventsChanged", eventsStatus, [this](const TBrowserState& s) {
    FBrowser->DoLoadEventsChanged(s.Calendar, s.EventSyncToken, s.EventNextSyncToken, s.Query);
  });

  // A single click on a calendar shows its events, from the copy when there is one.
  connect(listCalendars, &QListView::clicked, this, [this] { LoadEventsOfSelection(); });
  connect(listCalendars, &QListView::doubleClicked, this, [=, this] {
    // A double-click runs the same edit as the button, but without calling DoAuthenticate first.
    if (!RefusedOffline()) RunBrowser(kCallingAPI, false, editCalendar);
  });
  connect(listEvents, &QListView::doubleClicked, this, [=, this] {
    if (!RefusedOffline()) RunBrowser(kCallingAPI, false, editEvent);
  });
  // Any change to the order or date filter reloads the events of the chosen calendar.
  connect(cboEventsOrderBy, &QComboBox::currentIndexChanged, this, [this] { LoadEventsOfSelection(); });
  connect(chkEventByDate, &QCheckBox::clicked, this, [this] { LoadEventsOfSelection(); });
  connect(dateFromEvents, &QDateEdit::dateChanged, this, [this] { LoadEventsOfSelection(); });
  connect(dateToEvents, &QDateEdit::dateChanged, this, [this] { LoadEventsOfSelection(); });
}

bool TFRMGoogleCalendar::RunBrowser(const std::string& aStatus, bool aAuthenticate, TBrowserWork aWork) {
  // Opened first, so a change of account swaps the copy before the action takes it over.
  OpenStore();
  // What the operation reads of the controls is read here, on the window's thread, before the action starts.
  const TduxCredentialsTab tab = CredentialsTab();
  TBrowserState state;
  state.Calendar = SelectedId(listCalendars);
  state.Event = SelectedId(listEvents);
  state.CalendarSyncToken = FromQ(txtCalendarSyncToken->text());
  state.CalendarNextSyncToken = FromQ(txtCalendarNextSyncToken->text());
  state.EventSyncToken = FromQ(txtEventSyncToken->text());
  state.EventNextSyncToken = FromQ(txtEventNextSyncToken->text());
  state.Query = EventQuery();
  // The state is copied into the worker's lambda, so later changes to the controls do not affect
  // the running operation. Returns false when RunAction starts nothing.
  return RunAction(aStatus, [this, aAuthenticate, tab, state, work = std::move(aWork)] {
    if (aAuthenticate) FController->DoAuthenticate(tab);
    work(state);
  });
}

void TFRMGoogleCalendar::LoadEventsOfSelection() {
  const std::string calendar = SelectedId(listCalendars);
  // Nothing selected: the list only empties, which needs no action (start-up sets the dates before any load).
  if (calendar.empty()) {
    // Emptied with plain lines, which also leaves stored mode.
    FEventLines->SetLines({});
    return;
  }
  // The copy answers at once; a calendar it holds no events of yet is loaded into it.
  OpenStore();
  // With a copy, its events are shown at once. The service is asked only when the copy holds the
  // calendar with an empty sync token, meaning it has never been synced there, and the window is
  // online. A calendar with token "abc" returns here; one missing from the copy returns too.
  if (TduxGoogleCalendarStore* store = FBrowser->Store()) {
    FBrowser->DoShowStoredEvents(calendar, EventQuery());
    const std::optional<TduxGoogleCalendarStoredCalendar> stored = store->Calendar(calendar);
    if (!stored || !stored->SyncToken.empty() || Offline()) return;
  }
  // Reached without a copy, or for a calendar the copy has not synced yet; no authentication is
  // asked for.
  RunBrowser("Loading events\u2026", false,
             [this](const TBrowserState& s) { FBrowser->DoLoadEvents(s.Calendar, s.Query); });
}

// Lists use single selection, so the first selected index is the chosen line; no selection gives
// an empty id.
std::string TFRMGoogleCalendar::SelectedId(const QListView* aList) {
  const QModelIndexList selected = aList->selectionModel()->selectedIndexes();
  return selected.isEmpty() ? std::string() : FromQ(selected.first().data(Qt::UserRole).toString());
}

// Order is the combo index: 0 None, 1 StartTime, 2 Updated. The dates are passed even when ByDate
// is off.
TduxEventQuery TFRMGoogleCalendar::EventQuery() const {
  TduxEventQuery q;
  q.Order = cboEventsOrderBy->currentIndex();
  q.ByDate = chkEventByDate->isChecked();
  q.From = FromQDate(dateFromEvents->date());
  q.To = FromQDate(dateToEvents->date());
  return q;
}

QWidget* TFRMGoogleCalendar::MakeConsole() {
  auto* tabAPI = new QWidget(this);
  tabAPI->setObjectName("tabAPI");
  PageControl1 = new QTabWidget(tabAPI);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setFixedHeight(173);
  // Shows the latest console reply; Log replaces its text each time.
  memoLog = new QPlainTextEdit(tabAPI);
  memoLog->setObjectName("memoLog");
  memoLog->setReadOnly(true);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* layout = new QVBoxLayout(tabAPI);
  layout->addWidget(PageControl1);
  layout->addWidget(memoLog, 1);

  // One sub-tab: its boxes in a form, then the Execute button.
  auto page = [this](const char* aName, const char* aCaption, const char* aButton) {
    auto* tab = new QWidget(PageControl1);
    tab->setObjectName(aName);
    auto* form = new QFormLayout(tab);
    auto* execute = new QPushButton("Execute", tab);
    execute->setObjectName(aButton);
    FActionControls.push_back(execute);
    PageControl1->addTab(tab, aCaption);
    return std::make_tuple(tab, form, execute);
  };
  // Runs a console call on the worker; unlike the ACL tab, it does not call DoAuthenticate first.
  auto console = [this](std::function<void(TduxCalendarAPIConsole&)> aCall) {
    RunAction(kCallingAPI, [this, aCall] { aCall(*FConsole); });
  };

  {
    auto [tab, form, execute] = page("tabACL", "ACL", "btnExecuteACL");
    QLineEdit* calendar = Edit(tab, "txtACLCalendarId");
    QLineEdit* rule = Edit(tab, "txtACLRuleId");
    QComboBox* list = List(tab, "cboACL", ConsoleACLItems());
    form->addRow("Calendar Id", calendar);
    form->addRow("Rule Id", rule);
    form->addRow(list, execute);
    // The entry, the ids and the credentials tab are read on the window's thread; the worker
    // authenticates, then runs the ACL call.
    connect(execute, &QPushButton::clicked, this, [=, this] {
      const int entry = list->currentIndex();
      const std::string c = FromQ(calendar->text()), r = FromQ(rule->text());
      const TduxCredentialsTab tabShowing = CredentialsTab();
      RunAction(kCallingAPI, [=, this] {
        FController->DoAuthenticate(tabShowing);
        FConsole->ExecuteACL(entry, c, r);
      });
    });
  }
  {
    auto [tab, form, execute] = page("tabCalendarList", "CalendarList", "btnExecuteCalendarList");
    QLineEdit* calendar = Edit(tab, "txtCalendarListCalendarId");
    QComboBox* list = List(tab, "cboCalendarList", ConsoleCalendarListItems());
    form->addRow("Calendar Id", calendar);
    form->addRow(list, execute);
    // Values are read before the action starts, so later typing does not reach the running call.
    connect(execute, &QPushButton::clicked, this, [=] {
      const int entry = list->currentIndex();
      const std::string c = FromQ(calendar->text());
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteCalendarList(entry, c); });
    });
  }
  {
    auto [tab, form, execute] = page("tabCalendar", "Calendar", "btnExecuteCalendar");
    QLineEdit* calendar = Edit(tab, "txtCalendarId");
    QComboBox* list = List(tab, "cboCalendar", ConsoleCalendarItems());
    form->addRow("Calendar Id", calendar);
    form->addRow(list, execute);
    connect(execute, &QPushButton::clicked, this, [=] {
      const int entry = list->currentIndex();
      const std::string c = FromQ(calendar->text());
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteCalendar(entry, c); });
    });
  }
  {
    auto [tab, form, execute] = page("tabChannel", "Channel", "btnExecuteChannel");
    QLineEdit* id = Edit(tab, "txtChannelId");
    QLineEdit* resource = Edit(tab, "txtChannelResourceId");
    form->addRow("Id", id);
    form->addRow("Resource Id", resource);
    form->addRow(execute);
    connect(execute, &QPushButton::clicked, this, [=] {
      const std::string i = FromQ(id->text()), r = FromQ(resource->text());
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteChannel(i, r); });
    });
  }
  {
    auto [tab, form, execute] = page("tabColor", "Color", "btnExecuteColor");
    form->addRow(execute);
    connect(execute, &QPushButton::clicked, this,
            [=] { console([](TduxCalendarAPIConsole& a) { a.ExecuteColor(); }); });
  }
  {
    auto [tab, form, execute] = page("tabEvent", "Event", "btnExecuteEvent");
    QLineEdit* calendar = Edit(tab, "txtEventCalendarId");
    QLineEdit* event = Edit(tab, "txtEventId");
    QComboBox* list = List(tab, "cboEvent", ConsoleEventItems());
    form->addRow("Calendar Id", calendar);
    form->addRow("Event Id", event);
    form->addRow(list, execute);
    connect(execute, &QPushButton::clicked, this, [=] {
      const int entry = list->currentIndex();
      const std::string c = FromQ(calendar->text()), e = FromQ(event->text());
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteEvent(entry, c, e); });
    });
  }
  {
    auto [tab, form, execute] = page("tabFreebusy", "Freebusy", "btnExecuteFreebusy");
    // Both boxes start at the same moment, and the user picks the range.
    const QDateTime first(QDate(2020, 10, 16), QTime(15, 30));
    auto* from = new QDateTimeEdit(first, tab);
    from->setObjectName("dateFromFreeBusy");
    auto* to = new QDateTimeEdit(first, tab);
    to->setObjectName("dateToFreeBusy");
    form->addRow(from, to);
    form->addRow(execute);
    connect(execute, &QPushButton::clicked, this, [=] {
      // The date and time parts are added together into one TDateTime for each end of the range.
      const TDateTime f = FromQDate(from->date()) + FromQTime(from->time());
      const TDateTime t = FromQDate(to->date()) + FromQTime(to->time());
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteFreebusy(f, t); });
    });
  }
  {
    auto [tab, form, execute] = page("tabSettings", "Settings", "tabExecuteSettings");
    QComboBox* list = List(tab, "cboSettings", ConsoleSettingsItems());
    form->addRow(list, execute);
    connect(execute, &QPushButton::clicked, this, [=] {
      const int entry = list->currentIndex();
      console([=](TduxCalendarAPIConsole& a) { a.ExecuteSettings(entry); });
    });
  }
  PageControl1->setCurrentIndex(0);
  return tabAPI;
}

void TFRMGoogleCalendar::FormCreate() {
  // The controller supplies the stored credentials; setting the boxes also forwards each value
  // back through textChanged.
  SetBoxes(FController->FormCreate());
  // Each setDate emits dateChanged, which calls LoadEventsOfSelection; with no calendar chosen
  // yet, that only empties the list.
  dateFromEvents->setDate(ToQDate(FController->DateFrom()));
  dateToEvents->setDate(ToQDate(FController->DateTo()));
}

// Reads the six boxes as they stand, for the controller to load into or to close with.
TduxAppCredentials TFRMGoogleCalendar::Boxes() const {
  TduxAppCredentials c;
  c.ClientId = FromQ(txtClientId->text());
  c.ClientSecret = FromQ(txtClientSecret->text());
  c.JWTClientEmail = FromQ(txtJWTClientEmail->text());
  c.JWTPrivateKeyId = FromQ(txtJWTPrivateKeyId->text());
  c.JWTSubject = FromQ(txtJWTSubject->text());
  c.PrivateKey = FromQ(memoJWTPrivateKey->text());
  return c;
}

void TFRMGoogleCalendar::SetBoxes(const TduxAppCredentials& aCredentials) {
  txtClientId->setText(ToQ(aCredentials.ClientId));
  txtClientSecret->setText(ToQ(aCredentials.ClientSecret));
  txtJWTClientEmail->setText(ToQ(aCredentials.JWTClientEmail));
  txtJWTPrivateKeyId->setText(ToQ(aCredentials.JWTPrivateKeyId));
  txtJWTSubject->setText(ToQ(aCredentials.JWTSubject));
  memoJWTPrivateKey->setText(ToQ(aCredentials.PrivateKey));
}

// Only index 1 is the service account; any other index, OAuth2 included, counts as OAuth2.
TduxCredentialsTab TFRMGoogleCalendar::CredentialsTab() const {
  return PageControl2->currentIndex() == 1 ? TduxCredentialsTab::ctServiceAccount : TduxCredentialsTab::ctOAuth2;
}

bool TFRMGoogleCalendar::RunAction(const std::string& aStatus, std::function<void()> aWork) {
  // Nothing new starts once a close is pending; the caller gets false.
  if (FClosePending) return false;
  // The copy is swapped, if the account changed, before the runner goes busy, because OpenStore
  // does nothing while an action runs.
  OpenStore();
  return FRunner->Run(aStatus, [this, work = std::move(aWork)] {
    // Credentials are applied on the worker before each piece of work, so the work uses the latest
    // boxes. Sign-in cancellation ends quietly; other exceptions leave the lambda for the runner.
    FController->ApplyCredentials();
    try {
      work();
    } catch (const EduxGoogleCloudSignInCancelled&) {
      // The user ended the sign-in; the action ends without a word.
    }
  });
}

bool TFRMGoogleCalendar::Timer1Timer() {
  // A tick that meets a running action is skipped; the next one comes in ten minutes.
  const TduxCredentialsTab tab = CredentialsTab();
  // An empty status: the tick runs without a status line. The result is false when RunAction
  // started nothing, for example during a pending close.
  return RunAction({}, [this, tab] {
    const std::optional<std::string> message = FController->Timer1Timer();
    // The copy is synced with the sign-in the tick has just renewed, never with a new one. A stored sign-in
    // the tick could not renew (a refused one is forgotten) means the provider did not answer.
    if (FStore) {
      // OAuth2 counts as signed in only when this tick refreshed the token; a service account
      // signs in without a prompt.
      const bool signedIn = tab == TduxCredentialsTab::ctOAuth2 ? FController->TimerRefreshed()
                                                                : FController->SignInQuietly(tab);
      if (signedIn) {
        SyncStoreWork();
      } else if (tab == TduxCredentialsTab::ctOAuth2 && !FController->Settings().ReadRefreshToken().empty()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
              FUnreachable = true;
              ShowStoreState();
            },
            Qt::QueuedConnection);
      }
    }
    if (!message) return;
    QMetaObject::invokeMethod(
        this,
        [this, text = *message] {
          // The flag keeps a later tick from stacking a second box while one is open, since the
          // modal box runs its own event loop.
          if (FTimerMessageOpen || FClosePending || FDestroying || !ShowMessage) return;
          FTimerMessageOpen = true;
          ShowMessage(text);
          FTimerMessageOpen = false;
        },
        Qt::QueuedConnection);
  });
}

void TFRMGoogleCalendar::LoadJSONSettings(const std::string& aFileName) {
  // The component belongs to the running action, if any; the button is disabled then.
  if (FRunner->Busy()) return;
  try {
    // The current boxes are the base the file's values are merged into, and the result replaces
    // the boxes. A failed load leaves them as they were and shows the error.
    SetBoxes(FController->LoadJSONSettings(aFileName, Boxes()));
  } catch (const std::exception& e) {
    if (ShowMessage) ShowMessage(e.what());
  }
}

void TFRMGoogleCalendar::SetBusy(bool aBusy, const std::string& aStatus) {
  // Every control that can start an action is switched off while one runs and back on after.
  for (QWidget* control : FActionControls) control->setEnabled(!aBusy);
  FStatusText->setText(ToQ(aStatus));
  // An action that could not reach the service has made the copy read-only.
  if (!aBusy) ShowStoreState();
  FBusyIndicator->setVisible(aBusy);
  // Shown only while busy and only during the sign-in wait; the comparison is by text.
  btnCancelSignIn->setVisible(aBusy && aStatus == kWaitingForSignIn);
  // Completes a close deferred by closeEvent once the runner is idle; closeEvent then takes its
  // normal path.
  if (!aBusy && FClosePending && !FDestroying) close();
}

// For the console's questions from the worker: the window's input box is asked on its own thread,
// and nullopt comes back when none is set or it is cancelled.
std::optional<std::string> TFRMGoogleCalendar::AskOnWindowThread(const std::string& aTitle,
                                                                  const std::string& aPrompt) {
  std::optional<std::string> answer;
  SynchronizeWithMainThread([&] {
    if (InputBox) answer = InputBox(aTitle, aPrompt);
  });
  return answer;
}

void TFRMGoogleCalendar::Log(const std::string& aReply) {
  // Delivered through the box itself, so a reply that arrives as the window goes is dropped with it.
  QMetaObject::invokeMethod(memoLog, [box = memoLog, aReply] { box->setPlainText(ToQ(aReply)); },
                            Qt::QueuedConnection);
}

// Stays set for the rest of the window's life, so the opener refuses every later consent page.
void TFRMGoogleCalendar::RefuseSignIn() {
  FSignInRefused = true;
  FController->CancelSignIn();
}

void TFRMGoogleCalendar::closeEvent(QCloseEvent* aEvent) {
  // A running action keeps the window alive: hiding it and ignoring the event leaves the final
  // close to SetBusy.
  if (FRunner->Busy()) {
    // The window goes at once; the action is asked to end and the window closes for good when it has.
    FClosePending = true;
    FRunner->Close();
    hide();
    FController->GoogleCalendar().Stop();
    RefuseSignIn();
    aEvent->ignore();
    return;
  }
  // FClosed makes the controller's close handling run once, even if closeEvent comes again; the
  // timer stops with it.
  if (!FClosed) {
    FClosed = true;
    Timer1->stop();
    try {
      FController->FormClose(Boxes());
    } catch (const std::exception& e) {
      if (ShowMessage) ShowMessage(e.what());
    }
  }
  aEvent->accept();
}

void TFRMGoogleCalendar::OpenStore() {
  // Skipped while an action runs, because the action may use the current copy, and during
  // destruction.
  if (FRunner->Busy() || FDestroying) return;
  const std::string key = FController->StoreAccountKey(CredentialsTab());
  // The key follows the account of the chosen credentials tab; the same key keeps the copy open,
  // so repeated calls cost only this check.
  if (key == FStoreKey) return;
  FStoreKey = key;
  FBrowser->SetStore(nullptr);
  FStore.reset();
  // Everything tied to the old copy is reset: whether it was synced this run, the unreachable
  // flag, the last failure, the summary and the bold marks.
  FSyncedThisRun = FUnreachable = false;
  FSyncFailure.clear();
  FSyncSummary.clear();
  FEventLines->SetMarked({});
  // An empty key opens no copy, and lists then come from the service.
  if (!key.empty()) {
    try {
      FStore = std::make_unique<TduxGoogleCalendarStore>(key);
    } catch (const std::exception& e) {
      // The window goes on without a copy, asking the service for every list.
      if (ShowMessage) ShowMessage(e.what());
    }
  }
  FBrowser->SetStore(FStore.get());
  if (FStore) {
    // The calendar list comes from the new copy at once; the events stay empty until a calendar is
    // chosen.
    FBrowser->DoShowStoredCalendars();
    FEventLines->SetLines({});
    for (const std::string& notice : FStore->Notices())
      if (ShowMessage) ShowMessage(notice);
  }
  // The status line and the calendar page are updated even when no copy was opened, so they drop
  // the old one.
  ShowStoreState();
  StoreChanged();
}

// Shows the copy first, then syncs it quietly. With no copy the window waits for the user.
void TFRMGoogleCalendar::Start() {
  OpenStore();
  if (!FStore) return;
  // The primary calendar (else the first) is shown at once, as the copy has it.
  int row = -1;
  // Rows count only calendars that are not hidden, in the copy's order. With a hidden A, then B,
  // then the primary C: B, at row 0, is selected first, then C, at row 1, replaces it and the loop
  // ends.
  for (const TduxGoogleCalendarStoredCalendar& c : FStore->Calendars()) {
    if (c.Hidden) continue;
    ++row;
    if (c.Primary || row == 0) {
      const QModelIndex index = FCalendarLines->index(row);
      listCalendars->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
      if (c.Primary) break;
    }
  }
  const std::string calendar = SelectedId(listCalendars);
  // The events come from the copy before the sync starts, so the page is not empty while the
  // service is asked.
  if (!calendar.empty()) FBrowser->DoShowStoredEvents(calendar, EventQuery());
  SyncStore();
}

bool TFRMGoogleCalendar::SyncStore() {
  // Not queued behind a running action: the caller gets false and nothing runs.
  if (FRunner->Busy()) return false;
  OpenStore();
  if (!FStore) return false;
  const TduxCredentialsTab tab = CredentialsTab();
  return RunAction("Syncing the offline copy\u2026", [this, tab] {
    bool signedIn = false;
    try {
      // A quiet sign-in never opens the consent page; when it returns false there is nothing to
      // sync with and the action ends.
      signedIn = FController->SignInQuietly(tab);
    } catch (const EduxAppSignInExpired&) {
      // Left to the runner, whose error handler tells the user.
      throw;  // the user has to sign in again, and is told
    } catch (...) {
      // The provider did not answer the trade of the stored sign-in: no service to sync with.
      QMetaObject::invokeMethod(
          this,
          [this] {
            // Any other failure is taken to mean the provider did not answer; the window marks the
            // copy unreachable on its own thread.
            FUnreachable = true;
            ShowStoreState();
          },
          Qt::QueuedConnection);
      return;
    }
    if (signedIn) SyncStoreWork();
  });
}

// Runs on the worker. Its results travel in a shared outcome to the window's thread, where every
// member variable the window reads is updated.
void TFRMGoogleCalendar::SyncStoreWork() {
  struct TOutcome {
    bool Ok = false, Offline = false;
    std::string Failure, Colours;
    TduxGoogleCalendarSyncResult Result;
  };
  auto outcome = std::make_shared<TOutcome>();
  try {
    outcome->Result = FBrowser->DoSyncStore();
    outcome->Ok = true;
    // The colour table is the same for everyone and changes with the service's releases, not the user's
    // edits: asked for once per run, after the first sync that got through.
    if (!FColoursFetched) {
      TduxAppCalendarClient& client = FController->GoogleCalendar();
      const std::string reply = client.Color_Get();
      // Integer division keeps the hundreds digit: 200 and 204 give 2 and count as success; 404
      // gives 4 and the table is asked for again after the next sync.
      if (client.LastReplyStatus() / 100 == 2) {
        FColoursFetched = true;
        outcome->Colours = reply;
      }
    }
  } catch (const EduxGoogleCloudSignInCancelled&) {
    // Rethrown so RunAction ends the action without a message.
    throw;
  } catch (...) {
    outcome->Failure = ExceptionMessage(std::current_exception());
    // Whether the copy itself went offline decides between the unreachable flag and a sync failure
    // line.
    outcome->Offline = FStore->Offline();
  }
  QMetaObject::invokeMethod(
      this,
      [this, outcome] {
        // Colours are kept even when the sync failed later, since they were fetched before the
        // failure.
        if (!outcome->Colours.empty()) FEventColours = outcome->Colours;
        if (outcome->Ok) {
          SyncDone(outcome->Result);
        } else if (outcome->Offline) {
          FUnreachable = true;
        } else {
          FSyncFailure = outcome->Failure;
        }
        // Part of a sync that failed later may have come in.
        ShowStoreAgain();
        ShowStoreState();
        StoreChanged();
      },
      Qt::QueuedConnection);
}

// Records a sync that got through: unreachable and failure are cleared, and the changed ids are
// shown in bold.
void TFRMGoogleCalendar::SyncDone(const TduxGoogleCalendarSyncResult& aResult) {
  FSyncedThisRun = true;
  FUnreachable = false;
  FSyncFailure.clear();
  std::string summary;
  // Three changed and one removed give "3 changed, 1 removed"; two removed alone give "2 removed";
  // none give "no changes".
  if (!aResult.Changed.empty()) summary = std::to_string(aResult.Changed.size()) + " changed";
  if (!aResult.Removed.empty())
    summary += (summary.empty() ? "" : ", ") + std::to_string(aResult.Removed.size()) + " removed";
  FSyncSummary = summary.empty() ? "no changes" : summary;
  FEventLines->SetMarked(std::set<std::string>(aResult.Changed.begin(), aResult.Changed.end()));
  ShowStoreState();
  StoreChanged();
}

// Redraws both lists from the copy, keeping the chosen calendar; without a choice, the events are
// emptied.
void TFRMGoogleCalendar::ShowStoreAgain() {
  if (!FStore) return;
  FBrowser->DoShowStoredCalendars();
  const std::string calendar = SelectedId(listCalendars);
  if (calendar.empty()) {
    FEventLines->SetLines({});
    return;
  }
  FBrowser->DoShowStoredEvents(calendar, EventQuery());
}

// Without a copy the window is never offline, even when the unreachable flag is set.
bool TFRMGoogleCalendar::Offline() const { return FStore && (FUnreachable || FStore->Offline()); }

// True means the caller must not write; the user is told why.
bool TFRMGoogleCalendar::RefusedOffline() {
  if (!Offline()) return false;
  if (ShowMessage) ShowMessage(kOfflineRefused);
  return true;
}

void TFRMGoogleCalendar::ShowStoreState() {
  if (!FStore) {
    FStoreState->clear();
    FStoreState->setVisible(false);
    return;
  }
  // A time above zero means the copy has been synced at some point.
  const TDateTime last = FStore->LastSyncedAt();
  std::string text;
  // Offline: "Offline copy from 14:02 – no connection, read-only", or a notice that no copy exists
  // yet.
  if (Offline()) {
    text = last > 0 ? "Offline copy from " + SyncTimeText(last) + " \u2013 no connection, read-only"
                    : "No connection, and no offline copy yet";
  } else if (!FSyncedThisRun) {
    // Before any sync this run, the copy's age shows; a copy never synced shows nothing.
    text = last > 0 ? "Offline copy from " + SyncTimeText(last) : std::string();
  } else {
    // After a sync this run: "Synced at 14:02: 3 changed".
    text = "Synced at " + SyncTimeText(last) + (FSyncSummary.empty() ? "" : ": " + FSyncSummary);
  }
  // A failure is appended to whatever else shows, or stands alone; an empty text hides the label.
  if (!FSyncFailure.empty()) text += (text.empty() ? "" : " \u2013 ") + std::string("sync failed: ") + FSyncFailure;
  FStoreState->setText(ToQ(text));
  FStoreState->setVisible(!text.empty());
}

QWidget* TFRMGoogleCalendar::MakeCalendarPage() {
  // The page shares the controller's settings and is owned by the window.
  FCalendarPage = new TduxCalendarPage(FController->Settings(), this);
  // A click, unlike the start and the timer, may sign in.
  FCalendarPage->Refresh = [this] {
    OpenStore();
    if (!FStore) return;
    const TduxCredentialsTab tab = CredentialsTab();
    RunAction("Syncing the offline copy\u2026", [this, tab] {
      FController->DoAuthenticate(tab);
      SyncStoreWork();
    });
  };
  // Opening an event always counts as a change, so its calendar is synced after the edit.
  FCalendarPage->OpenEvent = [this](const std::string& aCalendarId, const std::string& aEventId) {
    RunStoreEdit(aCalendarId, [this, aCalendarId, aEventId] {
      FBrowser->DoEditEventOf(aCalendarId, aEventId);
      return true;
    });
  };
  FCalendarPage->CreateEvent = [this](const std::string& aCalendarId, TDateTime aStart, TDateTime aEnd, bool aAllDay) {
    // A non-empty id from DoNewEventAt means the event was created; an empty one skips the sync.
    RunStoreEdit(aCalendarId, [=, this] { return !FBrowser->DoNewEventAt(aCalendarId, aStart, aEnd, aAllDay).empty(); });
  };
  return FCalendarPage;
}

void TFRMGoogleCalendar::RunStoreEdit(const std::string& aCalendarId, std::function<bool()> aEdit) {
  // Writes are refused while offline, before any action starts.
  if (RefusedOffline()) return;
  OpenStore();
  if (!FStore) return;
  const TduxCredentialsTab tab = CredentialsTab();
  RunAction(kCallingAPI, [this, tab, aCalendarId, edit = std::move(aEdit)] {
    FController->DoAuthenticate(tab);
    // A cancelled or failed edit leaves the copy as it was.
    if (!edit()) return;
    // The store is replaced only while no action runs, so this one keeps it until it ends.
    FStore->SyncEvents(FController->GoogleCalendar(), aCalendarId);
    // Drawn before the action ends, so that what the user made is on the page when the window is free again.
    SynchronizeWithMainThread([this] {
      // Destruction may have begun while the action ran; nothing is then drawn.
      if (FDestroying) return;
      ShowStoreAgain();
      StoreChanged();
    });
  });
}

void TFRMGoogleCalendar::StoreChanged() {
  // The page gets the current copy, or none, plus the colour table once it is known, and redraws.
  // During destruction it is left alone.
  if (FCalendarPage && !FDestroying) {
    FCalendarPage->SetStore(FStore.get());
    if (!FEventColours.empty()) FCalendarPage->SetEventColours(FEventColours);
    FCalendarPage->Reload();
  }
  // The outside hook is told of every change of copy or content.
  if (OnStoreChanged) OnStoreChanged();
}
