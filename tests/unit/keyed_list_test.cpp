// Keyed lists: sorted and unsorted order, duplicates, items held by several lists and freed by
// the last, identity removal, the pointer and handle lists and the queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skllbase.h"
#include "vcl/SysUtils.h"

namespace {

int g_freed = 0;

// An integer-keyed item that counts its destruction.
class CountedItem : public TskIntListItem {
public:
    // The key is the integer passed in; every item is made with new, because lists and Free
    // destroy it.
    explicit CountedItem(std::intptr_t key) : TskIntListItem(key) {}
    // Counting destructors lets a test tell a list that freed an item from one that only dropped
    // it.
    ~CountedItem() override { ++g_freed; }
};

class KeyedList : public testing::Test {
protected:
    // Each fixture test starts its freed count from zero, so its expected totals count only its
    // own items.
    void SetUp() override { g_freed = 0; }
};

// Every item is cast to TskIntListItem, so only lists of integer-keyed items may be passed; keys
// come back in list order.
std::vector<std::intptr_t> Keys(const TskList &list)
{
    std::vector<std::intptr_t> keys;
    for (std::int32_t i = 0; i < list.Count(); ++i)
        keys.push_back(static_cast<TskIntListItem *>(list.Items(i))->KeyAsInt());
    return keys;
}

TEST_F(KeyedList, SortedOrderAndLookups)
{
    auto *list = new TskList;
    for (std::intptr_t k : {5, 1, 3})
        EXPECT_TRUE(list->Insert(new CountedItem(k)));
    // Keys inserted as 5, 1, 3 come back ascending from a sorted list.
    EXPECT_EQ(Keys(*list), (std::vector<std::intptr_t>{1, 3, 5}));
    // Items returns nullptr both at Count (3 here) and below zero, rather than failing.
    EXPECT_EQ(list->Items(3), nullptr);
    EXPECT_EQ(list->Items(-1), nullptr);
    EXPECT_EQ(list->IndexOfInt(4), -1);
    EXPECT_EQ(list->IndexOfInt(5), 2);
    EXPECT_TRUE(list->Exists(list->Items(0)->Key()));
    // Freeing the heap list destroys its three items with it.
    list->Free();
    EXPECT_EQ(g_freed, 3);
}

TEST_F(KeyedList, DuplicatesRefusedWhenSortedKeptWhenUnsorted)
{
    TskList sorted;
    auto *first = new CountedItem(7);
    auto *second = new CountedItem(7);
    EXPECT_TRUE(sorted.Insert(first));
    // A sorted list refuses a second item with an equal key; the refused item is not linked, so
    // its holder count stays 0.
    EXPECT_FALSE(sorted.Insert(second));
    EXPECT_EQ(sorted.Count(), 1);
    EXPECT_EQ(second->HoldingListCount(), 0);
    second->Free(); // a refused item stays the caller's
    EXPECT_EQ(g_freed, 1);

    TskList unsorted;
    unsorted.SetSorted(false);
    auto *a = new CountedItem(7);
    auto *b = new CountedItem(7);
    auto *c = new CountedItem(2);
    EXPECT_TRUE(unsorted.Insert(a));
    EXPECT_TRUE(unsorted.Insert(b));
    EXPECT_TRUE(unsorted.Insert(c));
    EXPECT_EQ(unsorted.Items(0), a);
    EXPECT_EQ(unsorted.Items(1), b);
    // An unsorted list keeps both equal keys in the order of inserting, and IndexOfInt returns the
    // first match.
    EXPECT_EQ(unsorted.IndexOfInt(7), 0);
    EXPECT_EQ(unsorted.IndexOfInt(2), 2);
}

TEST_F(KeyedList, TheSameItemIsNotRecordedTwiceByOneList)
{
    TskList unsorted;
    unsorted.SetSorted(false);
    auto *a = new CountedItem(1);
    EXPECT_TRUE(unsorted.Insert(a));
    // The same pointer is refused the second time even though an unsorted list accepts equal keys.
    EXPECT_FALSE(unsorted.Insert(a));
    EXPECT_EQ(unsorted.Count(), 1);
    // The item's only holder deletes it, so it is freed.
    unsorted.DeleteAt(0);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(unsorted.Count(), 0);
}

TEST_F(KeyedList, AnItemIsFreedByTheLastListThatDeletesIt)
{
    TskList one, two;
    auto *item = new CountedItem(4);
    one.Insert(item);
    two.Insert(item);
    EXPECT_EQ(item->HoldingListCount(), 2);

    // Delete takes a pointer to the key; here `two` still holds the item, so it is only unlinked
    // and its holder count drops from 2 to 1.
    one.Delete(item->Key());
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(one.Count(), 0);
    EXPECT_EQ(two.Items(0), item);
    EXPECT_EQ(item->HoldingListCount(), 1);

    std::intptr_t key = 4;
    // A local key equal to 4 finds the same item, and as the last holder `two` frees it.
    two.Delete(&key);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(two.Count(), 0);
}

TEST_F(KeyedList, FreeingAnItemDirectlyTakesItOutOfEveryList)
{
    TskList one;
    TskThreadList two; // a list with a portal: the item takes its write lock to leave
    auto *stay = new CountedItem(1);
    auto *item = new CountedItem(2);
    one.Insert(stay);
    one.Insert(item);
    two.Insert(item);
    // Free unlinks the item from both lists before it goes; the other item in `one` is left where
    // it was.
    item->Free();
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(Keys(one), (std::vector<std::intptr_t>{1}));
    EXPECT_EQ(two.Count(), 0);

    // A plain delete reaches the same end, without comparing keys.
    auto *other = new CountedItem(3);
    one.Insert(other);
    delete other;
    EXPECT_EQ(Keys(one), (std::vector<std::intptr_t>{1}));
}

// Two items with equal keys in an unsorted list: destroying the second must take out its own
// slot, not the first item's.
TEST_F(KeyedList, DestroyingAnItemRemovesItsOwnSlotAmongEqualKeys)
{
    TskList list;
    list.SetSorted(false);
    TskList elsewhere;
    auto *first = new CountedItem(9);
    auto *second = new CountedItem(9);
    list.Insert(first);
    list.Insert(second);
    // The second item is held by two lists, so its destruction has to unlink it from both.
    elsewhere.Insert(second);

    second->Free();
    EXPECT_EQ(g_freed, 1);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0), first);
    // The first item's holder count is untouched, showing that its own slot was not the one
    // removed.
    EXPECT_EQ(first->HoldingListCount(), 1);
    EXPECT_EQ(elsewhere.Count(), 0);
}

