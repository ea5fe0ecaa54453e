/*
 * Keeps an offline SQLite copy of one account's calendar list and events, so views can read them
 * without the service. The constructor names the file by a hash of the account key. Open makes the
 * folder and file for the user alone, refuses a newer layout, moves a damaged file aside, runs the
 * layout steps and ties the file to the account. Each reader runs one query under FLock.
 * SyncCalendarList and SyncEvents fetch all pages through FetchAll with the stored sync token,
 * fall back to a full load when it is refused, and write in one transaction. SyncEvents needs its
 * calendar already in the stored list.
 */
#include "duxHTTP_Google_Calendar_Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Each step takes a file from the version before it to its own (step i makes version i + 1); a new file
// runs them all. A step is never changed once released: a later layout is a further step.
const char* const kSchemaSteps[] = {
    // 1: the items as the service sent them, with the columns a view needs and the sync tokens.
    "CREATE TABLE account(key TEXT NOT NULL);"
    "CREATE TABLE state(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE calendars(id TEXT PRIMARY KEY, position INTEGER NOT NULL, summary TEXT NOT NULL,"
    " summary_override TEXT NOT NULL, access_role TEXT NOT NULL, is_primary INTEGER NOT NULL,"
    " hidden INTEGER NOT NULL, json TEXT NOT NULL, sync_token TEXT NOT NULL DEFAULT '',"
    " synced_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE events(calendar_id TEXT NOT NULL, id TEXT NOT NULL, status TEXT NOT NULL,"
    " all_day INTEGER NOT NULL, recurring INTEGER NOT NULL, recurring_event_id TEXT NOT NULL,"
    " start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL,"
    " json TEXT NOT NULL, PRIMARY KEY(calendar_id, id));",
    // 2: the date filter and the orders of the browser are answered from indexes.
    "CREATE INDEX events_start ON events(calendar_id, all_day, start_ms);"
    "CREATE INDEX events_updated ON events(calendar_id, updated_ms);"
    "CREATE INDEX events_series ON events(calendar_id, recurring_event_id);",
};

// Names of rows in the state table: the calendar list's sync token, and the time of the last sync
// as Unix milliseconds in text.
constexpr const char* kListSyncToken = "calendarList.syncToken";
constexpr const char* kLastSyncedAt = "lastSyncedAt";

// ---- SQLite, with bound parameters only ----

class TStatement {
public:
  // Any SQLite failure in preparing, binding or stepping is thrown as EduxGoogleCalendarStore with
  // the connection's message; -1 lets SQLite read the SQL up to its terminating NUL.
  TStatement(sqlite3* aDb, const char* aSQL) : FDb(aDb) {
    if (sqlite3_prepare_v2(aDb, aSQL, -1, &FStmt, nullptr) != SQLITE_OK) Fail();
  }
  ~TStatement() { sqlite3_finalize(FStmt); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  TStatement& Bind(int aIndex, const std::string& aText) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding outlives temporaries such as
    // std::string(aName) in StateValue and SetState.
    Check(sqlite3_bind_text(FStmt, aIndex, aText.data(), static_cast<int>(aText.size()), SQLITE_TRANSIENT));
    return *this;
  }
  TStatement& Bind(int aIndex, int64_t aValue) {
    Check(sqlite3_bind_int64(FStmt, aIndex, aValue));
    return *this;
  }
  // True while there is a row.
  bool Step() {
    const int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail();
    return false;
  }
  // Steps to the end and then resets, so the same prepared statement can be bound and run again in
  // a loop, as the upserts and deletes of the syncs are.
  void Run() {
    while (Step()) {
    }
    Reset();
  }
  void Reset() {
    sqlite3_reset(FStmt);
    // Cleared bindings read as NULL, so a parameter left unbound on the next run cannot carry the
    // previous value.
    sqlite3_clear_bindings(FStmt);
  }
  std::string Text(int aColumn) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, aColumn));
    // The text is fetched before its byte count, and the count is used rather than the terminator,
    // so text with embedded NULs is kept whole; a NULL column gives an empty string.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(FStmt, aColumn))) : std::string();
  }
  int64_t Int(int aColumn) const { return sqlite3_column_int64(FStmt, aColumn); }

private:
  void Check(int aRc) {
    if (aRc != SQLITE_OK) Fail();
  }
  [[noreturn]] void Fail() {
    // sqlite3_errmsg gives the most recent error on this connection, so Fail must run straight
    // after the failing call.
    throw EduxGoogleCalendarStore(std::string("Offline copy: ") + sqlite3_errmsg(FDb));
  }
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
};

