#pragma once
// One method per Calendar API v3 operation: each builds verb, URL and body from its arguments, sends them
// through the Google Cloud client and returns the reply text as it came (error replies included). Nothing
// here parses replies or keeps results.

#include <cstdint>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Event.h"
#include "duxHTTP_Google_Calendar_Resources.h"
#include "duxHTTP_Google_Cloud.h"

class TduxHTTP_Google_Cloud_Calendar_API_Client : public TduxHTTP_Google_Cloud_Client {
public:
  // The content type of every request that carries a JSON body.
  static constexpr const char* kJSONContentType = "application/json; charset=utf-8";
  // Root of the scope URIs; the switches of Scopes add their paths to it.
  static constexpr const char* kScopeRoot = "https://www.googleapis.com";

  TduxHTTP_Google_Cloud_Calendar_API_Client();
  ~TduxHTTP_Google_Cloud_Calendar_API_Client() override;

  TduxGoogleCalendarScopes& Scopes() { return *FScopes; }
  void SetScopes(const TduxGoogleCalendarScopes& aValue) { FScopes->Assign(aValue); }

  // ---- acl ----
  std::string ACL_Delete(const std::string& aCalendarId, const std::string& aRuleId);
  std::string ACL_Get(const std::string& aCalendarId, const std::string& aRuleId);
  std::string ACL_Insert(const std::string& aCalendarId, TduxGoogleCalendarResource_ACL& aResource,
                         bool aSendNotifications);
  std::string ACL_List(const std::string& aCalendarId, int32_t aMaxResults, const std::string& aPageToken,
                       bool aShowDeleted, const std::string& aSyncToken);
  std::string ACL_Patch(const std::string& aCalendarId, const std::string& aRuleId,
                        TduxGoogleCalendarResource_ACL& aResource, bool aSendNotifications);
  std::string ACL_Update(const std::string& aCalendarId, const std::string& aRuleId,
                         TduxGoogleCalendarResource_ACL& aResource, bool aSendNotifications);
  std::string ACL_Watch(const std::string& aCalendarId, TduxGoogleCalendarWatch& aWatch);

  // ---- calendarList ----
  std::string CalendarList_Delete(const std::string& aCalendarId);
  std::string CalendarList_Get(const std::string& aCalendarId);
  std::string CalendarList_Insert(TduxGoogleCalendarResource_CalendarList& aResource, bool aColorRgbFormat);
  std::string CalendarList_List(int32_t aMaxResults, const std::string& aMinAccessRole, const std::string& aPageToken,
                                bool aShowDeleted, bool aShowHidden, const std::string& aSyncToken);
  std::string CalendarList_Patch(const std::string& aCalendarId, TduxGoogleCalendarResource_CalendarList& aResource,
                                 bool aColorRgbFormat);
  // A patch of the members aBody (a JSON object) names, and of those only: a null member clears it.
  std::string CalendarList_Patch(const std::string& aCalendarId, const std::string& aBody, bool aColorRgbFormat);
  std::string CalendarList_Update(const std::string& aCalendarId, TduxGoogleCalendarResource_CalendarList& aResource,
                                  bool aColorRgbFormat);
  std::string CalendarList_Watch(TduxGoogleCalendarWatch& aWatch);

  // ---- calendars ----
  std::string Calendar_Clear(const std::string& aCalendarId);
  std::string Calendar_Delete(const std::string& aCalendarId);
  std::string Calendar_Get(const std::string& aCalendarId);
  std::string Calendar_Insert(TduxGoogleCalendarResource_Calendar& aResource);
  std::string Calendar_Patch(const std::string& aCalendarId, TduxGoogleCalendarResource_Calendar& aResource);
  // A patch of the members aBody (a JSON object) names, and of those only: a null member clears it.
  std::string Calendar_Patch(const std::string& aCalendarId, const std::string& aBody);
  std::string Calendar_Update(const std::string& aCalendarId, TduxGoogleCalendarResource_Calendar& aResource);

  // ---- channels, colors ----
  std::string Channel_Stop(const std::string& aId, const std::string& aResourceId, const std::string& aToken);
  std::string Color_Get();

