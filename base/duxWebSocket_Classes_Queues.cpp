#include "duxWebSocket_Classes_Queues.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace {

std::string IndexError(std::size_t Index) {
  return "List index out of bounds (" + std::to_string(Index) + ")";
}

}  // namespace

// ---- TduxThreadList -------------------------------------------------------------------------

void TduxThreadList::Add(void* Item) {
  std::lock_guard guard(FLock);
  switch (FDuplicates) {
    case TDuplicates::dupIgnore:
      if (std::find(FList.begin(), FList.end(), Item) == FList.end()) FList.push_back(Item);
      ListChanged();
      break;
    case TDuplicates::dupAccept:
      FList.push_back(Item);
      ListChanged();
      break;
    case TDuplicates::dupError:
      if (std::find(FList.begin(), FList.end(), Item) != FList.end()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "List does not allow duplicates ($0%zx)", reinterpret_cast<std::size_t>(Item));
        throw std::runtime_error(buf);
      }
      FList.push_back(Item);
      ListChanged();
      break;
  }
}

void TduxThreadList::AddKey(void* Item, const std::string&) { Add(Item); }

void TduxThreadList::Delete(std::size_t Index) {
  std::lock_guard guard(FLock);
  if (Index >= FList.size()) throw std::out_of_range(IndexError(Index));
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(Index));
  ListChanged();
}

void TduxThreadList::DeleteKey(std::size_t Index, const std::string&) { Delete(Index); }

void* TduxThreadList::GetValue(const std::string&) const { return nullptr; }

void TduxThreadList::Clear() {
  std::lock_guard guard(FLock);
  FList.clear();
  ListChanged();
}

std::vector<void*>& TduxThreadList::LockList() {
  FLock.Acquire();
  // Whoever holds the inner list may change it in any way.
  ListChanged();
  return FList;
}

void TduxThreadList::UnlockList() { FLock.Release(); }

void TduxThreadList::Remove(void* Item) { RemoveItem(Item, TListDirection::FromBeginning); }

void TduxThreadList::RemoveItem(void* Item, TListDirection Direction) {
  std::lock_guard guard(FLock);
  if (Direction == TListDirection::FromBeginning) {
    auto it = std::find(FList.begin(), FList.end(), Item);
    if (it != FList.end()) FList.erase(it);
  } else {
    auto it = std::find(FList.rbegin(), FList.rend(), Item);
    if (it != FList.rend()) FList.erase(std::next(it).base());
  }
  ListChanged();
}

bool TduxThreadList::IsEmpty() const {
  std::lock_guard guard(FLock);
  return FList.empty();
}

// ---- TduxQueueCommon ------------------------------------------------------------------------

TduxQueueCommon::~TduxQueueCommon() { TduxQueueCommon::Clear(); }

void TduxQueueCommon::Clear() {
  {
    std::lock_guard guard(FLock);
    while (!FList.empty()) {
      auto* item = static_cast<TduxQueueItemBase*>(FList.back());
      FList.pop_back();
      if (FOwnObjects) {
        try {
          delete item;
        } catch (...) {
          // A failing destructor must not keep the rest of the list alive.
        }
      }
    }
  }
  TduxThreadList::Clear();
}

std::size_t TduxQueueCommon::Count() const {
  std::lock_guard guard(FLock);
  return FList.size();
}

// ---- TduxQueueBase --------------------------------------------------------------------------

void TduxQueueBase::SetIndexed(bool aValue) {
  std::lock_guard guard(FLock);
  FIndexed = aValue;
  FIndex.clear();
  FIndexStale = aValue;
}

bool TduxQueueBase::Indexed() const {
  std::lock_guard guard(FLock);
  return FIndexed;
}

void TduxQueueBase::EnsureIndex() const {
  if (!FIndexStale) return;
  FIndex.clear();
  for (void* p : FList) {
    auto* item = static_cast<TduxQueueItemBase*>(p);
    IndexAdd(item);
  }
  FIndexStale = false;
}

void TduxQueueBase::IndexAdd(TduxQueueItemBase* aItem) const {
  auto [it, added] = FIndex.try_emplace(aItem->ID());
  if (added) {
    it->second.First = aItem;
  } else {
    it->second.More.push_back(aItem);
  }
}

