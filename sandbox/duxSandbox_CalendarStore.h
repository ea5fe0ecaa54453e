#pragma once
// The sandbox's calendar data: calendars with their events and access rules, each user's calendar list and
// the notification channels of the watch calls. Every operation answers the way the Calendar API v3 does
// (status, resource JSON or the error's message and reason), so the routes only parse the request and
// hand the result on.
//
// A recurring event is stored once, as its series; its instances are made from the series when asked for.
// An instance that a client changes or deletes becomes an event of its own (an exception, id
// "<series id>_<original start>") that stands in for the generated one.
//
// Events keep the members a client sent (recurrence, attendees, extended properties ...) as they were given;
// the store adds the members the service owns (id, etag, created, updated, iCalUID, sequence ...). Each
// event's JSON text is rendered once per change, so a list page is the join of cached texts.
//
// Paging and sync: every change takes the next value of one change counter. A sync token names the
// counter's value at the time of the listing; a later listing with it returns what changed after that
// value (deleted items as cancelled). A listing longer than a page keeps the ids it matched as a snapshot,
// so later pages neither skip nor repeat an item when the data changes in between.
//
// All public calls are safe from any thread (one lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

using TduxSandboxCalendarParams = std::vector<std::pair<std::string, std::string>>;

// The outcome of one operation: a JSON body (Status 200, or 204 with an empty Body) or an error (Status from
// 300 on, with Message, Reason and Domain as the service words them, and the parameter or member it is about
// when the service names one). 304 carries no body.
struct TduxSandboxCalendarResult {
  int Status = 200;
  std::string Body;
  std::string Message, Reason;
  std::string Domain = "global";
  std::string LocationType, Location;  // e.g. "parameter", "orderBy"; empty when the error names none
  std::string ETag;  // the resource's etag, for the ETag header

  bool Ok() const { return Status < 300; }
  static TduxSandboxCalendarResult Error(int aStatus, std::string aMessage, std::string aReason) {
    TduxSandboxCalendarResult r;
    r.Status = aStatus;
    r.Message = std::move(aMessage);
    r.Reason = std::move(aReason);
    return r;
  }
};

// Preconditions of a request: its If-Match and If-None-Match headers (empty when absent).
struct TduxSandboxCalendarConditions {
  std::string IfMatch, IfNoneMatch;
};

struct TduxSandboxCalendarStoreOptions {
  // How long a sync token stays usable; an older one answers 410 fullSyncRequired.
  std::chrono::seconds SyncTokenLifetime{std::chrono::hours(24 * 7)};
  // Multi-page listings whose snapshot is kept; beyond that the oldest snapshot is dropped (its page tokens
  // then answer 400).
  std::size_t MaxPageSnapshots = 256;
  // Time zone of the primary calendars made on first use.
  std::string DefaultTimeZone = "UTC";
};

class TduxSandboxCalendarStore {
public:
  // Access roles in rising order.
  enum class TRole : int { None = 0, FreeBusyReader = 1, Reader = 2, Writer = 3, Owner = 4 };

  explicit TduxSandboxCalendarStore(TduxSandboxCalendarStoreOptions aOptions = {});
  ~TduxSandboxCalendarStore();
  TduxSandboxCalendarStore(const TduxSandboxCalendarStore&) = delete;
  TduxSandboxCalendarStore& operator=(const TduxSandboxCalendarStore&) = delete;

  // The wall clock in milliseconds since 1970 that timestamps and token lifetimes use (tests replace it).
  void SetClock(std::function<int64_t()> aNowMs);
  void SetSyncTokenLifetime(std::chrono::seconds aLifetime);

  // Makes the user's primary calendar (id = the e-mail) and list entry when they do not exist yet. Every
  // operation does this for its caller.
  void EnsureUser(const std::string& aEmail);
  // Resolves "primary" to the caller's e-mail; other ids are returned unchanged.
  static std::string ResolveCalendarId(const std::string& aCaller, const std::string& aCalendarId);

