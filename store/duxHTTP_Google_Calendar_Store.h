#pragma once
// The calendar kept on disk: one SQLite database per account holding the calendar list and the events of
// each calendar as the service sent them (the JSON of each item whole), the columns a view sorts and
// filters by, and the sync token of each listing, so that the next sync asks only for what changed.
//
// A sync asks for every page first and applies them in one transaction afterwards: a sync that fails, or a
// process that dies on the way, leaves the store exactly as it was before the sync began. A sync that got
// no reply raises and changes nothing.
//
// Calls are safe from any thread: one lock guards the database, held only while it is read or written (a
// sync holds it while it applies, not while it waits for the service), so a window can read while a
// background thread syncs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Client.h"

struct sqlite3;

class EduxGoogleCalendarStore : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TduxGoogleCalendarStoreOptions {
  // Folder of the databases; empty: "$XDG_DATA_HOME/vantrel", or "~/.local/share/vantrel" without it.
  std::string Directory;
  // Opens an existing store for reading only: nothing is created, upgraded, moved or written, and a sync
  // raises.
  bool ReadOnly = false;
  // The layout version to bring a file to; only tests ask for an older one (a file as an older program
  // left it). Never above TduxGoogleCalendarStore::kSchemaVersion.
  int SchemaVersion = -1;
  // Events asked for per page (the service allows up to 2500).
  int32_t EventPageSize = TduxHTTP_Google_Cloud_Calendar_Client::kEventPageSize;
};

// One calendar-list entry as stored.
struct TduxGoogleCalendarStoredCalendar {
  std::string Id;
  std::string JSON;  // the entry as the service sent it
  std::string Summary, SummaryOverride, AccessRole;
  bool Primary = false;
  bool Hidden = false;
  int64_t Position = 0;      // the order the service listed the calendars in
  std::string SyncToken;     // of the calendar's events; empty before their first load
  int64_t SyncedAtMs = 0;    // Unix milliseconds of the last sync of its events; 0 never
};

// One event as stored. Times are Unix milliseconds: a timed event's instants (UTC); an all-day event's
// dates are wall-clock midnights counted as if they were UTC (a date has no zone), so that they can be
// compared with the wall-clock time of a local range.
struct TduxGoogleCalendarStoredEvent {
  std::string CalendarId, Id;
  std::string JSON;  // the event as the service sent it
  std::string Status;  // "confirmed", "tentative", "cancelled"
  std::string RecurringEventId;  // the series of an instance; empty otherwise
  bool AllDay = false;
  bool Recurring = false;  // a series ("recurrence"); Start/End are its first instance's
  int64_t StartMs = 0, EndMs = 0, UpdatedMs = 0;
};

// What one sync did.
struct TduxGoogleCalendarSyncResult {
  int Requests = 0;       // list requests sent (pages, and a second listing after a 410)
  bool FullLoad = false;  // everything was loaded anew (no token yet, or the service refused the one kept)
  std::vector<std::string> Changed;  // ids inserted or changed
  std::vector<std::string> Removed;  // ids removed (events; or calendars with their events)
};

class TduxGoogleCalendarStore {
public:
  // The newest layout this program knows; PRAGMA user_version of every file it writes.
  static const int kSchemaVersion;
  // Listings beyond this many pages are refused: a peer that names next pages without end must not keep a
  // sync running.
  static constexpr int kMaxPages = 4000;

  // The text the store of an account is keyed by: the token URL and client id in OAuth2 mode, the
  // service account's e-mail (and the user it acts for, if any) in service-account mode.
  static std::string AccountKey(const TduxHTTP_Google_Cloud_Options& aOptions);
  // "$XDG_DATA_HOME/vantrel" when that is an absolute path, else "$HOME/.local/share/vantrel".
  static std::string DefaultDirectory();
  // The database's file name: a digest of the account key, so that no outside text becomes part of a path.
  static std::string FileNameFor(const std::string& aAccountKey);