  // ---- events ----
  std::string Event_Delete(const std::string& aCalendarId, const std::string& aEventId, bool aSendNotifications,
                           const std::string& aSendUpdates);
  std::string Event_Get(const std::string& aCalendarId, const std::string& aEventId, int32_t aMaxAttendees,
                        const std::string& aTimeZone);
  std::string Event_Import(const std::string& aCalendarId, TduxGoogleCalendarResource_Event& aResource,
                           int32_t aConferenceDataVersion, bool aSupportsAttachments);
  std::string Event_Insert(const std::string& aCalendarId, TduxGoogleCalendarResource_Event& aResource,
                           int32_t aConferenceDataVersion, int32_t aMaxAttendees, const std::string& aSendUpdates,
                           bool aSupportsAttachments);
  std::string Event_Instances(const std::string& aCalendarId, const std::string& aEventId, int32_t aMaxAttendees,
                              int32_t aMaxResults, const std::string& aOriginalStart, const std::string& aPageToken,
                              bool aShowDeleted, TDateTime aTimeMax, TDateTime aTimeMin, const std::string& aTimeZone);
  std::string Event_List(const std::string& aCalendarId, const std::string& aICalUID, int32_t aMaxAttendees,
                         int32_t aMaxResults, const std::string& aOrderBy, const std::string& aPageToken,
                         const std::string& aPrivateExtendedProperty, const std::string& aQ,
                         const std::string& aSharedExtendedProperty, bool aShowDeleted, bool aShowHiddenInvitations,
                         bool aSingleEvents, const std::string& aSyncToken, TDateTime aTimeMax, TDateTime aTimeMin,
                         const std::string& aTimeZone, TDateTime aUpdatedMin);
  std::string Event_Move(const std::string& aCalendarId, const std::string& aEventId, const std::string& aDestination,
                         const std::string& aSendUpdates);
  std::string Event_Patch(const std::string& aCalendarId, const std::string& aEventId,
                          TduxGoogleCalendarResource_Event& aResource, int32_t aConferenceDataVersion,
                          int32_t aMaxAttendees, const std::string& aSendUpdates, bool aSupportsAttachments);
  std::string Event_QuickAdd(const std::string& aCalendarId, const std::string& aText, const std::string& aSendUpdates);
  // Sets the resource's Updated to now before writing it.
  std::string Event_Update(const std::string& aCalendarId, const std::string& aEventId,
                           TduxGoogleCalendarResource_Event& aResource, int32_t aConferenceDataVersion,
                           int32_t aMaxAttendees, const std::string& aSendUpdates, bool aSupportsAttachments);
  std::string Event_Watch(const std::string& aCalendarId, TduxGoogleCalendarWatch& aWatch);

  // ---- freeBusy, settings ----
  std::string Freebusy_Query(const std::vector<std::string>& aItems, TDateTime aTimeMin, TDateTime aTimeMax,
                             const std::string& aTimeZone, int32_t aGroupExpansionMax, int32_t aCalendarExpansionMax);
  std::string Settings_Get(const std::string& aSetting);
  std::string Settings_List(int32_t aMaxResults, const std::string& aPageToken, const std::string& aSyncToken);
  std::string Settings_Watch(TduxGoogleCalendarWatch& aWatch);

  // Fills each "%s" of aTemplate with the next argument, each encoded as one path segment.
  static std::string FormatPath(const std::string& aTemplate, const std::vector<std::string>& aArgs);

protected:
  std::string GetScopeText() override;

private:
  struct TQuery;
  // Root + path (+ query), sent with verb and body; a body goes out as JSON.
  std::string Send(const char* aMethod, const std::string& aPathAndQuery, const std::string& aBody = {});
  std::string EventWrite(const char* aMethod, const std::string& aPath, TduxGoogleCalendarResource_Event& aResource,
                         int32_t aConferenceDataVersion, int32_t aMaxAttendees, const std::string& aSendUpdates,
                         bool aSupportsAttachments);

  std::unique_ptr<TduxGoogleCalendarScopes> FScopes;
};
