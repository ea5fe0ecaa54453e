#include "FGoogleCalendarController.h"

#include "duxJSON.h"

EduxAppSignInExpired::EduxAppSignInExpired()
    : std::runtime_error(TFRMGoogleCalendarController::kSignInExpired) {}

TduxAppCalendarClient::TduxAppCalendarClient() {
  TduxHTTP_Google_Cloud_Options& o = GoogleCloudOptions();
  o.Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
  o.JWT().Algorithm = TduxHTTP_JWT_Algorithm::jwtRS256;
  o.JWT().Expiry = 3600;
  o.OAuth2().LocalIP = "127.0.0.1";
  o.OAuth2().LocalPort = 8080;
  // A desktop user would rather wait a little than see "try again later".
  o.Retry().Enabled = true;
  LogFile().Enabled = false;
  TduxGoogleCalendarScopes& s = Scopes();
  s.CalendarsReadWrite = true;
  s.EventsReadWrite = true;
  s.CalendarsReadOnly = false;
  s.EventsReadOnly = false;
  s.Settings = false;
  s.CalendarAddOn = false;
}

TFRMGoogleCalendarController::TFRMGoogleCalendarController(TduxAppSettings& aSettings)
    : FSettings(aSettings), FGoogleCalendar(std::make_unique<TduxAppCalendarClient>()) {
  FGoogleCalendar->OnAuthToken = [this](TduxComponent_Base*, const std::string& aTokenType,
                                        const std::string& aToken, const std::string& aData) {
    GoogleCalendarAuthToken(aTokenType, aToken, aData);
  };
  FGoogleCalendar->OnError = [this](TduxComponent_Base*, const TduxGoogleCalendarError& aError) {
    GoogleCalendarError(aError);
  };
}

TFRMGoogleCalendarController::~TFRMGoogleCalendarController() {
  // The component's threads may still report a token; they must not reach a controller that is going.
  FGoogleCalendar->OnAuthToken = nullptr;
  FGoogleCalendar->OnError = nullptr;
  FGoogleCalendar.reset();
}

TduxAppCredentials TFRMGoogleCalendarController::FormCreate() {
  TduxAppCredentials c = FSettings.Load();
  const TDateTime today = DateOf(Now());
  int year, month, day;
  DecodeDate(today, year, month, day);
  FDateFrom = EncodeDate(year, 1, 1);
  FDateTo = today;
  return c;
}

void TFRMGoogleCalendarController::FormClose(const TduxAppCredentials& aBoxes) { FSettings.Save(aBoxes); }

void TFRMGoogleCalendarController::txtClientIdChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.ClientId = aText;
}
void TFRMGoogleCalendarController::txtClientSecretChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.ClientSecret = aText;
}
void TFRMGoogleCalendarController::txtJWTClientEmailChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.JWTClientEmail = aText;
}
void TFRMGoogleCalendarController::txtJWTPrivateKeyIdChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.JWTPrivateKeyId = aText;
}
void TFRMGoogleCalendarController::txtJWTSubjectChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.JWTSubject = aText;
}
void TFRMGoogleCalendarController::memoJWTPrivateKeyChange(const std::string& aText) {
  std::lock_guard lock(FBoxesLock);
  FBoxes.PrivateKey = aText;
}

void TFRMGoogleCalendarController::ApplyCredentials() {
  TduxAppCredentials boxes;
  {
    std::lock_guard lock(FBoxesLock);
    boxes = FBoxes;
  }
  TduxHTTP_Google_Cloud_Options& o = FGoogleCalendar->GoogleCloudOptions();
  o.OAuth2().ClientId = boxes.ClientId;
  o.OAuth2().ClientSecret = boxes.ClientSecret;
  o.JWT().ClientEmail = boxes.JWTClientEmail;
  o.JWT().PrivateKeyId = boxes.JWTPrivateKeyId;
  o.JWT().Subject = boxes.JWTSubject;
  o.JWT().SetPrivateKeyText(boxes.PrivateKey);
}

