// Kernel lists: circular, doubly linked, with a sentinel end marker. Items
// can be kept in ascending order of their value (delayed tasks by wake time)
// or appended behind the list's walking index (ready tasks, which take turns).
#ifndef VELTOR_RTOS_LIST_H
#define VELTOR_RTOS_LIST_H

#include "FreeRTOS.h"

namespace rtos {

struct List;

struct ListItem {
  portTickType value;
  ListItem* next;
  ListItem* prev;
  void* owner;
  List* container;
};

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

inline void listRemove(ListItem* item) {
  List* list = item->container;
  if (list == nullptr) {
    return;
  }
  item->next->prev = item->prev;
  item->prev->next = item->next;
  if (list->index == item) {
    list->index = item->prev;
  }
  item->container = nullptr;
  --list->count;
}

inline bool listIsEmpty(const List* list) { return list->count == 0; }

inline ListItem* listHead(List* list) { return list->end.next; }

}  // namespace rtos

#endif
