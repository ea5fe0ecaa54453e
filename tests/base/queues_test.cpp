#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duxWebSocket_Classes_Queues.h"

namespace {

// An item that reports its destruction into a shared journal.
class Item : public TduxQueueItemBase {
public:
  Item(const std::string& aID, int64_t aOrder, std::vector<std::string>* aJournal = nullptr) : FJournal(aJournal) {
    SetID(aID);
    SetOrder(aOrder);
  }
  ~Item() override {
    if (FJournal) FJournal->push_back(ID());
  }

private:
  std::vector<std::string>* FJournal;
};

std::vector<std::string> IDs(TduxQueue& aQueue) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < aQueue.Count(); ++i) ids.push_back(aQueue.GetItem(i)->ID());
  return ids;
}

TEST(ThreadList, DuplicatesPolicy) {
  int a = 0, b = 0;
  TduxThreadList list;
  EXPECT_EQ(list.Duplicates(), TDuplicates::dupIgnore);
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Add(&a);
  list.Add(&b);
  EXPECT_EQ(list.LockList().size(), 2u);
  list.UnlockList();

  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(&a);
  EXPECT_EQ(list.LockList().size(), 3u);
  list.UnlockList();

  list.SetDuplicates(TDuplicates::dupError);
  try {
    list.Add(&b);
    FAIL() << "a duplicate was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u) << e.what();
  }
  EXPECT_EQ(list.LockList().size(), 3u);  // and the lock was released on the way out
  list.UnlockList();
}

TEST(ThreadList, RemoveFromEitherEndAndDelete) {
  int a = 0, b = 0;
  TduxThreadList list;
  list.SetDuplicates(TDuplicates::dupAccept);
  for (void* p : {static_cast<void*>(&a), static_cast<void*>(&b), static_cast<void*>(&a)}) list.Add(p);
  list.RemoveItem(&a, TListDirection::FromEnd);
  EXPECT_EQ(list.LockList(), (std::vector<void*>{&a, &b}));
  list.UnlockList();
  list.Remove(&a);
  EXPECT_EQ(list.LockList(), (std::vector<void*>{&b}));
  list.UnlockList();
  EXPECT_THROW(list.Delete(5), std::out_of_range);
  list.DeleteKey(0, "ignored");
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetValue("x"), nullptr);
  list.SetListType(TduxThreadListType::tdlThreadDictionary);
  EXPECT_EQ(list.ListType(), TduxThreadListType::tdlOnlyThread);
}

TEST(Queue, SameKeyTwiceFindsAndDeletesTheFirstOnly) {
  std::vector<std::string> journal;
  TduxQueue queue;
  queue.SetOwnObjects(true);
  Item* first = queue.Add(std::make_unique<Item>("k", 1, &journal));
  Item* second = queue.Add(std::make_unique<Item>("k", 2, &journal));
  EXPECT_EQ(queue.GetItem("k"), first);
  EXPECT_TRUE(queue.DeleteItem("k"));
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.GetItem("k"), second);
  EXPECT_TRUE(queue.DeleteItem("k"));
  EXPECT_FALSE(queue.DeleteItem("k"));
  EXPECT_EQ(journal.size(), 2u);
}

TEST(Queue, MissingKeysAndIndexesGiveNothing) {
  TduxQueue queue;
  queue.SetOwnObjects(true);
  queue.Add(std::make_unique<Item>("a", 0));
  queue.Add(std::make_unique<Item>("", 0));
  EXPECT_FALSE(queue.DeleteItem("zz"));
  EXPECT_EQ(queue.GetItem("zz"), nullptr);
  EXPECT_EQ(queue.GetItemByIndex(queue.Count()), nullptr);
  EXPECT_FALSE(queue.DeleteItem(queue.Count()));
  EXPECT_EQ(queue.Count(), 2u);
  ASSERT_NE(queue.GetItem(""), nullptr);  // an empty key matches the first item with an empty ID
  EXPECT_EQ(queue.GetItem(std::string(""))->Order(), 0);
  EXPECT_EQ(queue.GetItem("A"), nullptr);  // case-sensitive
  EXPECT_TRUE(queue.DeleteItem(std::size_t{0}));
  EXPECT_EQ(IDs(queue), std::vector<std::string>{""});
}

