#pragma once
// The sandbox's data folder: a snapshot of the whole state ("state.json") and a journal of the changes made
// since ("journal"), so that a change costs one appended line, not a rewrite of everything. A change is on
// disk once the journal has been flushed past it; one flush covers every change that queued up meanwhile.
// The journal is folded into a new snapshot when it outgrows the last one, at every start and at a stop.
//
// Snapshot: the state as TduxSandboxServer::SaveState has always written it, plus "journalSeq", the last
// journal record it includes (0 or absent: none). Journal: one record per line, "<crc32 in 8 hex digits>
// <JSON>\n", the JSON {"seq":n, "calendar"|"oauth2": change}. A record whose line is incomplete or whose
// checksum fails at the end of the journal is a write a crash cut short (never acknowledged) and is
// dropped; anywhere else it means damage.
//
// A lock file ("lock", holding the owner's process id) keeps a second sandbox out of a folder in use; the
// lock goes with the process however it ends.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

class TduxSandboxJournal {
public:
  // Fold the journal into a new snapshot once it holds at least this many bytes and more than the last
  // snapshot (so a write costs on average a constant share of a snapshot, whatever the state's size).
  static constexpr uint64_t kDefaultSnapshotBytes = 4u * 1024 * 1024;

  explicit TduxSandboxJournal(std::string aFolder, uint64_t aSnapshotBytes = kDefaultSnapshotBytes);
  // Stops the writer (committing what is queued) and gives up the lock.
  ~TduxSandboxJournal();
  TduxSandboxJournal(const TduxSandboxJournal&) = delete;
  TduxSandboxJournal& operator=(const TduxSandboxJournal&) = delete;

  // Creates the folder when needed and takes its lock; throws std::runtime_error "DIR is in use by process
  // N" when another sandbox has it. Then removes the temporary files a stop in the middle of a snapshot
  // left behind.
  void Open();
  // The snapshot with the journal's changes applied (checked as far as the format goes; the parts' own
  // LoadState check the rest). False when the folder has no state yet. Throws std::runtime_error naming the
  // file for a damaged state, changing nothing on disk.
  bool Load(nlohmann::json& aState);
  std::string StateFile() const { return FFolder + "/state.json"; }

  // Writes aCapture() (the whole state) as the new snapshot and empties the journal. Only while the writer
  // is not running (at start and stop).
  void Snapshot(const std::function<nlohmann::json()>& aCapture);
  // Writes a snapshot without touching the journal (safe while the writer runs: what the journal holds
  // beyond the snapshot is replayed over it).
  void WriteSnapshot(const std::function<nlohmann::json()>& aCapture);

  // The writer thread: commits queued records, calls aCommitted after each flush (and after a failure),
  // and folds the journal into a snapshot of aCapture() when it has grown enough.
  void StartWriter(std::function<nlohmann::json()> aCapture, std::function<void()> aCommitted);
  // Commits what is queued and ends the writer.
  void StopWriter();

  // Queues one change ({"calendar": ...} or {"oauth2": ...}); any thread. Returns its sequence number.
  uint64_t Append(const std::string& aPart, const nlohmann::json& aChange);
  uint64_t Queued() const;
  uint64_t Committed() const;
  // A flush failed: nothing after Committed() will reach the disk in this run.
  bool Failed() const;

private:
  void WriterLoop();
  bool WriteBatch(const std::string& aText);
  void Fold();
  uint64_t SaveSnapshot(const nlohmann::json& aState, uint64_t aSeq);
  void OpenJournal();

  std::string FFolder;
  uint64_t FSnapshotBytes;
  int FLockFd = -1;
  int FJournalFd = -1;  // the writer's, while it runs
  uint64_t FJournalSize = 0, FLastSnapshotSize = 0;
  std::mutex FSnapshotLock;  // one snapshot at a time

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::string FPending;  // records queued, not yet written
  uint64_t FPendingLast = 0;
  uint64_t FQueued = 0, FCommitted = 0;
  bool FFailed = false, FStop = false;
  std::thread FWriter;
  std::function<nlohmann::json()> FCapture;
  std::function<void()> FOnCommitted;
};

// Test hook: with VANTREL_SANDBOX_KILL_AT="<point>:<n>" in the environment the process kills itself
// (SIGKILL) the n-th time it reaches that point of the save path (journal-write, journal-sync,
// journal-synced, snapshot-write, snapshot-renamed).
void SandboxKillPoint(const char* aPoint);