TduxAppCredentials TFRMGoogleCalendarController::LoadJSONSettings(const std::string& aFileName,
                                                                  const TduxAppCredentials& aBoxes) {
  FGoogleCalendar->LoadSettingsFromFile(aFileName);
  const TduxHTTP_Google_Cloud_JWT_Options& jwt = FGoogleCalendar->GoogleCloudOptions().JWT();
  TduxAppCredentials boxes = aBoxes;
  boxes.JWTClientEmail = jwt.ClientEmail;
  boxes.JWTPrivateKeyId = jwt.PrivateKeyId;
  boxes.PrivateKey = jwt.PrivateKeyText();
  return boxes;
}

void TFRMGoogleCalendarController::DoAuthenticate(TduxCredentialsTab aTab) {
  TduxHTTP_Google_Cloud_Options& o = FGoogleCalendar->GoogleCloudOptions();
  if (aTab == TduxCredentialsTab::ctOAuth2) {
    o.Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
    // Going on would open the browser unasked, in the middle of whatever the user meant to do: the action
    // ends with the reason, and the next one signs in.
    if (!FRefreshToken.exchange(true) && RefreshStoredToken() == TStoredToken::stRefused)
      throw EduxAppSignInExpired();
  } else {
    o.Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  }
}

void TFRMGoogleCalendarController::GoogleCalendarAuthToken(const std::string&, const std::string&,
                                                           const std::string& aData) {
  IduxJSON reply = TduxJSON::Create();
  try {
    reply->Read(aData);
  } catch (...) {
    return;  // not a token reply of the OAuth2 client: nothing to keep
  }
  if (IduxObjectJSON refresh = reply->GetNode("refresh_token")) {
    const std::string token = JSONUnescape(refresh->AsText());
    if (!token.empty()) {
      FSettings.WriteRefreshToken(token);
      std::lock_guard lock(FTimerLock);
      FTimerTold.clear();
    }
  }
}

bool TFRMGoogleCalendarController::CancelSignIn() { return FGoogleCalendar->CancelSignIn(); }

std::optional<std::string> TFRMGoogleCalendarController::Timer1Timer() {
  // What was told is kept by kind: a failure to reach the provider is one failure however its message words
  // it (a transport's text may name the milliseconds it tried), a refused sign-in another.
  const char* const kUnreachable = "unreachable";
  std::string failure, kind;
  try {
    switch (RefreshStoredToken()) {
      case TStoredToken::stNone: return std::nullopt;
      case TStoredToken::stRefreshed: {
        std::lock_guard lock(FTimerLock);
        FTimerTold.clear();
        return std::nullopt;
      }
      case TStoredToken::stRefused: failure = kind = kSignInExpired; break;
    }
  } catch (...) {
    failure = ExceptionMessage(std::current_exception());
    kind = kUnreachable;
  }
  std::lock_guard lock(FTimerLock);
  if (kind == FTimerTold) return std::nullopt;
  FTimerTold = kind;
  return failure;
}

TFRMGoogleCalendarController::TStoredToken TFRMGoogleCalendarController::RefreshStoredToken() {
  const std::string token = FSettings.ReadRefreshToken();
  if (token.empty()) return TStoredToken::stNone;
  if (FGoogleCalendar->RefreshToken(token)) return TStoredToken::stRefreshed;
  // A stored sign-in the provider refuses (revoked, expired) is forgotten at once: the next request asks the
  // user to sign in again, and that sign-in's token is stored in its place.
  if (FSettings.ReadRefreshToken() == token) FSettings.WriteRefreshToken({});
  return TStoredToken::stRefused;
}

void TFRMGoogleCalendarController::GoogleCalendarError(const TduxGoogleCalendarError& aError) {
  FLastErrorCode = aError.Code;
  if (aError.Code != FExpectedError && ShowError) ShowError(aError.Description);
}
