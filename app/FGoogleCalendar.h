#pragma once
// The main window: the credentials, the browser tab and the Calendar API console. The window forwards to its
// controllers; every action runs on one worker thread while the window stays responsive.

#include <QMainWindow>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "FCalendarAPIConsole.h"
#include "FGoogleCalendarController.h"
#include "duxApp_ActionRunner.h"
#include "duxApp_Browser.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "duxHTTP_WebBrowser.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QListView;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class TduxLinesModel;
class TduxCalendarPage;
class TduxGoogleCalendarStore;

class TFRMGoogleCalendar : public QMainWindow {
public:
  // aSettings must outlive the window. aOpener: the browser the consent page opens in (empty: the
  // process-wide one, xdg-open).
  explicit TFRMGoogleCalendar(TduxAppSettings& aSettings, TduxWebBrowserOpener aOpener = {},
                              QWidget* aParent = nullptr);
  ~TFRMGoogleCalendar() override;

  TFRMGoogleCalendarController& Controller() { return *FController; }
  TduxActionRunner& Runner() { return *FRunner; }
  TduxAppBrowser& Browser() { return *FBrowser; }
  TduxCalendarPage& CalendarPage() { return *FCalendarPage; }

  static constexpr const char* kOfflineRefused =
      "You are offline: what is shown is the offline copy, which cannot be changed until the connection is back.";

  // FormCreate: the stored credentials into the boxes, the date filter.
  void FormCreate();
  // After FormCreate (and the sandbox's endpoints, if any): opens the offline copy of the account the boxes
  // name and shows it at once (the primary calendar selected), then syncs it on the worker when the account
  // is signed in (a stored sign-in, or a service account's key), never opening the browser for it.
  void Start();

  // The offline copy of the account the boxes and the credentials tab name; none before one is named. Opened
  // and replaced on the window's thread, only while no action runs, so an action may use it throughout.
  TduxGoogleCalendarStore* Store() const { return FStore.get(); }
  // On the window's thread after the copy was opened, replaced or synced: views over it read it again.
  std::function<void()> OnStoreChanged;
  // Syncs the whole copy on the worker as the timer does (no browser); false while an action runs or
  // without a copy.
  bool SyncStore();
  // A sync could not reach the service, and none has since: the copy is shown read-only.
  bool Offline() const;
  // The credentials the boxes hold now.
  TduxAppCredentials Boxes() const;
  // Puts credentials into the boxes (their change handlers copy them into the component).
  void SetBoxes(const TduxAppCredentials& aCredentials);
  TduxCredentialsTab CredentialsTab() const;

  // Runs aWork on the worker after copying the boxes into the component; false while another action runs.
  bool RunAction(const std::string& aStatus, std::function<void()> aWork);
  // Shows a message; replaced by tests.
  std::function<void(const std::string&)> ShowMessage;
  // Asks in an input box on the window's thread (from any thread); replaced by tests.
  TduxInputBox InputBox;
  // On the window's thread, replaced by tests: a confirmation box with OK and Cancel (true on OK), and the
  // two dialogs shown modally over an item (true when closed with OK).
  std::function<bool(const std::string&)> Confirm;
  std::function<bool(TduxGoogleCalendarItem&)> CalendarDialog;
  std::function<bool(TduxGoogleCalendarEventItem&)> EventDialog;
  // Whether a change of an event with guests e-mails them ("Send update emails to guests?"), for the browser
  // and the console alike.
  TduxGuestMailBox GuestMailBox;

  // What Timer1 does every ten minutes: the stored sign-in is refreshed on the worker (false when an action
  // runs: the tick is skipped), and what goes wrong is shown once, never in a second box while one is open.
  bool Timer1Timer();