// Runs SQL without parameters, possibly several statements separated by semicolons, as the layout
// steps are; the message from sqlite3_exec is preferred over the connection's.
void Exec(sqlite3* aDb, const char* aSQL) {
  char* message = nullptr;
  if (sqlite3_exec(aDb, aSQL, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(aDb);
    sqlite3_free(message);
    throw EduxGoogleCalendarStore("Offline copy: " + text);
  }
}

// A write transaction that is rolled back unless committed.
class TTransaction {
public:
  // IMMEDIATE takes the write lock at the start, so a second writer waits here under the busy
  // timeout instead of failing halfway when a read would turn into a write.
  explicit TTransaction(sqlite3* aDb) : FDb(aDb) { Exec(aDb, "BEGIN IMMEDIATE"); }
  ~TTransaction() {
    // Errors are ignored here since a destructor must not throw; this also runs when an exception
    // unwinds past an uncommitted transaction.
    if (!FDone) sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Exec(FDb, "COMMIT");
    // Set only after COMMIT succeeds, so a failed COMMIT is still rolled back by the destructor.
    FDone = true;
  }

private:
  sqlite3* FDb;
  bool FDone = false;
};

// ---- Times of the service's texts ----

bool Digits(const std::string& aText, std::size_t aAt, std::size_t aCount, int& aValue) {
  // Reads exactly aCount decimal digits starting at aAt; false if the text is too short or any of
  // them is not a digit.
  if (aAt + aCount > aText.size()) return false;
  aValue = 0;
  for (std::size_t i = aAt; i < aAt + aCount; ++i) {
    if (aText[i] < '0' || aText[i] > '9') return false;
    aValue = aValue * 10 + (aText[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (after H. Hinnant).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, so each year runs March to February
  // and the leap day falls at its end. Example "1970-01-02": y becomes 1969, era 4, yoe 369, doy
  // 307, doe 135081, giving 584388 + 135081 - 719468 = 1.
  y -= m <= 2;
  // Rounds the era down for negative years, where plain division would round toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "yyyy-mm-dd" as the milliseconds of its midnight counted as UTC.
bool ParseDateMs(const std::string& aText, int64_t& aMs) {
  int y, m, d;
  // Only the shape and the ranges 1–12 and 1–31 are checked. Characters after the tenth are
  // ignored, which lets ParseInstantMs reuse this on date-time text.
  if (!Digits(aText, 0, 4, y) || aText.size() < 10 || aText[4] != '-' || !Digits(aText, 5, 2, m) ||
      aText[7] != '-' || !Digits(aText, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  // One day is 86400000 ms, so "1970-01-02" gives 86400000.
  aMs = DaysFromCivil(y, m, d) * 86400000;
  return true;
}

// "yyyy-mm-ddThh:mm:ss[.fff][Z|+hh:mm|-hh:mm]" as Unix milliseconds; a text without a zone counts as UTC.
bool ParseInstantMs(const std::string& aText, int64_t& aMs) {
  int h, mi, s;
  int64_t day;
  // The date is read first; then 'T' or 't' must sit at position 10 and hh:mm:ss at the fixed
  // positions 11 to 18.
  if (!ParseDateMs(aText, day) || aText.size() < 19 || (aText[10] != 'T' && aText[10] != 't') ||
      !Digits(aText, 11, 2, h) || aText[13] != ':' || !Digits(aText, 14, 2, mi) || aText[16] != ':' ||
      !Digits(aText, 17, 2, s))
    return false;
  std::size_t p = 19;
  int64_t ms = 0;
  if (p < aText.size() && aText[p] == '.') {
    // The first fraction digit counts as hundreds of milliseconds, the second as tens, the third
    // as ones; further digits add nothing once scale reaches 0. Example ".5" gives 500, ".1234"
    // gives 123.
    int64_t scale = 100;
    for (++p; p < aText.size() && aText[p] >= '0' && aText[p] <= '9'; ++p) {
      ms += (aText[p] - '0') * scale;
      scale /= 10;
    }
  }
  int64_t offset = 0;
  // Only a numeric offset is read; "Z", or nothing, leaves the offset at 0.
  if (p < aText.size() && (aText[p] == '+' || aText[p] == '-')) {
    int oh, om;
    if (!Digits(aText, p + 1, 2, oh) || p + 3 >= aText.size() || aText[p + 3] != ':' || !Digits(aText, p + 4, 2, om))
      return false;
    // The offset is subtracted to reach UTC. Example "…T12:00:00+02:00" has offset 7200000 and
    // gives 10:00 UTC; "-05:30" adds 19800000.
    offset = (aText[p] == '-' ? -1 : 1) * (oh * 3600000LL + om * 60000LL);
  }
  aMs = day + h * 3600000LL + mi * 60000LL + s * 1000LL + ms - offset;
  return true;
}

std::string StringMember(const json& aObject, const char* aName) {
  const auto it = aObject.find(aName);
  // Empty both when the member is missing and when it is not a string, so callers cannot tell
  // these from an empty string.
  return it != aObject.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const json& aObject, const char* aName) {
  const auto it = aObject.find(aName);
  return it != aObject.end() && it->is_boolean() && it->get<bool>();
}

// A start or end member: its instant, or its date (all-day).
bool ParseWhen(const json& aEvent, const char* aName, int64_t& aMs, bool& aAllDay) {
  // A non-empty "date" makes the value all-day; otherwise "dateTime" is read. aAllDay is set
  // before parsing, so it names the member that was tried even when the parse fails.
  const auto it = aEvent.find(aName);
  if (it == aEvent.end() || !it->is_object()) return false;
  const std::string date = StringMember(*it, "date");
  if (!date.empty()) {
    aAllDay = true;
    return ParseDateMs(date, aMs);
  }
  aAllDay = false;
  return ParseInstantMs(StringMember(*it, "dateTime"), aMs);
}

// Builds the row columns from a service item. A missing status counts as "confirmed", and any
// "recurrence" member marks a series whatever its content.
TduxGoogleCalendarStoredEvent EventRow(const std::string& aCalendarId, const json& aItem) {
  TduxGoogleCalendarStoredEvent e;
  e.CalendarId = aCalendarId;
  e.Id = StringMember(aItem, "id");
  e.JSON = aItem.dump();
  e.Status = StringMember(aItem, "status");
  if (e.Status.empty()) e.Status = "confirmed";
  e.RecurringEventId = StringMember(aItem, "recurringEventId");
  e.Recurring = aItem.contains("recurrence");
  bool endAllDay = false;
  // When start cannot be read, neither time is set here; when only end cannot be read, the event
  // ends where it starts.
  if (ParseWhen(aItem, "start", e.StartMs, e.AllDay)) {
    if (!ParseWhen(aItem, "end", e.EndMs, endAllDay)) e.EndMs = e.StartMs;
  }
  // Left as it was when "updated" is missing or unreadable.
  ParseInstantMs(StringMember(aItem, "updated"), e.UpdatedMs);
  return e;
}

// The error of a reply that is not a success, as the collections client words it.
[[noreturn]] void FailReply(const std::string& aReply, int aStatus) {
  // With exceptions off, unparsable text gives a discarded value, which is not an object, so the
  // HTTP wording below is used. Example {"error":{"code":404,"message":"Not Found"}} gives "Error:
  // Not Found [404]"; an empty reply with 410 gives "Error: HTTP 410 [410]".
  const json doc = json::parse(aReply, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    const json& error = doc["error"];
    const int code = error.contains("code") && error["code"].is_number_integer() ? error["code"].get<int>() : aStatus;
    throw EduxGoogleCalendarStore("Error: " + StringMember(error, "message") + " [" + std::to_string(code) + "]");
  }
  throw EduxGoogleCalendarStore("Error: HTTP " + std::to_string(aStatus) + " [" + std::to_string(aStatus) + "]");
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unix milliseconds of a local date-time, and of its wall-clock reading counted as UTC.
constexpr double kUnixEpochDays = 25569.0;
int64_t WallMs(TDateTime aLocal) { return static_cast<int64_t>((aLocal - kUnixEpochDays) * 86400000.0 + 0.5); }
// The local reading goes through LocalToUTC first, so the result is the instant, whereas WallMs
// counts the wall-clock reading as if it were UTC.
int64_t InstantMs(TDateTime aLocal) { return WallMs(LocalToUTC(aLocal)); }

// Local time as yyyymmdd-hhmmss, used to name a damaged copy that has been moved aside.
std::string TimeSuffix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

}  // namespace

// ---- Listing ---------------------------------------------------------------------------------------

struct TduxGoogleCalendarStore::TListing {
  bool Gone = false;  // the service refused the sync token (410)
  // The items of all pages in the order received; SyncToken comes from the last page only.
  std::vector<json> Items;
  std::string SyncToken;
};

// The count of layout steps, so each added step raises the newest version by one.
const int TduxGoogleCalendarStore::kSchemaVersion = static_cast<int>(std::size(kSchemaSteps));

// An empty key, given when the JWT client email or the OAuth2 client id is empty, is refused by
// the constructor. The parts are joined with newlines, and for OAuth2 the token URL is part of the
// key.
std::string TduxGoogleCalendarStore::AccountKey(const TduxHTTP_Google_Cloud_Options& aOptions) {
  if (aOptions.Authentication == TduxGoogleCloudAuthentication::gcaJWT) {
    const auto& jwt = aOptions.JWT();
    if (jwt.ClientEmail.empty()) return {};
    // A service account acting for users reads each user's calendars: one store per user.
    return "jwt\n" + jwt.ClientEmail + (jwt.Subject.empty() ? "" : "\n" + jwt.Subject);
  }
  if (aOptions.OAuth2().ClientId.empty()) return {};
  return "oauth2\n" + aOptions.Endpoints().TokenURL + "\n" + aOptions.OAuth2().ClientId;
}

std::string TduxGoogleCalendarStore::DefaultDirectory() {
  // The XDG rule: a relative value is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/vantrel";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') throw EduxGoogleCalendarStore("No home folder for the offline copy (HOME is not set).");
  return std::string(home) + "/.local/share/vantrel";
}

std::string TduxGoogleCalendarStore::FileNameFor(const std::string& aAccountKey) {
  // The file is named by the hex SHA-256 of the key, so each key gets its own file without the key
  // showing in the name; the key itself is kept inside and checked by CheckAccount.
  return "calendar-" + BytesToHex(SHA256Digest(TBytes(aAccountKey.begin(), aAccountKey.end()))) + ".db";
}

TduxGoogleCalendarStore::TduxGoogleCalendarStore(const std::string& aAccountKey,
                                                 TduxGoogleCalendarStoreOptions aOptions)
    : FAccountKey(aAccountKey), FOptions(std::move(aOptions)) {
  if (FAccountKey.empty()) throw EduxGoogleCalendarStore("No account to keep an offline copy for.");
  // A negative SchemaVersion means the newest layout; 0 or a value above kSchemaVersion is refused
  // next.
  if (FOptions.SchemaVersion < 0) FOptions.SchemaVersion = kSchemaVersion;
  if (FOptions.SchemaVersion < 1 || FOptions.SchemaVersion > kSchemaVersion)
    throw EduxGoogleCalendarStore("Offline copy: no layout version " + std::to_string(FOptions.SchemaVersion) + ".");
  // A page size out of range is replaced by the client's maximum rather than refused.
  if (FOptions.EventPageSize < 1 || FOptions.EventPageSize > TduxHTTP_Google_Cloud_Calendar_Client::kEventPageSize)
    FOptions.EventPageSize = TduxHTTP_Google_Cloud_Calendar_Client::kEventPageSize;
  if (FOptions.Directory.empty()) FOptions.Directory = DefaultDirectory();
  FPath = FOptions.Directory + "/" + FileNameFor(FAccountKey);
  // A throwing constructor runs no destructor, so a connection left by a failed open is closed
  // here before rethrowing.
  try {
    Open();
  } catch (...) {
    CloseDb();
    throw;
  }
}

TduxGoogleCalendarStore::~TduxGoogleCalendarStore() { CloseDb(); }

void TduxGoogleCalendarStore::CloseDb() {
  // FDb is nulled so a second call does nothing; Open also uses a null FDb as its mark of the
  // newer-layout refusal.
  if (FDb) sqlite3_close_v2(FDb);
  FDb = nullptr;
}

void TduxGoogleCalendarStore::OpenFile() {
  CloseDb();
  // FULLMUTEX serialises use of the one connection across threads, and NOFOLLOW refuses a symbolic
  // link as the database path. Read-only never creates a file.
  const int flags = (FOptions.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (!FOptions.ReadOnly) {
    // Made here, before SQLite makes it, so that it is the user's alone whatever the umask; SQLite gives its
    // journal files the database's permissions.
    const int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      throw EduxGoogleCalendarStore("Cannot open the offline copy " + FPath + ": " + std::strerror(errno) + ".");
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // sqlite3_open_v2 may leave a handle even on failure, so its message is used when present; that
  // handle is closed by the constructor's catch.
  if (sqlite3_open_v2(FPath.c_str(), &FDb, flags, nullptr) != SQLITE_OK) {
    const std::string why = FDb ? sqlite3_errmsg(FDb) : "out of memory";
    throw EduxGoogleCalendarStore("Cannot open the offline copy " + FPath + ": " + why + ".");
  }
  // Another process of the same account (vantrel-api beside the window) may be writing for a moment.
  sqlite3_busy_timeout(FDb, 5000);
}

void TduxGoogleCalendarStore::Open() {
  // Read-only cannot create anything, so a missing file is an error. Otherwise the parent folders
  // are made (errors ignored), and the folder itself is made with mkdir 0700 and set to 0700 even
  // if it existed.
  if (FOptions.ReadOnly) {
    if (!fs::exists(FPath)) throw EduxGoogleCalendarStore("There is no offline copy for this account yet.");
  } else {
    std::error_code ec;
    const fs::path dir(FOptions.Directory);
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw EduxGoogleCalendarStore("Cannot make the folder " + FOptions.Directory + ": " + std::strerror(errno) + ".");
    ::chmod(dir.c_str(), 0700);
  }
  OpenFile();

  int version = 0;
  std::string damage;
  try {
    // user_version holds the layout version the steps wrote; a new file reads 0.
    TStatement v(FDb, "PRAGMA user_version");
    if (v.Step()) version = static_cast<int>(v.Int(0));
    if (version > kSchemaVersion) {
      CloseDb();
      // The connection is closed before throwing, so the catch below sees a null FDb and rethrows
      // instead of treating the file as damaged.
      throw EduxGoogleCalendarStore("The offline copy " + FPath +
                                    " was written by a newer version of Vantrel (layout " + std::to_string(version) +
                                    "; this one knows up to " + std::to_string(kSchemaVersion) +
                                    "). It is left as it is.");
    }
    TStatement check(FDb, "PRAGMA quick_check(1)");
    // quick_check(1) returns "ok" or at most one line naming the first problem found.
    if (check.Step() && check.Text(0) != "ok") damage = check.Text(0);
  } catch (const EduxGoogleCalendarStore& e) {
    if (!FDb) throw;  // the newer-version refusal
    const int rc = sqlite3_extended_errcode(FDb) & 0xFF;
    if (rc != SQLITE_NOTADB && rc != SQLITE_CORRUPT) throw;
    damage = sqlite3_errmsg(FDb);
  }
  // A damaged copy is moved aside and replaced by an empty one, and version 0 makes every layout
  // step run on it; read-only mode cannot do this and refuses.
  if (!damage.empty()) {
    if (FOptions.ReadOnly) throw EduxGoogleCalendarStore("The offline copy " + FPath + " is damaged: " + damage + ".");
    MoveAside(damage);
    OpenFile();
    version = 0;
  }
  // A reader cannot migrate, so it needs at least the layout version asked for.
  if (FOptions.ReadOnly) {
    if (version < FOptions.SchemaVersion)
      throw EduxGoogleCalendarStore("The offline copy " + FPath +
                                    " was written by an older version of Vantrel; open it once with a sync first.");
  } else {
    // WAL: readers are not held up by a sync, and a commit is one append.
    Exec(FDb, "PRAGMA journal_mode=WAL");
    // With WAL, NORMAL syncs at checkpoints rather than at every commit.
    Exec(FDb, "PRAGMA synchronous=NORMAL");
    // Runs before CheckAccount, since the account table is made by the first step.
    Migrate(version);
  }
  CheckAccount();
}

void TduxGoogleCalendarStore::MoveAside(const std::string& aWhy) {
  CloseDb();
  // If the name is taken, "-1", "-2" and so on are appended to a fresh time suffix until a free
  // name is found.
  std::string aside = FPath + ".damaged-" + TimeSuffix();
  for (int n = 1; fs::exists(aside); ++n) aside = FPath + ".damaged-" + TimeSuffix() + "-" + std::to_string(n);
  std::error_code ec;
  fs::rename(FPath, aside, ec);
  if (ec)
    throw EduxGoogleCalendarStore("The offline copy " + FPath + " is damaged (" + aWhy +
                                  ") and cannot be moved aside: " + ec.message() + ".");
  // Its journal belongs with it: SQLite finds the journal by the database's name.
  for (const char* suffix : {"-wal", "-shm"})
    if (fs::exists(FPath + suffix)) fs::rename(FPath + suffix, aside + suffix, ec);
  // Kept for Notices(), since the constructor itself goes on with the new file.
  FNotices.push_back("The offline copy was damaged (" + aWhy + ") and has been moved aside to " + aside +
                     "; a new one is made.");
}

void TduxGoogleCalendarStore::Migrate(int aFrom) {
  // Each step commits in one transaction together with its user_version, so an interrupted run
  // resumes at the first step not committed. kSchemaSteps[v] makes version v + 1; nothing runs
  // when the file already has the version asked for or a later one.
  for (int v = aFrom; v < FOptions.SchemaVersion; ++v) {
    TTransaction t(FDb);
    Exec(FDb, kSchemaSteps[v]);
    // A pragma takes no parameter; the value is the program's own number.
    Exec(FDb, ("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
    t.Commit();
  }
}

void TduxGoogleCalendarStore::CheckAccount() {
  // The first account row must match this key. A file without one is new and gets the key written,
  // except in read-only mode, where nothing is written.
  TStatement get(FDb, "SELECT key FROM account");
  if (get.Step()) {
    if (get.Text(0) != FAccountKey)
      throw EduxGoogleCalendarStore("The offline copy " + FPath + " belongs to another account.");
    return;
  }
  if (FOptions.ReadOnly) return;
  TStatement(FDb, "INSERT INTO account(key) VALUES(?1)").Bind(1, FAccountKey).Run();
}

std::vector<std::string> TduxGoogleCalendarStore::Notices() const {
  // A copy is returned, so the caller reads it without holding the lock.
  std::lock_guard<std::mutex> g(FLock);
  return FNotices;
}

// ---- Reading -----------------------------------------------------------------------------------------

namespace {

// The column order must match the indexes CalendarOf reads; the trailing space lets WHERE or ORDER
// BY be appended.
const char* const kCalendarColumns =
    "SELECT id, json, summary, summary_override, access_role, is_primary, hidden, position, sync_token, synced_at "
    "FROM calendars ";

TduxGoogleCalendarStoredCalendar CalendarOf(const TStatement& s) {
  TduxGoogleCalendarStoredCalendar c;
  c.Id = s.Text(0);
  c.JSON = s.Text(1);
  c.Summary = s.Text(2);
  c.SummaryOverride = s.Text(3);
  c.AccessRole = s.Text(4);
  c.Primary = s.Int(5) != 0;
  c.Hidden = s.Int(6) != 0;
  c.Position = s.Int(7);
  c.SyncToken = s.Text(8);
  c.SyncedAtMs = s.Int(9);
  return c;
}

// The column order must match the indexes EventOf reads; the trailing space lets the WHERE clause
// be appended.
const char* const kEventColumns =
    "SELECT calendar_id, id, json, status, recurring_event_id, all_day, recurring, start_ms, end_ms, updated_ms "
    "FROM events ";

TduxGoogleCalendarStoredEvent EventOf(const TStatement& s) {
  TduxGoogleCalendarStoredEvent e;
  e.CalendarId = s.Text(0);
  e.Id = s.Text(1);
  e.JSON = s.Text(2);
  e.Status = s.Text(3);
  e.RecurringEventId = s.Text(4);
  e.AllDay = s.Int(5) != 0;
  e.Recurring = s.Int(6) != 0;
  e.StartMs = s.Int(7);
  e.EndMs = s.Int(8);
  e.UpdatedMs = s.Int(9);
  return e;
}

// Empty when the row is missing, which callers read as "no token" or "never synced".
std::string StateValue(sqlite3* aDb, const char* aName) {
  TStatement s(aDb, "SELECT value FROM state WHERE name = ?1");
  s.Bind(1, std::string(aName));
  return s.Step() ? s.Text(0) : std::string();
}

void SetState(sqlite3* aDb, const char* aName, const std::string& aValue) {
  // ?2 serves both the new row and the update of an existing one.
  TStatement(aDb, "INSERT INTO state(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2")
      .Bind(1, std::string(aName))
      .Bind(2, aValue)
      .Run();
}

}  // namespace

std::vector<TduxGoogleCalendarStoredCalendar> TduxGoogleCalendarStore::Calendars() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TduxGoogleCalendarStoredCalendar> result;
  // Calendars come in stored position order, with the id breaking ties.
  TStatement s(FDb, (std::string(kCalendarColumns) + "ORDER BY position, id").c_str());
  while (s.Step()) result.push_back(CalendarOf(s));
  return result;
}

std::optional<TduxGoogleCalendarStoredCalendar> TduxGoogleCalendarStore::Calendar(
    const std::string& aCalendarId) const {
  std::lock_guard<std::mutex> g(FLock);
  TStatement s(FDb, (std::string(kCalendarColumns) + "WHERE id = ?1").c_str());
  s.Bind(1, aCalendarId);
  if (!s.Step()) return std::nullopt;
  return CalendarOf(s);
}

std::vector<TduxGoogleCalendarStoredEvent> TduxGoogleCalendarStore::Events(const std::string& aCalendarId,
                                                                          TDateTime aFrom, TDateTime aTo,
                                                                          TduxGoogleCalendarEventListOrdered aOrder,
                                                                          bool aWithCancelled) const {
  // A timed event is compared by its instants with the range's instants; an all-day one by its dates with
  // the range's wall-clock reading, since a date means the same days wherever the user is.
  const int64_t fromInstant = aFrom > 0 ? InstantMs(aFrom) : INT64_MIN;
  const int64_t toInstant = aTo > 0 ? InstantMs(aTo) : INT64_MAX;
  const int64_t fromWall = aFrom > 0 ? WallMs(aFrom) : INT64_MIN;
  const int64_t toWall = aTo > 0 ? WallMs(aTo) : INT64_MAX;
  // The offset in minutes at the range's start, or at Now(), in milliseconds. For start order, an
  // all-day start is moved from its wall-clock midnight to its local instant: with offset +60 min,
  // start_ms - 3600000 places it before the timed events of that local day.
  const int64_t offsetMs = int64_t{LocalOffsetMinutesAtLocal(aFrom > 0 ? aFrom : Now())} * 60000;
  // A row overlaps the half-open range when it lasts past the start and begins before the end. A
  // timed event ending exactly at aFrom is left out. A series is stored with last_ms INT64_MAX, so
  // it matches any range that ends after its first start.
  std::string sql = std::string(kEventColumns) +
                    "WHERE calendar_id = ?1 AND (?6 OR status <> 'cancelled') AND "
                    "((all_day = 0 AND last_ms > ?2 AND start_ms < ?3) OR "
                    "(all_day = 1 AND last_ms > ?4 AND start_ms < ?5)) ";
  switch (aOrder) {
    case TduxGoogleCalendarEventListOrdered::gceoStartTime:
      // ?7 appears only in this order, so it is bound only for it.
      sql += "ORDER BY CASE all_day WHEN 1 THEN start_ms - ?7 ELSE start_ms END, id";
      break;
    case TduxGoogleCalendarEventListOrdered::gceoUpdated:
      sql += "ORDER BY updated_ms, id";
      break;
    default:
      // Insertion order, since rowid follows the inserts.
      sql += "ORDER BY rowid";
      break;
  }
  std::lock_guard<std::mutex> g(FLock);
  TStatement s(FDb, sql.c_str());
  s.Bind(1, aCalendarId).Bind(2, fromInstant).Bind(3, toInstant).Bind(4, fromWall).Bind(5, toWall);
  // ?6 set to 1 makes the status test true for every row, cancelled ones included.
  s.Bind(6, int64_t{aWithCancelled ? 1 : 0});
  if (aOrder == TduxGoogleCalendarEventListOrdered::gceoStartTime) s.Bind(7, offsetMs);
  std::vector<TduxGoogleCalendarStoredEvent> result;
  while (s.Step()) result.push_back(EventOf(s));
  return result;
}

std::optional<TduxGoogleCalendarStoredEvent> TduxGoogleCalendarStore::Event(const std::string& aCalendarId,
                                                                           const std::string& aEventId) const {
  std::lock_guard<std::mutex> g(FLock);
  TStatement s(FDb, (std::string(kEventColumns) + "WHERE calendar_id = ?1 AND id = ?2").c_str());
  s.Bind(1, aCalendarId).Bind(2, aEventId);
  if (!s.Step()) return std::nullopt;
  return EventOf(s);
}

std::size_t TduxGoogleCalendarStore::EventCount(const std::string& aCalendarId) const {
  std::lock_guard<std::mutex> g(FLock);
  TStatement s(FDb, "SELECT count(*) FROM events WHERE calendar_id = ?1");
  s.Bind(1, aCalendarId);
  return s.Step() ? static_cast<std::size_t>(s.Int(0)) : 0;
}

std::string TduxGoogleCalendarStore::CalendarListSyncToken() const {
  std::lock_guard<std::mutex> g(FLock);
  return StateValue(FDb, kListSyncToken);
}

TDateTime TduxGoogleCalendarStore::LastSyncedAt() const {
  std::lock_guard<std::mutex> g(FLock);
  const std::string text = StateValue(FDb, kLastSyncedAt);
  if (text.empty()) return 0;
  const int64_t ms = std::strtoll(text.c_str(), nullptr, 10);
  // The stored milliseconds go back to TDateTime days and then to local time; 86400000 gives
  // 25570.0 in UTC before UTCToLocal.
  return UTCToLocal(kUnixEpochDays + static_cast<double>(ms) / 86400000.0);
}

bool TduxGoogleCalendarStore::Offline() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOffline;
}

void TduxGoogleCalendarStore::SetOffline(bool aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FOffline = aValue;
}

// ---- Syncing -----------------------------------------------------------------------------------------

void TduxGoogleCalendarStore::Point(const char* aPoint) {
  // Names the stage reached ("page", "fetched", "applying", "before-commit", "committed") to
  // OnSyncPoint, when one is set.
  if (OnSyncPoint) OnSyncPoint(aPoint);
}

void TduxGoogleCalendarStore::CheckWritable() const {
  if (FOptions.ReadOnly) throw EduxGoogleCalendarStore("The offline copy is open for reading only.");
}

// Requests pages until one has no nextPageToken, handing each request the previous page's token
// (empty for the first). It must run without FLock held, because SetOffline takes that lock and
// std::mutex is not recursive. A failed request or status 0 marks the store offline.
TduxGoogleCalendarStore::TListing TduxGoogleCalendarStore::FetchAll(
    const std::function<std::string(const std::string& aPageToken, int& aStatus)>& aRequest,
    TduxGoogleCalendarSyncResult& aResult) {
  TListing listing;
  std::string pageToken;
  for (int page = 0;; ++page) {
    // Guards against a listing that keeps returning page tokens.
    if (page == kMaxPages)
      throw EduxGoogleCalendarStore("The listing went on past " + std::to_string(kMaxPages) + " pages.");
    if (page > 0) Point("page");
    int status = 0;
    std::string reply;
    try {
      reply = aRequest(pageToken, status);
    } catch (...) {
      // No reply: what is shown from here on is the offline copy.
      SetOffline(true);
      throw;
    }
    ++aResult.Requests;
    if (status == 0) {
      SetOffline(true);
      throw EduxGoogleCalendarStore("No reply from the server.");
    }
    // The service refuses a sync token it no longer honours with 410 (reason "fullSyncRequired").
    if (status == 410 && page == 0) {
      listing.Gone = true;
      return listing;
    }
    if (status < 200 || status > 299) FailReply(reply, status);
    json doc = json::parse(reply, nullptr, false);
    if (!doc.is_object()) throw EduxGoogleCalendarStore("The service's reply is not a listing.");
    // An error body fails even under a 2xx status.
    if (doc.contains("error")) FailReply(reply, status);
    if (auto items = doc.find("items"); items != doc.end()) {
      if (!items->is_array()) throw EduxGoogleCalendarStore("The service's reply is not a listing.");
      for (json& item : *items) {
        // Every item needs an id, since the rows are keyed by it.
        if (!item.is_object() || StringMember(item, "id").empty())
          throw EduxGoogleCalendarStore("The service's reply holds an item without an id.");
        listing.Items.push_back(std::move(item));
      }
    }
    pageToken = StringMember(doc, "nextPageToken");
    if (pageToken.empty()) {
      // Only the last page carries the token for the next sync.
      listing.SyncToken = StringMember(doc, "nextSyncToken");
      return listing;
    }
  }
}

TduxGoogleCalendarSyncResult TduxGoogleCalendarStore::SyncCalendarList(
    TduxHTTP_Google_Cloud_Calendar_API_Client& aClient) {
  CheckWritable();
  // Read before FLock is taken here, since CalendarListSyncToken takes the lock itself.
  const std::string token = CalendarListSyncToken();
  TduxGoogleCalendarSyncResult result;
  auto fetch = [&](const std::string& aSyncToken) {
    return FetchAll(
        [&](const std::string& aPageToken, int& aStatus) {
          // Hidden entries too: a sync reports them anyway, so the first load must hold them as well.
          std::string reply = aClient.CalendarList_List(250, "", aPageToken, false, true, aSyncToken);
          aStatus = aClient.LastReplyStatus();
          return reply;
        },
        result);
  };
  TListing listing = fetch(token);
  // An empty stored token means a first load. A refused token is retried once as a full load; a
  // 410 on a full load is an error.
  result.FullLoad = token.empty();
  if (listing.Gone) {
    if (token.empty()) FailReply("", 410);
    result.FullLoad = true;
    listing = fetch("");
    if (listing.Gone) FailReply("", 410);
  }
  // All requests are done before the lock and the transaction are taken, so readers are not held
  // up during the network calls.
  Point("fetched");

  std::lock_guard<std::mutex> g(FLock);
  // The whole apply is one commit. Any exception rolls it back and leaves the old sync token, so
  // the next sync repeats the same changes.
  TTransaction t(FDb);
  bool first = true;
  // Reports "applying" once, at the first write.
  auto written = [&] {
    if (first) Point("applying");
    first = false;
  };
  TStatement dropEvents(FDb, "DELETE FROM events WHERE calendar_id = ?1");
  TStatement dropCalendar(FDb, "DELETE FROM calendars WHERE id = ?1");
  // Events go first, then the calendar. sqlite3_changes reflects the calendar delete, the last
  // statement run, so Removed lists only calendars that were stored.
  auto remove = [&](const std::string& aId) {
    dropEvents.Bind(1, aId).Run();
    dropCalendar.Bind(1, aId).Run();
    if (sqlite3_changes(FDb) > 0) result.Removed.push_back(aId);
    written();
  };
  // The stored JSON of each calendar before this sync, for telling new or changed entries apart.
  std::map<std::string, std::string> before;
  {
    TStatement s(FDb, "SELECT id, json FROM calendars");
    while (s.Step()) before[s.Text(0)] = s.Text(1);
  }
  int64_t position = 0;
  // A sync numbers after the highest stored position; e.g. with positions 0 to 4, the next listed
  // entry gets 5. A full load numbers from 0.
  if (!result.FullLoad) {
    TStatement s(FDb, "SELECT coalesce(max(position), -1) + 1 FROM calendars");
    if (s.Step()) position = s.Int(0);
  }
  // A full load puts the entries in the order of the listing; a sync adds new ones at the end.
  TStatement upsert(FDb, result.FullLoad
                             ? "INSERT INTO calendars(id, position, summary, summary_override, access_role, is_primary,"
                               " hidden, json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET"
                               " position = ?2, summary = ?3, summary_override = ?4, access_role = ?5,"
                               " is_primary = ?6, hidden = ?7, json = ?8"
                             : "INSERT INTO calendars(id, position, summary, summary_override, access_role, is_primary,"
                               " hidden, json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET"
                               " summary = ?3, summary_override = ?4, access_role = ?5, is_primary = ?6,"
                               " hidden = ?7, json = ?8");
  std::set<std::string> listed;
  for (const json& item : listing.Items) {
    const std::string id = StringMember(item, "id");
    // A deleted entry takes its events with it, and it is dropped from listed so the full load's
    // sweep below does not count it.
    if (BoolMember(item, "deleted")) {
      remove(id);
      listed.erase(id);
      continue;
    }
    listed.insert(id);
    const std::string text = item.dump();
    upsert.Bind(1, id)
        .Bind(2, position++)
        .Bind(3, StringMember(item, "summary"))
        .Bind(4, StringMember(item, "summaryOverride"))
        .Bind(5, StringMember(item, "accessRole"))
        .Bind(6, int64_t{BoolMember(item, "primary")})
        .Bind(7, int64_t{BoolMember(item, "hidden")})
        .Bind(8, text)
        .Run();
    const auto was = before.find(id);
    // Changed when the entry is new or its JSON text differs from what was stored.
    if (was == before.end() || was->second != text) result.Changed.push_back(id);
    written();
  }
  // Only a full load sees the whole list, so only then do unlisted calendars count as gone.
  if (result.FullLoad)
    for (const auto& [id, text] : before)
      if (!listed.count(id)) remove(id);
  const std::string now = std::to_string(NowMs());
  // Written even when empty; an empty token makes the next sync a full load.
  SetState(FDb, kListSyncToken, listing.SyncToken);
  SetState(FDb, kLastSyncedAt, now);
  Point("before-commit");
  t.Commit();
  // Set directly since FLock is held here; SetOffline would lock it again.
  FOffline = false;
  Point("committed");
  return result;
}

TduxGoogleCalendarSyncResult TduxGoogleCalendarStore::SyncEvents(TduxHTTP_Google_Cloud_Calendar_API_Client& aClient,
                                                                 const std::string& aCalendarId) {
  CheckWritable();
  // Calendar() takes FLock itself, so it runs before the lock below; the token used is this
  // calendar's own.
  const std::optional<TduxGoogleCalendarStoredCalendar> calendar = Calendar(aCalendarId);
  if (!calendar)
    throw EduxGoogleCalendarStore("The calendar " + aCalendarId + " is not in the offline copy's calendar list.");
  const std::string token = calendar->SyncToken;
  TduxGoogleCalendarSyncResult result;
  auto fetch = [&](const std::string& aSyncToken) {
    return FetchAll(
        [&](const std::string& aPageToken, int& aStatus) {
          // The series themselves, not their instances: a changed series is one item, and the same
          // parameters serve the first load and every sync after it.
          std::string reply =
              aClient.Event_List(aCalendarId, "", 0, FOptions.EventPageSize, "",
                                 aPageToken, "", "", "", false, false, false, aSyncToken, 0, 0, "", 0);
          aStatus = aClient.LastReplyStatus();
          return reply;
        },
        result);
  };
  TListing listing = fetch(token);
  result.FullLoad = token.empty();
  if (listing.Gone) {
    if (token.empty()) FailReply("", 410);
    result.FullLoad = true;
    listing = fetch("");
    if (listing.Gone) FailReply("", 410);
  }
  Point("fetched");

  std::lock_guard<std::mutex> g(FLock);
  TTransaction t(FDb);
  {
    // Checked again inside the transaction, since the calendar list may have changed while the
    // pages were fetched.
    TStatement s(FDb, "SELECT 1 FROM calendars WHERE id = ?1");
    s.Bind(1, aCalendarId);
    if (!s.Step())
      throw EduxGoogleCalendarStore("The calendar " + aCalendarId + " left the calendar list during the sync.");
  }
  bool first = true;
  auto written = [&] {
    if (first) Point("applying");
    first = false;
  };
  std::map<std::string, std::string> before;
  // A full load snapshots and then deletes all of the calendar's events, so rows missing from the
  // listing disappear; changes are worked out afterwards from the snapshot.
  if (result.FullLoad) {
    TStatement s(FDb, "SELECT id, json FROM events WHERE calendar_id = ?1");
    s.Bind(1, aCalendarId);
    while (s.Step()) before[s.Text(0)] = s.Text(1);
    TStatement(FDb, "DELETE FROM events WHERE calendar_id = ?1").Bind(1, aCalendarId).Run();
  }
  TStatement upsert(FDb,
                    "INSERT INTO events(calendar_id, id, status, all_day, recurring, recurring_event_id, start_ms,"
                    " end_ms, last_ms, updated_ms, json) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                    " ON CONFLICT(calendar_id, id) DO UPDATE SET status = ?3, all_day = ?4, recurring = ?5,"
                    " recurring_event_id = ?6, start_ms = ?7, end_ms = ?8, last_ms = ?9, updated_ms = ?10, json = ?11");
  // Removes a single event, or a series together with every stored instance that names it as its
  // series.
  TStatement drop(FDb, "DELETE FROM events WHERE calendar_id = ?1 AND (id = ?2 OR recurring_event_id = ?2)");
  std::map<std::string, std::string> kept;  // id: the text stored now
  for (const json& item : listing.Items) {
    const TduxGoogleCalendarStoredEvent e = EventRow(aCalendarId, item);
    // A cancelled single event or series is gone; a cancelled instance of a series stays, since it is what
    // leaves that date out of the series.
    if (e.Status == "cancelled" && e.RecurringEventId.empty()) {
      // Erased so that a row written earlier in this same listing is not counted as kept. In a
      // full load the rows were already deleted above, so nothing is dropped.
      kept.erase(e.Id);
      if (!result.FullLoad) {
        drop.Bind(1, aCalendarId).Bind(2, e.Id).Run();
        if (sqlite3_changes(FDb) > 0) result.Removed.push_back(e.Id);
        written();
      }
      continue;
    }
    kept[e.Id] = e.JSON;
    // A series is stored with last_ms INT64_MAX, so the range test in Events never drops it for
    // ending early; a single event lasts until its end.
    upsert.Bind(1, aCalendarId)
        .Bind(2, e.Id)
        .Bind(3, e.Status)
        .Bind(4, int64_t{e.AllDay})
        .Bind(5, int64_t{e.Recurring})
        .Bind(6, e.RecurringEventId)
        .Bind(7, e.StartMs)
        .Bind(8, e.EndMs)
        .Bind(9, e.Recurring ? INT64_MAX : e.EndMs)
        .Bind(10, e.UpdatedMs)
        .Bind(11, e.JSON)
        .Run();
    // A sync reports every written item as changed, without comparing it with the stored text.
    if (!result.FullLoad) result.Changed.push_back(e.Id);
    written();
  }
  if (result.FullLoad) {
    // A full load reports ids that are new or whose text differs as changed, and ids stored before
    // but not kept as removed.
    for (const auto& [id, text] : kept) {
      const auto was = before.find(id);
      if (was == before.end() || was->second != text) result.Changed.push_back(id);
    }
    for (const auto& [id, text] : before)
      if (!kept.count(id)) result.Removed.push_back(id);
  }
  const int64_t now = NowMs();
  // The token and the time are kept per calendar; lastSyncedAt in the state table is updated too.
  TStatement(FDb, "UPDATE calendars SET sync_token = ?2, synced_at = ?3 WHERE id = ?1")
      .Bind(1, aCalendarId)
      .Bind(2, listing.SyncToken)
      .Bind(3, now)
      .Run();
  SetState(FDb, kLastSyncedAt, std::to_string(now));
  Point("before-commit");
  t.Commit();
  FOffline = false;
  Point("committed");
  return result;
}