  // ---- calendars ----
  TduxSandboxCalendarResult CalendarGet(const std::string& aCaller, const std::string& aCalendarId,
                                        const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult CalendarInsert(const std::string& aCaller, const nlohmann::json& aBody);
  TduxSandboxCalendarResult CalendarUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                           const nlohmann::json& aBody, bool aPatch,
                                           const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult CalendarDelete(const std::string& aCaller, const std::string& aCalendarId,
                                           const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult CalendarClear(const std::string& aCaller, const std::string& aCalendarId);

  // ---- calendarList ----
  TduxSandboxCalendarResult CalendarListList(const std::string& aCaller, const TduxSandboxCalendarParams& aParams);
  TduxSandboxCalendarResult CalendarListGet(const std::string& aCaller, const std::string& aCalendarId,
                                            const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult CalendarListInsert(const std::string& aCaller, const nlohmann::json& aBody,
                                               const TduxSandboxCalendarParams& aParams);
  TduxSandboxCalendarResult CalendarListUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                               const nlohmann::json& aBody, bool aPatch,
                                               const TduxSandboxCalendarParams& aParams,
                                               const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult CalendarListDelete(const std::string& aCaller, const std::string& aCalendarId,
                                               const TduxSandboxCalendarConditions& aCond);

  // ---- acl ----
  TduxSandboxCalendarResult AclList(const std::string& aCaller, const std::string& aCalendarId,
                                    const TduxSandboxCalendarParams& aParams);
  TduxSandboxCalendarResult AclGet(const std::string& aCaller, const std::string& aCalendarId,
                                   const std::string& aRuleId, const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult AclInsert(const std::string& aCaller, const std::string& aCalendarId,
                                      const nlohmann::json& aBody);
  TduxSandboxCalendarResult AclUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                      const std::string& aRuleId, const nlohmann::json& aBody, bool aPatch,
                                      const TduxSandboxCalendarConditions& aCond);
  TduxSandboxCalendarResult AclDelete(const std::string& aCaller, const std::string& aCalendarId,
                                      const std::string& aRuleId, const TduxSandboxCalendarConditions& aCond);

  // ---- events ----
  TduxSandboxCalendarResult EventList(const std::string& aCaller, const std::string& aCalendarId,
                                      const TduxSandboxCalendarParams& aParams);
  // aParams: maxAttendees; for reads also timeZone (every dateTime of the reply on that zone's clock); for
  // writes also conferenceDataVersion and supportsAttachments (without them the event's conferenceData and
  // attachments stay as they were). An update of one instance of a series keeps its originalStartTime and
  // refuses a body that names another.
  TduxSandboxCalendarResult EventGet(const std::string& aCaller, const std::string& aCalendarId,
                                     const std::string& aEventId, const TduxSandboxCalendarConditions& aCond,
                                     const TduxSandboxCalendarParams& aParams = {});
  TduxSandboxCalendarResult EventInsert(const std::string& aCaller, const std::string& aCalendarId,
                                        const nlohmann::json& aBody, const TduxSandboxCalendarParams& aParams = {});
  TduxSandboxCalendarResult EventUpdate(const std::string& aCaller, const std::string& aCalendarId,
                                        const std::string& aEventId, const nlohmann::json& aBody, bool aPatch,
                                        const TduxSandboxCalendarConditions& aCond,
                                        const TduxSandboxCalendarParams& aParams = {});
  TduxSandboxCalendarResult EventDelete(const std::string& aCaller, const std::string& aCalendarId,
                                        const std::string& aEventId, const TduxSandboxCalendarConditions& aCond,
                                        const TduxSandboxCalendarParams& aParams = {});
  // The instances of a recurring event ("<eventId>_<20260310T080000Z>", all-day "<eventId>_<20260310>"),
  // with the instances that changed on their own in place of the generated ones. aParams: timeMin, timeMax,
  // maxResults, pageToken, showDeleted, originalStart, maxAttendees, timeZone.
  TduxSandboxCalendarResult EventInstances(const std::string& aCaller, const std::string& aCalendarId,
                                           const std::string& aEventId, const TduxSandboxCalendarParams& aParams);
  // A private copy of an event made elsewhere, known by its iCalUID (required): a second import of the same
  // iCalUID replaces the first copy instead of adding another. The organizer is kept as given. aParams:
  // conferenceDataVersion, supportsAttachments.
  TduxSandboxCalendarResult EventImport(const std::string& aCaller, const std::string& aCalendarId,
                                        const nlohmann::json& aBody, const TduxSandboxCalendarParams& aParams = {});
  // Moves an event (a series with its exceptions) to aDestination, keeping its id and iCalUID; the source
  // keeps it as cancelled so that its sync sees it leave.
  TduxSandboxCalendarResult EventMove(const std::string& aCaller, const std::string& aCalendarId,
                                      const std::string& aEventId, const std::string& aDestination,
                                      const TduxSandboxCalendarParams& aParams = {});
  // An event made from a line of text ("Lunch tomorrow 1pm"): the words naming a day and a time of day set
  // the event's times, the rest is its summary.
  TduxSandboxCalendarResult EventQuickAdd(const std::string& aCaller, const std::string& aCalendarId,
                                          const std::string& aText, const TduxSandboxCalendarParams& aParams = {});

  // ---- mail ----
  // The service e-mails an event's attendees about a change when the write asks it to: sendUpdates "all"
  // (or the older sendNotifications=true without sendUpdates) every attendee but the organizer and the one
  // who made the change, "externalOnly" those of them whose e-mail domain is not the organizer's, "none"
  // (the default) nobody. Nothing is sent here; each change of insert, update, patch, delete, move and
  // quickAdd that asked for mail (import never mails) is recorded instead, with whom the service would have
  // written to (perhaps nobody):
  //   {"calendarId","eventId","method","change","sendUpdates","recipients":[e-mail, ...]}
  // method: the API method ("insert" ...); change: "created", "updated", "cancelled" or "moved". The records
  // of a run, oldest first (the last kMaxMailRecords).
  static constexpr std::size_t kMaxMailRecords = 1000;
  nlohmann::json MailRecords() const;
  // Told each record as one line of text, on the caller's thread with the store's lock held: it must not
  // call the store. Empty: none.
  void SetMailHook(std::function<void(const std::string& aLine)> aHook);

  // ---- free/busy ----
  // The busy times of each calendar in aBody's items between its timeMin and timeMax.
  TduxSandboxCalendarResult FreeBusy(const std::string& aCaller, const nlohmann::json& aBody);

  // ---- watch channels ----
  // aResourceUri: the listing the channel watches (as the service reports it); aCalendarId is checked for
  // access when not empty (the caller's calendar list otherwise).
  TduxSandboxCalendarResult Watch(const std::string& aCaller, const std::string& aCalendarId,
                                  const std::string& aResourceUri, const nlohmann::json& aBody);
  TduxSandboxCalendarResult ChannelStop(const std::string& aCaller, const nlohmann::json& aBody);

  // Counts for tests and the benchmark.
  std::size_t EventCount(const std::string& aCalendarId) const;
  std::size_t ChannelCount() const;

  // RFC 3339 text ("2026-05-17T09:30:00Z", offsets and fractions allowed) to milliseconds since 1970; false
  // when the text is not one. A bare date ("2026-05-17") gives midnight UTC of that day when aAllowDate.
  static bool ParseTime(const std::string& aText, int64_t& aMs, bool aAllowDate = false);
  // Milliseconds since 1970 to "2026-05-17T09:30:00.000Z".
  static std::string FormatTime(int64_t aMs);

  // ---- state kept across runs ----
  // Everything a later run needs to answer as this one would: calendars, events (series, exceptions and the
  // deleted ones sync listings report), access rules, users' calendar lists, channels, the change counter
  // and the store's identity that sync tokens and etags carry. Rendered texts and page snapshots are left
  // out (page tokens of a listing do not outlive the run).
  nlohmann::json SaveState() const;
  // Replaces the data with a saved state and renders the texts anew. Throws std::runtime_error for a state it
  // cannot read; the store stays as it was then.
  void LoadState(const nlohmann::json& aState);
  // Called after every operation that changed the data, on the caller's thread with the store's lock held:
  // it must not call the store. Empty: none. aChange holds what changed, each piece whole, so that a state
  // SaveState gave before the operation becomes the one it would give after when they are put in:
  //   {"meta":{"epoch","storeId","change","snapshotSerial"},
  //    "calendars":[calendar as in "calendars", without "events" and "acl"], "cleared":[calendar ids whose
  //    events all went], "events":[[calendarId, eventId, event or null]], "acl":[[calendarId, ruleId, rule]],
  //    "entries":[[e-mail, calendarId, entry]], "channels":[["<id> <resourceId>", channel or null]]}
  void SetChangeHook(std::function<void(const nlohmann::json& aChange)> aHook);
  // Inserts many events in one go (seeding): each body as EventInsert takes it. Stops at the first failure
  // and returns it; otherwise 200 with an empty body.
  TduxSandboxCalendarResult EventInsertBatch(const std::string& aCaller, const std::string& aCalendarId,
                                             const std::vector<nlohmann::json>& aBodies);

  class TImpl;

private:
  std::unique_ptr<TImpl> FImpl;
};