  // "Load JSON Settings" with a chosen file (the button asks for one first).
  void LoadJSONSettings(const std::string& aFileName);

protected:
  void closeEvent(QCloseEvent* aEvent) override;

private:
  QWidget* MakeCredentials();
  QWidget* MakeBrowser();
  // The browser's hooks: each runs on the action's thread and asks the window's thread.
  void ConnectBrowser();
  // What a browser operation reads of the controls, taken when it starts.
  struct TBrowserState {
    std::string Calendar, Event;  // the selected lines' ids
    std::string CalendarSyncToken, CalendarNextSyncToken, EventSyncToken, EventNextSyncToken;
    TduxEventQuery Query;
  };
  using TBrowserWork = std::function<void(const TBrowserState&)>;
  // A browser operation on the worker; aAuthenticate: a button's (sign-in first), not a list's or a filter's.
  bool RunBrowser(const std::string& aStatus, bool aAuthenticate, TBrowserWork aWork);
  // The id kept with the selected line of a list; empty when none is selected.
  static std::string SelectedId(const QListView* aList);
  TduxEventQuery EventQuery() const;
  void LoadEventsOfSelection();
  QWidget* MakeConsole();
  void SetBusy(bool aBusy, const std::string& aStatus);
  std::optional<std::string> AskOnWindowThread(const std::string& aTitle, const std::string& aPrompt);
  void Log(const std::string& aReply);
  // For a window that goes: no consent page opens from now on, and a sign-in that waits for the browser ends.
  void RefuseSignIn();
  // Opens the copy of the account the boxes name when it is not the one open (the window's thread, no action
  // running); the copy's notices (a damaged file moved aside) are shown.
  void OpenStore();
  // The sync of the whole copy, on the action's thread; what came of it is handed to the window's thread.
  void SyncStoreWork();
  // What the copy shows now and whether it is current, in the status bar.
  void ShowStoreState();
  // After a sync: the lists read again from the copy.
  void ShowStoreAgain();
  // A sync succeeded: what it changed is marked and told.
  void SyncDone(const TduxGoogleCalendarSyncResult& aResult);
  // Refuses an edit while offline, saying so.
  bool RefusedOffline();
  // The "Calendar" page draws from the same copy; an event opened or made there is written and its calendar
  // synced again.
  QWidget* MakeCalendarPage();
  void RunStoreEdit(const std::string& aCalendarId, std::function<bool()> aEdit);
  // The copy was opened, replaced or synced: the page draws it again and OnStoreChanged is told.
  void StoreChanged();

  std::unique_ptr<TFRMGoogleCalendarController> FController;
  std::unique_ptr<TduxCalendarAPIConsole> FConsole;
  std::unique_ptr<TduxActionRunner> FRunner;
  std::unique_ptr<TduxAppBrowser> FBrowser;
  std::unique_ptr<TduxGoogleCalendarStore> FStore;
  // The account key FStore was opened for (or failed to open for: it is not tried again for the same key).
  std::string FStoreKey;
  // The window's thread only.
  bool FSyncedThisRun = false;
  bool FUnreachable = false;
  std::string FSyncFailure;
  std::string FSyncSummary;
  // The colour table of events (the colors.get reply), the window's thread only; fetched once per run.
  std::string FEventColours;
  std::atomic<bool> FColoursFetched{false};  // by the action that asked for them
  TduxCalendarPage* FCalendarPage = nullptr;
  TduxWebBrowserOpener FOpener;
  bool FClosePending = false;
  bool FClosed = false;
  bool FDestroying = false;
  // Read by the action's thread when the consent page would open.
  std::atomic<bool> FSignInRefused{false};
  bool FTimerMessageOpen = false;

  QTabWidget* PageControl2;
  QLineEdit* txtClientId;
  QLineEdit* txtClientSecret;
  QLineEdit* txtJWTClientEmail;
  QLineEdit* txtJWTSubject;
  QLineEdit* txtJWTPrivateKeyId;
  QLineEdit* memoJWTPrivateKey;
  QPushButton* btnLoadJSONSettings;
  QTabWidget* pageBody;
  QListView* listCalendars;
  QListView* listEvents;
  TduxLinesModel* FCalendarLines;
  TduxLinesModel* FEventLines;
  QLineEdit* txtCalendarNextSyncToken;
  QLineEdit* txtCalendarSyncToken;
  QLineEdit* txtEventNextSyncToken;
  QLineEdit* txtEventSyncToken;
  QComboBox* cboEventsOrderBy;
  QCheckBox* chkEventByDate;
  QDateEdit* dateFromEvents;
  QDateEdit* dateToEvents;
  QTabWidget* PageControl1;
  QPlainTextEdit* memoLog;
  QLabel* FStatusText;
  // Whether the lists show the offline copy of earlier or what a sync just brought.
  QLabel* FStoreState;
  QProgressBar* FBusyIndicator;
  // "Cancel" beside the status while a sign-in waits for the browser.
  QPushButton* btnCancelSignIn;
  QTimer* Timer1;
  std::vector<QWidget*> FActionControls;
};
