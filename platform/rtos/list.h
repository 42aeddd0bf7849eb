// Kernel lists: circular, doubly linked, with a sentinel end marker. Items
// can be kept in ascending order of their value (delayed tasks by wake time)
// or appended behind the list's walking index (ready tasks, which take turns).
#ifndef VELTOR_RTOS_LIST_H
#define VELTOR_RTOS_LIST_H

#include "FreeRTOS.h"

namespace rtos {

struct List;

// An item is on at most one list. While it is on one, `container` names that
// list and its neighbours point back at it (next->prev == item and
// prev->next == item); off every list, `container` is null and `next` and
// `prev` mean nothing. `owner` (the task) does not change while listed.
struct ListItem {
  portTickType value;
  ListItem* next;
  ListItem* prev;
  void* owner;
  List* container;
};

// Invariants between kernel calls, which the functions below keep and
// assume:
// - `count` is the number of items linked in the ring, the end marker not
//   counted; the list is empty exactly when end.next == &end.
// - `end` stays in the ring with value portMAX_DELAY; it owns nothing and
//   belongs to no list (container null).
// - `index` points at an item of this list or at `end`: removing the item
//   it points at moves it back to the previous one.
// - In a list filled by listInsertOrdered alone, values ascend from
//   end.next to end.prev; items with equal values keep arrival order.
struct List {
  unsigned long count;
  ListItem* index;
  ListItem end;  // value portMAX_DELAY: always last in ordered lists
};

inline void listInit(List* list) {
  list->end.value = portMAX_DELAY;
  list->end.next = &list->end;
  list->end.prev = &list->end;
  list->end.owner = nullptr;
  list->end.container = nullptr;
  list->index = &list->end;
  list->count = 0;
}

inline void listItemInit(ListItem* item, void* owner) {
  item->value = 0;
  item->next = nullptr;
  item->prev = nullptr;
  item->owner = owner;
  item->container = nullptr;
}

// Appends `item` so that it is the last one a walk from the index reaches.
inline void listInsertEnd(List* list, ListItem* item) {
  // An item is in at most one list at a time: inserting one that is still
  // linked elsewhere would leave that list pointing at it.
  configASSERT(item->container == nullptr);
  ListItem* index = list->index;
  item->next = index;
  item->prev = index->prev;
  index->prev->next = item;
  index->prev = item;
  item->container = list;
  ++list->count;
}

// Inserts `item` in ascending order of value; equal values keep their
// arrival order.
inline void listInsertOrdered(List* list, ListItem* item) {
  configASSERT(item->container == nullptr);  // in one list at a time
  ListItem* before = &list->end;
  if (item->value != portMAX_DELAY) {
    ListItem* it = list->end.next;
    while (it != &list->end && it->value <= item->value) {
      it = it->next;
    }
    before = it;
  }
  item->next = before;
  item->prev = before->prev;
  before->prev->next = item;
  before->prev = item;
  item->container = list;
  ++list->count;
}

// Unlinks `item` from the list that holds it.
inline void listRemove(ListItem* item) {
  List* list = item->container;
  // Only an item that is in a list is removed: it names its list, the list
  // counts it, and its neighbours point back at it. Anything else is a
  // corrupted list (or an item removed twice) and unlinking it would
  // corrupt more.
  configASSERT(list != nullptr);
  configASSERT(list->count > 0);
  configASSERT(item->next->prev == item && item->prev->next == item);
  item->next->prev = item->prev;
  item->prev->next = item->next;
  if (list->index == item) {
    list->index = item->prev;
  }
  item->container = nullptr;
  --list->count;
}

inline bool listIsEmpty(const List* list) { return list->count == 0; }

inline bool listIsListed(const ListItem* item) {
  return item->container != nullptr;
}

inline ListItem* listHead(List* list) { return list->end.next; }

}  // namespace rtos

#endif