TEST_F(KeyedList, RemoveLeavesTheItemToTheCaller)
{
    TskList list;
    auto *item = new CountedItem(8);
    list.Insert(item);
    std::intptr_t key = 8;
    // Remove unlinks without freeing and sets the holder count back to 0, so the item is the
    // caller's again.
    list.Remove(&key);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(item->HoldingListCount(), 0);
    list.RemoveAt(0); // out of range: ignored
    item->Free();
    EXPECT_EQ(g_freed, 1);
}

TEST_F(KeyedList, ItemsWithoutLinksAreFreedByTheFirstDelete)
{
    TskList one, two;
    auto *item = new CountedItem(1);
    // With links off, no holders are counted: the count stays 0 after two inserts and any delete
    // frees the item at once.
    item->SetMaintainLinks(false);
    one.Insert(item);
    two.Insert(item);
    EXPECT_EQ(item->HoldingListCount(), 0);
    // `two` drops its pointer first, so no list points at the item that the delete from `one`
    // frees.
    two.Remove(item->Key()); // not freed, and `one` still holds it
    one.DeleteAt(0);
    EXPECT_EQ(g_freed, 1);
}

TEST_F(KeyedList, ClearFreesOnlyItemsNoOtherListHolds)
{
    TskList shared;
    auto *list = new TskList;
    auto *kept = new CountedItem(1);
    list->Insert(kept);
    shared.Insert(kept);
    for (std::intptr_t k = 2; k <= 4; ++k)
        list->Insert(new CountedItem(k));
    // Keys 2 to 4 have no other holder and are freed (3 in all); `kept` only loses this list and
    // still has one holder.
    list->Clear();
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(g_freed, 3);
    EXPECT_EQ(kept->HoldingListCount(), 1);
    list->Insert(new CountedItem(5));
    list->Free(); // destroying a list deletes its items
    EXPECT_EQ(g_freed, 4);
    // The shared list still holds `kept` after the other list is destroyed.
    EXPECT_EQ(shared.Items(0), kept);
}