TEST(Queue, ClearOfAnOwningListDestroysFromLastToFirst) {
  std::vector<std::string> journal;
  {
    TduxQueue queue;
    queue.SetOwnObjects(true);
    for (const char* id : {"1", "2", "3"}) queue.Add(std::make_unique<Item>(id, 0, &journal));
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(journal, (std::vector<std::string>{"3", "2", "1"}));
    queue.Add(std::make_unique<Item>("4", 0, &journal));
  }  // destruction clears too
  EXPECT_EQ(journal.back(), "4");
}

TEST(Queue, NonOwningListOnlyForgets) {
  std::vector<std::string> journal;
  Item a("a", 0, &journal), b("b", 0, &journal);
  {
    TduxQueue queue;
    queue.AddItem(&a);
    queue.AddItem(&b);
    EXPECT_TRUE(queue.DeleteItem("a"));
    queue.Clear();
    queue.AddItem(&b);
  }
  EXPECT_TRUE(journal.empty());
}

TEST(Queue, SortByOrder) {
  TduxQueueOf<Item> queue;
  queue.SetOwnObjects(true);
  queue.Add(std::make_unique<Item>("three", 3));
  queue.Add(std::make_unique<Item>("one", 1));
  queue.Add(std::make_unique<Item>("two", 2));
  queue.SortByOrder(true);
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"one", "two", "three"}));
  queue.SortByOrder(false);
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(queue[0]->Order(), 3);
  EXPECT_EQ(queue.GetItem("two")->Order(), 2);
}

TEST(Queue, LockListIsReentrantForItsHolder) {
  TduxQueue queue;
  queue.SetOwnObjects(true);
  queue.Add(std::make_unique<Item>("a", 0));
  std::vector<void*>& inner = queue.LockList();
  // The holder may use the list's own operations without deadlock.
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_NE(queue.GetItemByIndex(0), nullptr);
  queue.Add(std::make_unique<Item>("b", 0));
  EXPECT_EQ(inner.size(), 2u);
  queue.UnlockList();

  // Released as often as taken: another thread gets in.
  std::thread other([&] { queue.Add(std::make_unique<Item>("c", 0)); });
  other.join();
  EXPECT_EQ(queue.Count(), 3u);
}

TEST(Queue, ConcurrentAddsAndDeletesKeepEveryItem) {
  TduxQueue queue;
  queue.SetOwnObjects(true);
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.Add(std::make_unique<Item>(std::to_string(t) + ":" + std::to_string(i), i));
        if (i % 2 == 1) queue.DeleteItem(std::to_string(t) + ":" + std::to_string(i - 1));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue.Count(), 4u * kPerThread / 2);
}

}  // namespace

// ---- the ID index ----

// An item whose ID lookups are counted: an indexed list must not compare keys with the whole list.
class CountingItem : public TduxQueueItemBase {
public:
  CountingItem(const std::string& aID, int64_t aOrder, int* aCalls) : FCalls(aCalls) {
    SetID(aID);
    SetOrder(aOrder);
  }
  std::string GetID() const override {
    ++*FCalls;
    return FID;
  }

private:
  int* FCalls;
};

// One step of a list's life, done the same way to a plain list and to an indexed one.
using QueueStep = std::function<void(TduxQueue&)>;

struct IndexCase {
  const char* Name;
  std::vector<QueueStep> Steps;
};

void AddItem(TduxQueue& aQueue, const std::string& aID, int64_t aOrder) {
  aQueue.Add(std::make_unique<Item>(aID, aOrder));
}

// What the list shows from outside: the IDs and orders in place, and what each key finds.
std::vector<std::string> Observe(TduxQueue& aQueue) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < aQueue.Count(); ++i)
    seen.push_back(aQueue.GetItem(i)->ID() + "/" + std::to_string(aQueue.GetItem(i)->Order()));
  for (const char* key : {"a", "b", "c", "d", "", "zz"}) {
    TduxQueueItemBase* found = aQueue.GetItem(std::string(key));
    seen.push_back(std::string(key) + "->" + (found ? std::to_string(found->Order()) : "none"));
  }
  return seen;
}

