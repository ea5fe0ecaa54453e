/*
 * Keeps the sandbox's state on disk as a snapshot file plus an append-only journal of checksummed
 * JSON lines, in a folder held by an flock on a lock file. Open takes the lock and clears leftover
 * temporary snapshots. Load parses the snapshot and replays, through TReplay, the journal records
 * numbered after its journalSeq. Append queues records under FLock; WriterLoop, started by
 * StartWriter, swaps out everything queued, writes and fdatasyncs it as one batch and advances
 * FCommitted. When the journal has grown past both the threshold and the last snapshot, Fold
 * writes a new snapshot from the capture callback and empties the journal; every snapshot path
 * serializes on FSnapshotLock.
 */
#include "duxSandbox_Journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

namespace {

// Written into each snapshot by SaveSnapshot and compared by Load together with kStateVersion; a
// snapshot where either differs is rejected as damaged.
constexpr const char* kStateFormat = "vantrel-sandbox-state";
constexpr int kStateVersion = 1;
// Both names are relative to FFolder; the journal is appended to while the writer runs, and the
// lock file holds the owner's process id.
constexpr const char* kJournalName = "journal";
constexpr const char* kLockName = "lock";
// Snapshot files are written as ".state.json.XXXXXX" and renamed into place.
constexpr const char* kTempPrefix = ".state.json.";
// Sequence numbers and counters stay within what every JSON reader keeps exact.
constexpr uint64_t kMaxCount = 1ull << 53;

// The errno default is read when the call is made, so callers that make further system calls
// (close, unlink) before building the message save errno first and pass it in, as Open and
// SaveSnapshot do.
std::string SystemError(const std::string& aWhat, int aError = errno) { return aWhat + ": " + std::strerror(aError); }

// Indent -1 gives one line with every newline inside strings escaped, so a record always fits one
// journal line; bytes that are not UTF-8 are replaced instead of throwing.
std::string Dump(const json& aValue) { return aValue.dump(-1, ' ', false, json::error_handler_t::replace); }

// Always 8 lowercase hex digits, zero-padded: a checksum of 0x1a2b comes out as "00001a2b". Load
// compares this text exactly, so uppercase digits would fail the check.
std::string Crc(std::string_view aText) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx",
                crc32(0, reinterpret_cast<const Bytef*>(aText.data()), static_cast<uInt>(aText.size())));
  return hex;
}