// An item whose destruction frees an earlier sibling while Clear runs: the sibling's slot is
// emptied, not visited again.
TEST_F(KeyedList, ClearSurvivesAnItemThatFreesASibling)
{
    class Chained : public CountedItem {
    public:
        Chained(std::intptr_t key, TskListItem *sibling) : CountedItem(key), sibling_(sibling) {}
        ~Chained() override
        {
            if (sibling_)
                sibling_->Free();
        }

    private:
        // Not owned by a list; the Chained item frees it from its destructor.
        TskListItem *sibling_;
    };
    TskList list;
    list.SetSorted(false);
    auto *sibling = new CountedItem(1);
    // Inserted first, so in this unsorted list the sibling sits in the slot before the Chained
    // item.
    list.Insert(sibling);
    list.Insert(new Chained(2, sibling));
    list.Clear();
    // A total of 2 means each item is destroyed exactly once.
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(list.Count(), 0);
}

TEST_F(KeyedList, SortedSwitchAndGrowth)
{
    TskList list;
    list.SetSorted(false);
    list.Insert(new CountedItem(2));
    // Switching to sorted is ignored while the list holds items; it takes effect only after Clear
    // empties it.
    list.SetSorted(true);
    EXPECT_FALSE(list.Sorted());
    list.Clear();
    list.SetSorted(true);
    EXPECT_TRUE(list.Sorted());

    // Capacity starts at 64; the 65th item doubles it to 128.
    EXPECT_EQ(list.Capacity(), 64);
    for (std::intptr_t k = 64; k >= 0; --k)
        list.Insert(new CountedItem(k));
    EXPECT_EQ(list.Count(), 65);
    EXPECT_EQ(list.Capacity(), 128);
    for (std::int32_t i = 0; i < 65; ++i)
        ASSERT_EQ(static_cast<TskIntListItem *>(list.Items(i))->KeyAsInt(), i);
}

TEST_F(KeyedList, StringKeys)
{
    TskList caseless;
    EXPECT_TRUE(caseless.Insert(new TskUCStrListItem("abc")));
    auto *duplicate = new TskUCStrListItem("ABC");
    // Caseless keys make "ABC" equal to "abc", so it is refused and stays the caller's to free.
    EXPECT_FALSE(caseless.Insert(duplicate));
    duplicate->Free();
    EXPECT_EQ(caseless.Count(), 1);
    EXPECT_EQ(caseless.IndexOfStr("AbC"), 0);

    TskList exact;
    EXPECT_TRUE(exact.Insert(new TskStrListItem("abc")));
    EXPECT_TRUE(exact.Insert(new TskStrListItem("ABC")));
    ASSERT_EQ(exact.Count(), 2);
    // Exact keys keep both, with "ABC" ordered first, and a lookup in any other letter case finds
    // nothing.
    EXPECT_EQ(static_cast<TskStrListItem *>(exact.Items(0))->KeyAsStr(), "ABC");
    EXPECT_EQ(exact.IndexOfStr("abc"), 1);
    EXPECT_EQ(exact.IndexOfStr("aBc"), -1);
}

