// Singly linked lists of caller-owned records.
#include <cstdlib>

#include "misc/misc.h"

// Returns the new node, which is now the head of the list.
list_node *list_add(list_node **head, void *data) {
  list_node *node = static_cast<list_node *>(malloc_or_die(sizeof(list_node)));
  node->data = data;
  node->next = *head;
  *head = node;
  return node;
}

list_node *list_add_tail(list_node **head, void *data) {
  list_node *node = static_cast<list_node *>(malloc(sizeof(list_node)));
  if (node == nullptr) {
    log_error("list_add_tail: out of memory");
    return nullptr;  // the list itself stays as it was
  }
  node->data = data;
  node->next = nullptr;
  // Following the links to the null at the end also covers an empty list, where the new node
  // becomes the head.
  list_node **link = head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return *head;
}

list_node *list_add_sorted(list_node **head, void *data, list_compare cmp) {
  list_node **link = head;
  while (*link != nullptr && cmp(data, (*link)->data) <= 0) link = &(*link)->next;
  list_node *node = static_cast<list_node *>(malloc_or_die(sizeof(list_node)));
  node->data = data;
  node->next = *link;
  *link = node;
  return *head;
}

unsigned list_length(const list_node *head) {
  unsigned n = 0;
  for (; head != nullptr; head = head->next) n++;
  return n;
}

void list_free(list_node *head) {
  while (head != nullptr) {
    // Only the nodes are freed; the records they point to stay with the caller.
    list_node *next = head->next;
    free(head);
    head = next;
  }
}
