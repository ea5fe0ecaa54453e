#pragma once
// Locked lists: a list of plain references and, on top of it, keyed lists of items.
// Each list has exactly one re-entrant lock held for the duration of one operation.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "duxWebSocket_Classes_SyncObjs.h"

enum class TduxThreadListType : unsigned char { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum class TDuplicates : unsigned char { dupIgnore, dupAccept, dupError };
enum class TListDirection : unsigned char { FromBeginning, FromEnd };

// A locked list of untyped references. It never owns what it holds.
class TduxThreadList {
public:
  TduxThreadList() = default;
  virtual ~TduxThreadList() = default;
  TduxThreadList(const TduxThreadList&) = delete;
  TduxThreadList& operator=(const TduxThreadList&) = delete;

  void Add(void* Item);
  void AddKey(void* Item, const std::string& aKey);
  void Delete(std::size_t Index);
  void DeleteKey(std::size_t Index, const std::string& aKey);
  void* GetValue(const std::string& aKey) const;
  virtual void Clear();

  // Takes the lock and hands out the inner list; the caller must call UnlockList afterwards.
  std::vector<void*>& LockList();
  void UnlockList();

  void Remove(void* Item);
  void RemoveItem(void* Item, TListDirection Direction);

  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates aValue) { FDuplicates = aValue; }
  bool IsEmpty() const;
  TduxThreadListType ListType() const { return TduxThreadListType::tdlOnlyThread; }
  void SetListType(TduxThreadListType) { FListType = TduxThreadListType::tdlOnlyThread; }

protected:
  // Called under the lock whenever the list may have changed other than through a keyed list's own
  // add, delete and lookup (so that what a derived list derives from FList can be redone).
  virtual void ListChanged() {}

  std::vector<void*> FList;
  mutable TduxCriticalSection FLock;

private:
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
  TduxThreadListType FListType = TduxThreadListType::tdlOnlyThread;
};

// Base of every item kept in a keyed list: a text key and a sort order.
class TduxQueueItemBase {
public:
  TduxQueueItemBase() = default;
  virtual ~TduxQueueItemBase() = default;
  TduxQueueItemBase(const TduxQueueItemBase&) = delete;
  TduxQueueItemBase& operator=(const TduxQueueItemBase&) = delete;

  virtual int64_t GetOrder() const { return FOrder; }
  virtual std::string GetID() const { return FID; }
  int64_t Order() const { return GetOrder(); }
  void SetOrder(int64_t aValue) { FOrder = aValue; }
  std::string ID() const { return GetID(); }
  void SetID(const std::string& aValue) { FID = aValue; }

protected:
  int64_t FOrder = 0;
  std::string FID;
};

class TduxQueueCommon : public TduxThreadList {
public:
  TduxQueueCommon() = default;
  ~TduxQueueCommon() override;

  // Walks from the last entry to the first, destroying owned items, then empties the list.
  void Clear() override;
  std::size_t Count() const;
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool aValue) { FOwnObjects = aValue; }

protected:
  bool FOwnObjects = false;
};

class TduxQueueBase : public TduxQueueCommon {
public:
  // Appends under the lock; no duplicate check. With OwnObjects set the list takes ownership.
  virtual void AddItem(TduxQueueItemBase* aItem);
  // With the index on, looking an item up by ID (GetItem, DeleteItem) no longer walks the list. What the
  // list does stays the same, provided an item's ID does not change while it is in the list. Off by default.
  void SetIndexed(bool aValue);
  bool Indexed() const;

  bool DeleteItem(const std::string& aID);
  bool DeleteItem(std::size_t Index);
  // DeleteItem(aItem->ID()) then the append of this class's AddItem (an override is not called), in one
  // lookup when the index is on.
  void ReplaceItem(TduxQueueItemBase* aItem);
  TduxQueueItemBase* GetItem(const std::string& aID) const;
  TduxQueueItemBase* GetItem(std::size_t Index) const { return GetItemByIndex(Index); }
  virtual TduxQueueItemBase* GetItemByIndex(std::size_t Index) const;

  // Convenience for owning lists: hands the item to the list and returns it.
  template <class T>
  T* Add(std::unique_ptr<T> aItem) {
    T* p = aItem.release();
    AddItem(p);
    return p;
  }

protected:
  void ListChanged() override { FIndexStale = true; }

private:
  // Brings the index up to date with FList (under the lock).
  void EnsureIndex() const;
  void IndexAdd(TduxQueueItemBase* aItem) const;
  void IndexRemove(TduxQueueItemBase* aItem);

  // The items of one ID in list order: the first apart, so that the usual single one costs no vector.
  struct TIndexSlot {
    TduxQueueItemBase* First = nullptr;
    std::vector<TduxQueueItemBase*> More;
  };
  // ID -> its items; rebuilt from FList when stale.
  mutable std::unordered_map<std::string, TIndexSlot> FIndex;
  mutable bool FIndexStale = false;
  bool FIndexed = false;
};

class TduxQueue : public TduxQueueBase {
public:
  void SortByOrder(bool aAscending);
};

// Typed view for lists whose items are all of one class.
template <class T>
class TduxQueueOf : public TduxQueue {
public:
  T* GetItem(const std::string& aID) const { return static_cast<T*>(TduxQueue::GetItem(aID)); }
  T* GetItem(std::size_t Index) const { return static_cast<T*>(TduxQueue::GetItemByIndex(Index)); }
  T* operator[](std::size_t Index) const { return GetItem(Index); }
};