// write may take fewer bytes than asked, so the loop resumes at the offset written so far; EINTR
// is retried, while any other error or a zero-byte write returns false with errno left as write
// set it.
bool WriteAll(int aFd, const char* aData, std::size_t aSize) {
  for (std::size_t done = 0; done < aSize;) {
    ssize_t n = ::write(aFd, aData + done, aSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Syncing the directory makes a created, renamed or unlinked entry survive a crash; when the
// folder cannot be opened the sync is silently skipped.
void SyncFolder(const std::string& aFolder) {
  int dir = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// A whole number 0..2^53 (not a fraction, not negative, not beyond what the counters can reach).
uint64_t Count(const json& aValue, const char* aName) {
  // Signed and unsigned JSON integers are both accepted when non-negative and at most 2^53; a
  // float such as 3.0 passes neither test and throws, as do strings and negatives.
  if (aValue.is_number_unsigned() && aValue.get<uint64_t>() <= kMaxCount) return aValue.get<uint64_t>();
  if (aValue.is_number_integer() && aValue.get<int64_t>() >= 0 && static_cast<uint64_t>(aValue.get<int64_t>()) <= kMaxCount)
    return static_cast<uint64_t>(aValue.get<int64_t>());
  throw std::runtime_error(std::string(aName) + " is not a count");
}

// The records of the journal after the snapshot's, applied to the snapshot. The calendars and channels,
// lists in the snapshot, are indexed by id while the records go over them.
class TReplay {
public:
  // Calendars stay in place and are indexed by position; channels are moved out of the snapshot
  // list into FChannels keyed "id resourceId", so the list holds moved-from values until Finish
  // replaces it.
  explicit TReplay(json& aState) : FState(aState) {
    json& store = FState.at("calendar");
    json& calendars = store.at("calendars");
    if (!calendars.is_array()) throw std::runtime_error("calendars is not a list");
    for (std::size_t i = 0; i < calendars.size(); ++i) FCalendars[calendars[i].at("id").get<std::string>()] = i;
    for (json& channel : store.at("channels"))
      FChannels[channel.at("id").get<std::string>() + " " + channel.at("resourceId").get<std::string>()] =
          std::move(channel);
  }

  // A record may carry both parts; each is applied on its own, and a record with neither changes
  // nothing.
  void Apply(const json& aRecord) {
    if (aRecord.contains("calendar")) ApplyCalendar(aRecord["calendar"]);
    if (aRecord.contains("oauth2")) ApplyOAuth2(aRecord["oauth2"]);
  }

  // Must run after the last Apply. Channels come back in the map's key order, sorted by "id
  // resourceId", not in their original order.
  void Finish() {
    json channels = json::array();
    for (auto& [key, channel] : FChannels) channels.push_back(std::move(channel));
    FState["calendar"]["channels"] = std::move(channels);
  }

private:
  // The runtime_error for an unknown id is caught by Load and reported as a damaged journal.
  json& Calendar(const std::string& aId) {
    auto it = FCalendars.find(aId);
    if (it == FCalendars.end()) throw std::runtime_error("a change names an unknown calendar");
    return FState["calendar"]["calendars"][it->second];
  }

  // A null value means deletion, which is how changes mark removed events, ACL rules, entries and
  // revoked refresh tokens; erasing a key that is absent does nothing.
  static void Put(json& aObject, const std::string& aKey, const json& aValue) {
    if (!aObject.is_object()) throw std::runtime_error("a changed part is not an object");
    if (aValue.is_null())
      aObject.erase(aKey);
    else
      aObject[aKey] = aValue;
  }

  // The head list is applied first so that events, ACL rules and clears later in the same record
  // can name a calendar the record itself creates.
  void ApplyCalendar(const json& aChange) {
    json& store = FState["calendar"];
    for (const json& head : aChange.at("calendars")) {
      std::string id = head.at("id").get<std::string>();
      auto it = FCalendars.find(id);
      if (it == FCalendars.end()) {
        // A new calendar starts with empty events and acl objects, overwriting any the head
        // carries; an existing one has only the head's keys overwritten and keeps the rest.
        json made = head;
        made["events"] = json::object();
        made["acl"] = json::object();
        // The index is the size before the push, which is the position the new calendar takes.
        FCalendars[id] = store["calendars"].size();
        store["calendars"].push_back(std::move(made));
      } else {
        json& cal = store["calendars"][it->second];
        for (const auto& [name, value] : head.items()) cal[name] = value;
      }
    }
    // Clears run before event changes, so a record that clears a calendar and adds events leaves
    // only those events.
    for (const json& id : aChange.at("cleared")) Calendar(id.get<std::string>())["events"] = json::object();
    // Each event change is [calendarId, eventKey, value or null], and each ACL change below has
    // the same shape.
    for (const json& e : aChange.at("events"))
      Put(Calendar(e.at(0).get<std::string>()).at("events"), e.at(1).get<std::string>(), e.at(2));
    for (const json& r : aChange.at("acl"))
      Put(Calendar(r.at(0).get<std::string>()).at("acl"), r.at(1).get<std::string>(), r.at(2));
    for (const json& e : aChange.at("entries")) {
      // A user is created on demand; one stored as anything but an object is replaced by an empty
      // object before its entries are set.
      json& user = store["users"][e.at(0).get<std::string>()];
      if (!user.is_object()) user = json::object();
      if (!user.contains("entries")) user["entries"] = json::object();
      Put(user["entries"], e.at(1).get<std::string>(), e.at(2));
    }
    // The key has the same "id resourceId" form the constructor builds, so a change replaces or
    // removes the snapshot's channel of that id and resource.
    for (const json& c : aChange.at("channels")) {
      std::string key = c.at(0).get<std::string>();
      if (c.at(1).is_null())
        FChannels.erase(key);
      else
        FChannels[key] = c.at(1);
    }
    const json& meta = aChange.at("meta");
    // The counters only grow; a snapshot may have seen later values than the records it overlaps.
    store["epoch"] = meta.at("epoch");
    store["storeId"] = meta.at("storeId");
    // Example: a store at change 12 and a record's meta at 10 stays at 12; a value that is not a
    // count throws and marks the journal as damaged.
    for (const char* name : {"change", "snapshotSerial"})
      store[name] = std::max(Count(store.at(name), name), Count(meta.at(name), name));
  }

  // Refresh tokens are merged one by one (null revokes), while the service accounts are replaced
  // as a whole.
  void ApplyOAuth2(const json& aChange) {
    json& oauth2 = FState["oauth2"];
    if (aChange.contains("refreshTokens"))
      for (const auto& [token, grant] : aChange["refreshTokens"].items()) Put(oauth2.at("refreshTokens"), token, grant);
    if (aChange.contains("serviceAccounts")) oauth2["serviceAccounts"] = aChange["serviceAccounts"];
  }

  json& FState;
  std::map<std::string, std::size_t> FCalendars;
  std::map<std::string, json> FChannels;
};

// Read once from the environment. rfind splits at the last colon, so a point name may itself
// contain colons; a count that atol reads as 0 or less disables the hook.
struct TKillPoint {
  std::string Point;
  long Count = 0;
  std::atomic<long> Seen{0};
  TKillPoint() {
    const char* text = std::getenv("VANTREL_SANDBOX_KILL_AT");
    if (!text) return;
    std::string value = text;
    std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) return;
    Point = value.substr(0, colon);
    Count = std::atol(value.c_str() + colon + 1);
  }
};

}  // namespace

// The static is initialized once even with several threads; the atomic counter makes each crossing
// count once, so "journal-sync:3" kills the process on exactly the third sync.
void SandboxKillPoint(const char* aPoint) {
  static TKillPoint kill;
  if (kill.Count <= 0 || kill.Point != aPoint) return;
  if (kill.Seen.fetch_add(1) + 1 == kill.Count) ::kill(::getpid(), SIGKILL);
}

TduxSandboxJournal::TduxSandboxJournal(std::string aFolder, uint64_t aSnapshotBytes)
    : FFolder(std::move(aFolder)), FSnapshotBytes(aSnapshotBytes) {}

// The writer is stopped first so its last batch is written while the folder lock is still held.
TduxSandboxJournal::~TduxSandboxJournal() {
  StopWriter();
  if (FLockFd >= 0) ::close(FLockFd);
}

// The folder is made owner-only; an existing folder is accepted as it is.
void TduxSandboxJournal::Open() {
  if (::mkdir(FFolder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(SystemError("Cannot create the data folder " + FFolder));
  std::string lockFile = FFolder + "/" + kLockName;
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(SystemError("Cannot open the lock file " + lockFile));
  // flock belongs to this open file, so a second sandbox in the same process is kept out too, and the
  // kernel drops it when the process ends in any way.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can overwrite it.
    int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      throw std::runtime_error(SystemError("Cannot lock " + lockFile, error));
    }
    // The zeroed buffer and the read of one byte less keep the text terminated for atol, which
    // reads only the leading digits; an empty or unreadable file reports the owner as unknown.
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    long pid = n > 0 ? std::atol(text) : 0;
    throw std::runtime_error(FFolder + " is in use by process " + (pid > 0 ? std::to_string(pid) : "unknown"));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters: writing "987\n" over an old "12345\n" would otherwise leave
  // "987\n5\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error(SystemError("Cannot write the lock file " + lockFile, error));
  }
  FLockFd = fd;
  // Only now is it safe: an owner that is alive may be writing one of these.
  if (DIR* dir = ::opendir(FFolder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0)
        ::unlink((FFolder + "/" + entry->d_name).c_str());
    ::closedir(dir);
  }
}

// Expects Open to have taken the lock. On any throw nothing on disk changes and aState is left as
// it was.
bool TduxSandboxJournal::Load(json& aState) {
  std::string file = StateFile();
  std::string damaged = "The sandbox state " + file + " is damaged or of another version; remove it to begin anew.";
  std::ifstream in(file, std::ios::binary);
  std::string journalFile = FFolder + "/" + kJournalName;
  // A missing state file is only acceptable with no journal beside it; any other reason the open
  // failed is an error.
  if (!in) {
    if (errno != ENOENT) throw std::runtime_error(SystemError("Cannot read the sandbox state " + file));
    // Every journal begins after a snapshot; one without is not ours to guess about.
    if (::access(journalFile.c_str(), F_OK) == 0)
      throw std::runtime_error("The sandbox journal " + journalFile + " has no state file beside it; remove it to begin anew.");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(SystemError("Cannot read the sandbox state " + file));
  // The first fold compares the journal against this size, so a journal must outgrow the loaded
  // snapshot before it is folded.
  FLastSnapshotSize = text.str().size();
  // Parsing without exceptions turns a syntax error into a discarded value, which the check below
  // reports as damage.
  json state = json::parse(text.str(), nullptr, false);
  if (state.is_discarded() || !state.is_object() || state.value("format", std::string()) != kStateFormat ||
      !state.contains("version") || state["version"] != kStateVersion || !state.contains("calendar") ||
      !state.contains("oauth2"))
    throw std::runtime_error(damaged);
  uint64_t snapshotSeq = 0;
  try {
    // An absent journalSeq counts as 0, so every record in the journal is replayed.
    if (state.contains("journalSeq")) snapshotSeq = Count(state["journalSeq"], "journalSeq");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("The sandbox state " + file + " is damaged (" + e.what() + "); remove it to begin anew.");
  }
  // Removed so the returned state has the shape SaveSnapshot is given, which adds it back.
  state.erase("journalSeq");

  std::ifstream journal(journalFile, std::ios::binary);
  uint64_t last = snapshotSeq;
  if (journal) {
    std::stringstream all;
    all << journal.rdbuf();
    std::string lines = all.str();
    try {
      // TReplay's constructor throws json errors when the calendar store lacks its lists; they are
      // caught below like any damage.
      TReplay replay(state);
      std::size_t pos = 0, number = 0;
      bool torn = false;
      while (pos < lines.size()) {
        ++number;
        std::size_t end = lines.find('\n', pos);
        std::string_view line(lines.data() + pos, (end == std::string::npos ? lines.size() : end) - pos);
        pos = end == std::string::npos ? lines.size() : end + 1;
        json record;
        // A line counts only when it ends with a newline and is at least 10 characters long: 8 hex
        // digits, a space, and JSON whose checksum matches.
        bool good = end != std::string::npos && line.size() > 9 && line[8] == ' ' &&
                    Crc(line.substr(9)) == line.substr(0, 8);
        if (good) {
          record = json::parse(line.substr(9), nullptr, false);
          good = record.is_object() && record.contains("seq");
        }
        // Bad lines are skipped but remembered; a good line after any of them throws, so only a
        // bad tail is dropped.
        if (!good) {
          // Only a write a crash cut short may be bad, and nothing follows it.
          torn = true;
          continue;
        }
        if (torn)
          throw std::runtime_error("a damaged record before line " + std::to_string(number));
        uint64_t seq = Count(record["seq"], "seq");
        // Records the snapshot already covers remain after WriteSnapshot or a crash between a
        // fold's rename and its truncate. Example: with snapshotSeq 5 and records 4 to 8, 4 and 5
        // are skipped and 6, 7 and 8 must follow in order; a jump from 6 to 8 throws.
        if (seq <= snapshotSeq) continue;
        if (seq != last + 1) throw std::runtime_error("record " + std::to_string(seq) + " out of order");
        replay.Apply(record);
        last = seq;
      }
      replay.Finish();
    } catch (const json::exception& e) {
      throw std::runtime_error("The sandbox journal " + journalFile + " is damaged (" + e.what() + "); remove it to begin anew.");
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("The sandbox journal " + journalFile + " is damaged (" + e.what() + "); remove it to begin anew.");
    }
  } else if (errno != ENOENT) {
    throw std::runtime_error(SystemError("Cannot read the sandbox journal " + journalFile));
  }
  std::lock_guard lock(FLock);
  // All three counters start at the last record replayed, so the next Append continues the
  // numbering at last + 1.
  FQueued = FCommitted = FPendingLast = last;
  aState = std::move(state);
  return true;
}

uint64_t TduxSandboxJournal::SaveSnapshot(const json& aState, uint64_t aSeq) {
  // Copied so the format keys can be added without touching the caller's state.
  json state = aState;
  state["format"] = kStateFormat;
  state["version"] = kStateVersion;
  state["journalSeq"] = aSeq;
  std::string text = Dump(state);
  // The state holds secrets (refresh tokens, client secrets): only the owner may read it. It replaces the
  // old file in one step, so a stop at any moment leaves the old snapshot or the new one.
  std::string temp = FFolder + "/" + kTempPrefix + "XXXXXX";
  // mkostemp replaces the XXXXXX in the string itself; the name keeps kTempPrefix, so Open removes
  // it if a stop leaves it behind.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(SystemError("Cannot write the sandbox state in " + FFolder));
  // The fsync comes before the rename, so the name never points at a file whose contents are not
  // yet on disk.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  int error = errno;
  // A close error replaces the saved errno only when everything before it worked, so the message
  // reports the first failure.
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  SandboxKillPoint("snapshot-write");
  std::string target = StateFile();
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    throw std::runtime_error(SystemError("Cannot write the sandbox state " + target, error));
  }
  // Syncing the folder makes the rename itself durable. The returned byte count becomes
  // FLastSnapshotSize, the other half of the fold test.
  SyncFolder(FFolder);
  SandboxKillPoint("snapshot-renamed");
  return text.size();
}

void TduxSandboxJournal::WriteSnapshot(const std::function<json()>& aCapture) {
  std::lock_guard snapshot(FSnapshotLock);
  // Everything up to here is in the capture, which is taken after; later records replay over it.
  uint64_t seq = Queued();
  FLastSnapshotSize = SaveSnapshot(aCapture(), seq);
}

// Precondition: the writer is stopped, so the journal may be unlinked without a file descriptor
// still appending to it.
void TduxSandboxJournal::Snapshot(const std::function<json()>& aCapture) {
  std::lock_guard snapshot(FSnapshotLock);
  uint64_t seq = Queued();
  FLastSnapshotSize = SaveSnapshot(aCapture(), seq);
  std::string journalFile = FFolder + "/" + kJournalName;
  // A journal that does not exist is fine; the folder is synced only when an entry was actually
  // removed.
  if (::unlink(journalFile.c_str()) == 0) SyncFolder(FFolder);
  std::lock_guard lock(FLock);
  // What was queued is in the snapshot now.
  if (FPendingLast <= seq) FPending.clear();
  // max keeps Committed from going backwards when the writer had already flushed beyond seq.
  FCommitted = std::max(FCommitted, seq);
  FJournalSize = 0;
}

void TduxSandboxJournal::OpenJournal() {
  std::string journalFile = FFolder + "/" + kJournalName;
  // O_APPEND puts every write at the end, even after Fold truncates the file through this same
  // descriptor.
  FJournalFd = ::open(journalFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FJournalFd < 0) throw std::runtime_error(SystemError("Cannot open the sandbox journal " + journalFile));
  struct stat info {};
  // Records left from an earlier run count toward the fold threshold; when fstat fails the size
  // starts at 0.
  FJournalSize = ::fstat(FJournalFd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  // The file's own entry must survive a crash for the records in it to count.
  SyncFolder(FFolder);
}

// Expects Open and Load to have run; the journal is opened before the thread starts, so the first
// batch always has a descriptor.
void TduxSandboxJournal::StartWriter(std::function<json()> aCapture, std::function<void()> aCommitted) {
  OpenJournal();
  FCapture = std::move(aCapture);
  FOnCommitted = std::move(aCommitted);
  {
    std::lock_guard lock(FLock);
    FStop = false;
  }
  // The thread uses this object; the destructor's StopWriter joins it before any member goes away.
  FWriter = std::thread([this] { WriterLoop(); });
}

// FStop is set under FLock so the writer's wait cannot miss it; the writer returns only once
// FPending is empty, so queued records are written first. Calling this a second time only repeats
// the harmless steps.
void TduxSandboxJournal::StopWriter() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FWriter.joinable()) FWriter.join();
  if (FJournalFd >= 0) {
    ::close(FJournalFd);
    FJournalFd = -1;
  }
}

// Numbering and queuing happen under one lock, so records sit in FPending in seq order. Each line
// is CRC, space, JSON and newline, the exact layout Load checks. After a failure records are still
// numbered, but the writer drops them.
uint64_t TduxSandboxJournal::Append(const std::string& aPart, const json& aChange) {
  std::lock_guard lock(FLock);
  uint64_t seq = ++FQueued;
  std::string text = Dump(json{{"seq", seq}, {aPart, aChange}});
  FPending += Crc(text);
  FPending += ' ';
  FPending += text;
  FPending += '\n';
  FPendingLast = seq;
  FWake.notify_all();
  return seq;
}

uint64_t TduxSandboxJournal::Queued() const {
  std::lock_guard lock(FLock);
  return FQueued;
}

uint64_t TduxSandboxJournal::Committed() const {
  std::lock_guard lock(FLock);
  return FCommitted;
}

bool TduxSandboxJournal::Failed() const {
  std::lock_guard lock(FLock);
  return FFailed;
}

// Runs on the writer thread without FLock. FJournalSize grows only after the data is synced; on
// failure errno is left for WriterLoop to report.
bool TduxSandboxJournal::WriteBatch(const std::string& aText) {
  SandboxKillPoint("journal-write");
  if (!WriteAll(FJournalFd, aText.data(), aText.size())) return false;
  SandboxKillPoint("journal-sync");
  if (::fdatasync(FJournalFd) != 0) return false;
  FJournalSize += aText.size();
  return true;
}

// Runs on the writer thread. When SaveSnapshot throws, the journal is left untouched; a crash
// after the rename but before the truncate leaves records at or below seq, which Load skips.
void TduxSandboxJournal::Fold() {
  std::lock_guard snapshot(FSnapshotLock);
  // Committed rather than Queued: only records already written to the journal can be truncated
  // away with it.
  uint64_t seq = Committed();
  // The capture is taken after every record up to seq was applied in memory; records after seq that it
  // may also show are written to the new journal and replay over it to the same result.
  FLastSnapshotSize = SaveSnapshot(FCapture(), seq);
  if (::ftruncate(FJournalFd, 0) != 0 || ::fsync(FJournalFd) != 0)
    throw std::runtime_error(SystemError("Cannot empty the sandbox journal in " + FFolder));
  FJournalSize = 0;
}

void TduxSandboxJournal::WriterLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    // Wakes for new records or a stop; spurious wakeups re-check the predicate.
    FWake.wait(lock, [this] { return !FPending.empty() || FStop; });
    // Once a flush has failed, everything queued is thrown away on each wake, so FPending cannot
    // grow without bound.
    if (FPending.empty() || FFailed) {
      if (FStop) return;
      FPending.clear();
      continue;
    }
    // Everything queued meanwhile goes out with one flush.
    std::string batch;
    // Swapping takes all pending text and leaves FPending empty, so Append can keep queuing while
    // the lock is released for the I/O.
    batch.swap(FPending);
    // Read under the same lock as the swap, so it is the seq of the last record in this batch.
    uint64_t last = FPendingLast;
    lock.unlock();
    int error = 0;
    bool ok = WriteBatch(batch);
    if (!ok) error = errno;
    lock.lock();
    if (ok) {
      // Example: a batch holding records 8 to 11 moves Committed from 7 to 11 at once.
      FCommitted = last;
    } else {
      FFailed = true;
      std::fprintf(stderr, "vantrel-sandbox: %s\n",
                   SystemError("Cannot write the sandbox journal in " + FFolder, error).c_str());
    }
    lock.unlock();
    if (ok) SandboxKillPoint("journal-synced");
    // Called without FLock, so the callback may call Committed or Failed; after a failure it lets
    // waiters see Failed.
    if (FOnCommitted) FOnCommitted();
    // Example: with a 4 MiB threshold and a 10 MiB last snapshot, the fold waits until the journal
    // is larger than 10 MiB.
    if (ok && FJournalSize >= FSnapshotBytes && FJournalSize > FLastSnapshotSize) {
      try {
        Fold();
      } catch (const std::exception& e) {
        // The journal still holds everything; the next fold tries again.
        std::fprintf(stderr, "vantrel-sandbox: %s\n", e.what());
      }
    }
    // Relocked because the wait at the top of the loop needs the lock held.
    lock.lock();
  }
}