void TduxQueueBase::IndexRemove(TduxQueueItemBase* aItem) {
  auto it = FIndex.find(aItem->ID());
  if (it == FIndex.end()) return;
  TIndexSlot& slot = it->second;
  if (slot.First != aItem) {
    const auto pos = std::find(slot.More.begin(), slot.More.end(), aItem);
    if (pos != slot.More.end()) slot.More.erase(pos);
    return;
  }
  if (slot.More.empty()) {
    FIndex.erase(it);
    return;
  }
  slot.First = slot.More.front();
  slot.More.erase(slot.More.begin());
}

void TduxQueueBase::AddItem(TduxQueueItemBase* aItem) {
  std::lock_guard guard(FLock);
  FList.push_back(aItem);
  if (FIndexed && !FIndexStale) IndexAdd(aItem);
}

bool TduxQueueBase::DeleteItem(const std::string& aID) {
  std::lock_guard guard(FLock);
  if (FIndexed) {
    EnsureIndex();
    auto it = FIndex.find(aID);
    if (it == FIndex.end()) return false;
    TduxQueueItemBase* item = it->second.First;
    // The pointer is known, so finding its place compares no keys; a replaced item is usually a recent one.
    auto pos = std::find(FList.rbegin(), FList.rend(), static_cast<void*>(item));
    FList.erase(std::next(pos).base());
    if (TIndexSlot& slot = it->second; slot.More.empty()) {
      FIndex.erase(it);
    } else {
      slot.First = slot.More.front();
      slot.More.erase(slot.More.begin());
    }
    if (FOwnObjects) delete item;
    return true;
  }
  for (std::size_t i = 0; i < FList.size(); ++i) {
    auto* item = static_cast<TduxQueueItemBase*>(FList[i]);
    if (item->ID() == aID) {
      FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
      if (FOwnObjects) delete item;
      return true;
    }
  }
  return false;
}

void TduxQueueBase::ReplaceItem(TduxQueueItemBase* aItem) {
  std::unique_lock guard(FLock);
  if (!FIndexed) {
    guard.unlock();
    DeleteItem(aItem->ID());
    TduxQueueBase::AddItem(aItem);
    return;
  }
  EnsureIndex();
  auto [it, added] = FIndex.try_emplace(aItem->ID());
  TIndexSlot& slot = it->second;
  FList.push_back(aItem);
  if (added) {
    slot.First = aItem;
    return;
  }
  TduxQueueItemBase* replaced = slot.First;
  auto pos = std::find(FList.rbegin() + 1, FList.rend(), static_cast<void*>(replaced));
  FList.erase(std::next(pos).base());
  if (slot.More.empty()) {
    slot.First = aItem;
  } else {
    slot.First = slot.More.front();
    slot.More.erase(slot.More.begin());
    slot.More.push_back(aItem);
  }
  if (FOwnObjects) delete replaced;
}

bool TduxQueueBase::DeleteItem(std::size_t Index) {
  std::lock_guard guard(FLock);
  if (Index >= FList.size()) return false;
  auto* item = static_cast<TduxQueueItemBase*>(FList[Index]);
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(Index));
  if (FIndexed && !FIndexStale) IndexRemove(item);
  if (FOwnObjects) delete item;
  return true;
}

TduxQueueItemBase* TduxQueueBase::GetItem(const std::string& aID) const {
  std::lock_guard guard(FLock);
  if (FIndexed) {
    EnsureIndex();
    auto it = FIndex.find(aID);
    return it == FIndex.end() ? nullptr : it->second.First;
  }
  for (void* p : FList) {
    auto* item = static_cast<TduxQueueItemBase*>(p);
    if (item->ID() == aID) return item;
  }
  return nullptr;
}

TduxQueueItemBase* TduxQueueBase::GetItemByIndex(std::size_t Index) const {
  std::lock_guard guard(FLock);
  return Index < FList.size() ? static_cast<TduxQueueItemBase*>(FList[Index]) : nullptr;
}

// ---- TduxQueue ------------------------------------------------------------------------------

void TduxQueue::SortByOrder(bool aAscending) {
  std::lock_guard guard(FLock);
  std::sort(FList.begin(), FList.end(), [aAscending](void* a, void* b) {
    const int64_t oa = static_cast<TduxQueueItemBase*>(a)->Order();
    const int64_t ob = static_cast<TduxQueueItemBase*>(b)->Order();
    return aAscending ? oa < ob : oa > ob;
  });
  // Items sharing an ID may have changed places.
  ListChanged();
}
