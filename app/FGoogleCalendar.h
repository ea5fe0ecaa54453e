#pragma once
// The main window: the credentials, the browser tab and the Calendar API console. The window forwards to its
// controllers; every action runs on one worker thread while the window stays responsive.

#include <QMainWindow>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FCalendarAPIConsole.h"
#include "FGoogleCalendarController.h"
#include "duxApp_ActionRunner.h"
#include "duxApp_Browser.h"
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

  // FormCreate: the stored credentials into the boxes, the date filter.
  void FormCreate();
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

  std::unique_ptr<TFRMGoogleCalendarController> FController;
  std::unique_ptr<TduxCalendarAPIConsole> FConsole;
  std::unique_ptr<TduxActionRunner> FRunner;
  std::unique_ptr<TduxAppBrowser> FBrowser;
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
  QProgressBar* FBusyIndicator;
  // "Cancel" beside the status while a sign-in waits for the browser.
  QPushButton* btnCancelSignIn;
  QTimer* Timer1;
  std::vector<QWidget*> FActionControls;
};