TEST_F(KeyedList, SelfKeyedItems)
{
    TskList list;
    auto *a = new TskSelfListItem;
    auto *b = new TskSelfListItem;
    list.Insert(a);
    list.Insert(b);
    // A self-keyed item's key is its own address, so looking up the pointer as an integer finds
    // it.
    EXPECT_EQ(list.Items(list.IndexOfInt(reinterpret_cast<std::intptr_t>(b))), b);
    EXPECT_EQ(a->KeyAsInt(), reinterpret_cast<std::intptr_t>(a));
}

TEST_F(KeyedList, QueueIsFirstInFirstOut)
{
    auto *queue = new TskQueue;
    // An empty queue dequeues nullptr.
    EXPECT_EQ(queue->Dequeue(), nullptr);
    // Equal keys queue too: the inner list is unsorted.
    auto *a = new CountedItem(1);
    auto *b = new CountedItem(1);
    auto *c = new CountedItem(0);
    queue->Enqueue(a);
    queue->Enqueue(b);
    queue->Enqueue(c);
    EXPECT_EQ(queue->Count(), 3);
    EXPECT_EQ(queue->Dequeue(), a);
    // A dequeued item leaves the inner list and is not freed; the caller frees it.
    EXPECT_EQ(a->HoldingListCount(), 0);
    a->Free();
    queue->Free(); // b and c are freed with it
    EXPECT_EQ(g_freed, 3);
}

TEST(PointerList, AppendItemsCountAssign)
{
    TskPointerList list;
    int values[3];
    for (int &v : values)
        EXPECT_TRUE(list.Append(&v));
    EXPECT_EQ(list.Items(1), &values[1]);
    EXPECT_EQ(list.Items(3), nullptr);
    list.SetItems(5, &values[0]); // out of range: ignored
    EXPECT_EQ(list.Count(), 3);

    // Growing the count past the capacity adds empty slots, here up to 130.
    list.SetCount(130);
    EXPECT_EQ(list.Count(), 130);
    EXPECT_GE(list.Capacity(), 130);
    EXPECT_EQ(list.Items(129), nullptr);
    EXPECT_EQ(list.Items(2), &values[2]);
    list.SetCount(1);
    list.SetCount(3);
    // Cutting the count to 1 and raising it to 3 clears the slots between.
    EXPECT_EQ(list.Items(2), nullptr); // dropped slots come back empty

    TskPointerList copy;
    copy.Append(&values[2]);
    // Assign replaces the earlier entry with all three of the source's pointers.
    copy.Assign(&list);
    EXPECT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.Items(0), &values[0]);

    TskHandleList other;
    // Assigning from a handle list throws EConvertError.
    EXPECT_THROW(copy.Assign(&other), EConvertError);

    copy.Empty();
    EXPECT_EQ(copy.Count(), 0);
}

TEST(HandleList, DeleteAllClosesEachHandleOnceRemoveAtClosesNone)
{
    TskHandleList list;
    win::HANDLE a = win::CreateEvent(false, false);
    win::HANDLE b = win::CreateEvent(false, false);
    win::HANDLE c = win::CreateEvent(false, false);
    list.Append(a);
    list.Append(b);
    list.Append(c);
    EXPECT_EQ(list.Items(3), nullptr);
    // Handles exposes the stored handles as an array in the order appended.
    EXPECT_EQ(list.Handles()[1], b);

    list.RemoveAt(1);
    EXPECT_EQ(list.Count(), 2);
    // RemoveAt drops the handle without closing it, so the event still accepts SetEvent.
    EXPECT_TRUE(win::SetEvent(b)); // still open

    // DeleteAll closes the two handles left (a and c); b was removed earlier and is closed by the
    // test.
    list.DeleteAll();
    EXPECT_TRUE(list.IsEmpty());
    // Already closed: a second close is refused.
    EXPECT_FALSE(win::CloseHandle(a));
    EXPECT_FALSE(win::CloseHandle(c));
    EXPECT_TRUE(win::CloseHandle(b));
}

} // namespace