TEST(QueueIndex, BehavesLikeThePlainList) {
  const std::vector<IndexCase> cases = {
      {"same key twice, first found and deleted first",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "a", 2); },
        [](TduxQueue& q) { q.DeleteItem(std::string("a")); }}},
      {"delete by position keeps the other of the same key",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "b", 2); },
        [](TduxQueue& q) { AddItem(q, "a", 3); }, [](TduxQueue& q) { q.DeleteItem(std::size_t{0}); }}},
      {"three of one key: the middle one goes by position, then the others by key",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "a", 2); },
        [](TduxQueue& q) { AddItem(q, "b", 3); }, [](TduxQueue& q) { AddItem(q, "a", 4); },
        [](TduxQueue& q) { q.DeleteItem(std::size_t{1}); }, [](TduxQueue& q) { q.DeleteItem(std::string("a")); },
        [](TduxQueue& q) { AddItem(q, "a", 5); }, [](TduxQueue& q) { q.DeleteItem(std::string("a")); },
        [](TduxQueue& q) { q.DeleteItem(std::string("a")); }}},
      {"replacing: a new key, the first of a key held twice, a key held once",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "b", 2); },
        [](TduxQueue& q) { AddItem(q, "a", 3); }, [](TduxQueue& q) { q.ReplaceItem(new Item("c", 4)); },
        [](TduxQueue& q) { q.ReplaceItem(new Item("a", 5)); }, [](TduxQueue& q) { q.ReplaceItem(new Item("b", 6)); },
        [](TduxQueue& q) { q.ReplaceItem(new Item("a", 7)); }, [](TduxQueue& q) { q.DeleteItem(std::string("a")); }}},
      {"sorting changes which of one key is first",
       {[](TduxQueue& q) { AddItem(q, "a", 5); }, [](TduxQueue& q) { AddItem(q, "a", 1); },
        [](TduxQueue& q) { q.SortByOrder(true); }, [](TduxQueue& q) { AddItem(q, "c", 0); }}},
      {"changes through the locked inner list",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "b", 2); },
        [](TduxQueue& q) {
          std::vector<void*>& list = q.LockList();
          std::swap(list[0], list[1]);
          delete static_cast<Item*>(list.back());
          list.pop_back();
          q.UnlockList();
        }}},
      {"plain removal and clearing",
       {[](TduxQueue& q) { AddItem(q, "a", 1); }, [](TduxQueue& q) { AddItem(q, "d", 2); },
        [](TduxQueue& q) {
          void* first = q.GetItem(std::size_t{0});
          q.Remove(first);
          delete static_cast<Item*>(first);
        },
        [](TduxQueue& q) { q.Clear(); }, [](TduxQueue& q) { AddItem(q, "", 7); }}},
  };
  for (const IndexCase& c : cases) {
    TduxQueue plain, indexed;
    plain.SetOwnObjects(true);
    indexed.SetOwnObjects(true);
    indexed.SetIndexed(true);
    for (const QueueStep& step : c.Steps) {
      step(plain);
      step(indexed);
      EXPECT_EQ(Observe(indexed), Observe(plain)) << c.Name;
    }
  }
}

TEST(QueueIndex, ReplacingByKeyDoesNotCompareWithEveryItem) {
  constexpr int kItems = 2000;
  int calls = 0;
  TduxQueue queue;
  queue.SetOwnObjects(true);
  queue.SetIndexed(true);
  // Each item replaces the one of its key, as a reloaded event does; half of them find one.
  for (int i = 0; i < kItems; ++i) {
    const std::string id = std::to_string(i % (kItems / 2));
    queue.DeleteItem(id);
    queue.Add(std::make_unique<CountingItem>(id, i, &calls));
  }
  EXPECT_EQ(queue.Count(), std::size_t{kItems / 2});
  // A walk over the list per item would ask for about kItems * kItems / 4 IDs.
  EXPECT_LT(calls, 4 * kItems);
  EXPECT_EQ(queue.GetItem(std::string("0"))->Order(), kItems / 2);
}
