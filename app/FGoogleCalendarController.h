#pragma once
// The main window's logic: the stored credentials, the choice of sign-in from the credentials tab showing, the
// stored refresh token and the calendar component all actions go through. The widgets only forward to it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "duxApp_Settings.h"
#include "duxHTTP_Google_Calendar_Client.h"

// The stored sign-in was refused by the provider (revoked, or expired): the action that met it ends with it.
class EduxAppSignInExpired : public std::runtime_error {
public:
  EduxAppSignInExpired();
};

enum class TduxCredentialsTab : unsigned char { ctOAuth2, ctServiceAccount };

// The component the window places: the calendar and event collections client with the window's settings.
class TduxAppCalendarClient : public TduxHTTPGoogleCloud_Calendar_Client {
public:
  TduxAppCalendarClient();
};

class TFRMGoogleCalendarController {
public:
  static constexpr const char* kSignInExpired = "Your sign-in has expired; sign in again.";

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

  // Before every browser action and the console's access-control action, on the action's thread. A stored
  // refresh token the provider refuses is forgotten and the action ends with EduxAppSignInExpired; the next
  // one signs in through the browser.
  void DoAuthenticate(TduxCredentialsTab aTab);
  // Ends the sign-in in the browser that the running action waits for (from the window's thread; returns at
  // once). The action ends quietly (EduxGoogleCloudSignInCancelled). False when none waits.
  bool CancelSignIn();
  // The component's OnAuthToken (any thread): keeps the refresh token of a token reply.
  void GoogleCalendarAuthToken(const std::string& aTokenType, const std::string& aToken, const std::string& aData);
  // Every ten minutes, on the action's thread: trades the stored refresh token. Returns what to tell the user,
  // never the same thing twice in a row (the user may be away for hours; a message per tick would pile up):
  // a refused token says kSignInExpired (and is forgotten), the first other failure its message (later ones
  // are not told, whatever their wording); a refresh that succeeds, or a new sign-in, lets the next failure
  // be told again.
  std::optional<std::string> Timer1Timer();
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
  enum class TStoredToken : unsigned char { stNone, stRefreshed, stRefused };
  // Trades the stored refresh token; one the provider refuses is forgotten.
  TStoredToken RefreshStoredToken();

  TduxAppSettings& FSettings;
  std::unique_ptr<TduxAppCalendarClient> FGoogleCalendar;
  std::atomic<bool> FRefreshToken{false};
  std::atomic<int> FLastErrorCode{0};
  std::atomic<int> FExpectedError{0};
  // The kind of failure the timer told last (empty: nothing since the last success).
  std::mutex FTimerLock;
  std::string FTimerTold;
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
