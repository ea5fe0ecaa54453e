#pragma once
// The main window's logic: the stored credentials, the choice of sign-in from the credentials tab showing, the
// stored refresh token and the calendar component all actions go through. The widgets only forward to it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "duxApp_Settings.h"
#include "duxHTTP_Google_Calendar_Client.h"

enum class TduxCredentialsTab : unsigned char { ctOAuth2, ctServiceAccount };

// The component the window places: the calendar and event collections client with the window's settings.
class TduxAppCalendarClient : public TduxHTTPGoogleCloud_Calendar_Client {
public:
  TduxAppCalendarClient();
};

class TFRMGoogleCalendarController {
public:
  explicit TFRMGoogleCalendarController(TduxAppSettings& aSettings);
  ~TFRMGoogleCalendarController();

  // The calendar component. Touched by the window's thread while no action runs, else by the action.
  TduxAppCalendarClient& GoogleCalendar() { return *FGoogleCalendar; }

  // Reads the stored credentials; the window puts them into its boxes (whose change handlers copy them into
  // the component). Also sets the date filter.
  TduxAppCredentials FormCreate();
  // Writes the credentials of the boxes and the key file.
  void FormClose(const TduxAppCredentials& aBoxes);

  // Change handlers: each copies its box into the component's options. Safe while an action runs: the copy is
  // taken into the component at the start of the next action (ApplyCredentials), which is all that counts,
  // since the component reads them only when its sign-in clients are first made.
  void txtClientIdChange(const std::string& aText);
  void txtClientSecretChange(const std::string& aText);
  void txtJWTClientEmailChange(const std::string& aText);
  void txtJWTPrivateKeyIdChange(const std::string& aText);
  void txtJWTSubjectChange(const std::string& aText);
  void memoJWTPrivateKeyChange(const std::string& aText);
  // Copies the boxes' last values into the component (the start of every action, on its thread).
  void ApplyCredentials();

  // "Load JSON Settings" with the chosen file: returns the boxes as they become (the subject unchanged).
  TduxAppCredentials LoadJSONSettings(const std::string& aFileName, const TduxAppCredentials& aBoxes);

  // Before every browser action and the console's access-control action, on the action's thread.
  void DoAuthenticate(TduxCredentialsTab aTab);
  // The component's OnAuthToken (any thread): keeps the refresh token of a token reply.
  void GoogleCalendarAuthToken(const std::string& aTokenType, const std::string& aToken, const std::string& aData);
  // Every ten minutes, on the action's thread.
  void Timer1Timer();
  // The component's OnError (the action's thread): the service's description goes to ShowError, and the error
  // is kept for the action that asked (LastErrorCode).
  void GoogleCalendarError(const TduxGoogleCalendarError& aError);
  // Shows a service error; set by the window (which routes it to its own thread). Set before the first action.
  std::function<void(const std::string&)> ShowError;
  // The code of the last service error since ClearLastError (0: none). Read by the action that made the call.
  int LastErrorCode() const { return FLastErrorCode.load(); }
  void ClearLastError() { FLastErrorCode = 0; }
  // While set (not 0), a service error of that code is kept but not shown: the action answers it itself.
  void ExpectError(int aCode) { FExpectedError = aCode; }

  // The browser's date filter as start-up sets it: 1 January of this year and today.
  TDateTime DateFrom() const { return FDateFrom; }
  TDateTime DateTo() const { return FDateTo; }

  // Whether the stored refresh token has been offered in this run.
  bool RefreshTokenOffered() const { return FRefreshToken.load(); }

  TduxAppSettings& Settings() { return FSettings; }

private:
  // Trades the stored refresh token; one the provider refuses is forgotten.
  void RefreshStoredToken();

  TduxAppSettings& FSettings;
  std::unique_ptr<TduxAppCalendarClient> FGoogleCalendar;
  std::atomic<bool> FRefreshToken{false};
  std::atomic<int> FLastErrorCode{0};
  std::atomic<int> FExpectedError{0};
  std::mutex FBoxesLock;
  TduxAppCredentials FBoxes;
  TDateTime FDateFrom = 0;
  TDateTime FDateTo = 0;
};

// Expects a service error of one code for the scope's lifetime (see ExpectError).
class TduxExpectedError {
public:
  TduxExpectedError(TFRMGoogleCalendarController& aController, int aCode) : FController(aController) {
    FController.ExpectError(aCode);
  }
  ~TduxExpectedError() { FController.ExpectError(0); }
  TduxExpectedError(const TduxExpectedError&) = delete;
  TduxExpectedError& operator=(const TduxExpectedError&) = delete;

private:
  TFRMGoogleCalendarController& FController;
};