  // Opens (creating when needed) the store of the account. A file written by a newer program raises and is
  // left as it is; a damaged file is renamed aside (with the time as suffix), a fresh one is made, and
  // Notices says so. Raises EduxGoogleCalendarStore when it cannot open.
  explicit TduxGoogleCalendarStore(const std::string& aAccountKey, TduxGoogleCalendarStoreOptions aOptions = {});
  ~TduxGoogleCalendarStore();
  TduxGoogleCalendarStore(const TduxGoogleCalendarStore&) = delete;
  TduxGoogleCalendarStore& operator=(const TduxGoogleCalendarStore&) = delete;

  const std::string& Path() const { return FPath; }
  bool ReadOnly() const { return FOptions.ReadOnly; }
  // What opening did that the user should be told (a damaged file moved aside).
  std::vector<std::string> Notices() const;

  // ---- reading ----
  // In the order the service lists them.
  std::vector<TduxGoogleCalendarStoredCalendar> Calendars() const;
  std::optional<TduxGoogleCalendarStoredCalendar> Calendar(const std::string& aCalendarId) const;
  // The events of a calendar that overlap the local range [aFrom, aTo) (0: open on that side), cancelled
  // ones left out unless asked for. A series counts from its first instance on, with no end: the instances
  // themselves are not made here. Ordered by start (all-day dates at local midnight by the current offset),
  // by last change (newest last) or as stored (gceoNone); ties by id.
  std::vector<TduxGoogleCalendarStoredEvent> Events(const std::string& aCalendarId, TDateTime aFrom, TDateTime aTo,
                                                    TduxGoogleCalendarEventListOrdered aOrder,
                                                    bool aWithCancelled = false) const;
  std::optional<TduxGoogleCalendarStoredEvent> Event(const std::string& aCalendarId, const std::string& aEventId) const;
  std::size_t EventCount(const std::string& aCalendarId) const;
  std::string CalendarListSyncToken() const;
  // Local time of the last sync that succeeded (of the list or of any calendar); 0 before the first.
  TDateTime LastSyncedAt() const;
  // True after a sync that got no reply, until a sync succeeds: what is shown is the offline copy.
  bool Offline() const;

  // ---- syncing ----
  // Each raises on failure (no reply: the client's exception; an error reply: "Error: %s [%d]"; a reply
  // that is not a listing) and then has changed nothing.
  // The calendar list: a calendar that leaves it takes its events along.
  TduxGoogleCalendarSyncResult SyncCalendarList(TduxHTTP_Google_Cloud_Calendar_API_Client& aClient);
  // The events of one calendar of the stored list.
  TduxGoogleCalendarSyncResult SyncEvents(TduxHTTP_Google_Cloud_Calendar_API_Client& aClient,
                                          const std::string& aCalendarId);

  // Called at the steps of a sync ("page" before each page after the first, "fetched" when every page is
  // in, "applying" after the first item is written, "before-commit", "committed"), on the syncing thread;
  // from "applying" on the store's lock is held, so it must not call the store. Tests stop a process there.
  // Set it before the first sync.
  std::function<void(const std::string& aPoint)> OnSyncPoint;

private:
  struct TListing;
  void Open();
  void OpenFile();
  void CloseDb();
  void MoveAside(const std::string& aWhy);
  void Migrate(int aFrom);
  void CheckAccount();
  void Point(const char* aPoint);
  void CheckWritable() const;
  // Every page of a listing from the start; aRequest sends one with a page token and returns its reply and
  // status. A 410 comes back with Gone set, nothing else read.
  TListing FetchAll(const std::function<std::string(const std::string& aPageToken, int& aStatus)>& aRequest,
                    TduxGoogleCalendarSyncResult& aResult);
  void SetOffline(bool aValue);

  std::string FAccountKey;
  TduxGoogleCalendarStoreOptions FOptions;
  std::string FPath;
  std::vector<std::string> FNotices;
  mutable std::mutex FLock;
  sqlite3* FDb = nullptr;
  bool FOffline = false;
};
