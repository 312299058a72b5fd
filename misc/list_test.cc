/*
 * Checks that list_add prepends, that list_add_tail appends, and that list_add_sorted with an
 * ascending comparator orders records by start while records with equal starts keep the order they
 * arrived in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "misc/misc.h"

namespace {

struct area {
  unsigned long start;
  char tag;
};

// The comparator the block map uses: a belongs before b when it starts lower.
int by_start(const void *a, const void *b) {
  // Equal starts give 0, so list_add_sorted puts a later record with the same start after the
  // earlier ones.
  return static_cast<const area *>(a)->start < static_cast<const area *>(b)->start ? 1 : 0;
}

std::string tags(const list_node *head) {
  std::string s;
  // Each node's data is taken to point to an area.
  for (; head != nullptr; head = head->next) s += static_cast<area *>(head->data)->tag;
  return s;
}

TEST(Lists, AddPrependsAndTailAppends) {
  area a{0, 'a'}, b{0, 'b'}, c{0, 'c'}, d{0, 'd'};
  list_node *head = nullptr;
  EXPECT_EQ(list_length(head), 0u);
  head = list_add(&head, &a);
  head = list_add(&head, &b);
  head = list_add_tail(&head, &c);
  head = list_add(&head, &d);
  // Trace: a, then ba, bac, and finally dbac.
  EXPECT_EQ(tags(head), "dbac");
  EXPECT_EQ(list_length(head), 4u);
  list_free(head);

  list_node *tail_only = nullptr;
  tail_only = list_add_tail(&tail_only, &a);
  tail_only = list_add_tail(&tail_only, &b);
  EXPECT_EQ(tags(tail_only), "ab");
  list_free(tail_only);
}

TEST(Lists, SortedAscendingAndEqualKeysKeepArrivalOrder) {
  struct {
    std::vector<area> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{5, 'x'}}, "x"},
      {{{3, 'c'}, {1, 'a'}, {2, 'b'}}, "abc"},
      {{{1, 'a'}, {2, 'b'}, {3, 'c'}}, "abc"},
      {{{3, 'c'}, {2, 'b'}, {1, 'a'}}, "abc"},
      {{{2, 'p'}, {1, 'a'}, {2, 'q'}, {0, 'z'}, {2, 'r'}, {9, 'e'}}, "zapqre"},
      {{{7, '1'}, {7, '2'}, {7, '3'}}, "123"},
  };
  for (auto &c : cases) {
    list_node *head = nullptr;
    // For the sixth case the list grows as p, ap, apq, zapq, zapqr, zapqre.
    for (area &x : c.in) head = list_add_sorted(&head, &x, by_start);
    EXPECT_EQ(tags(head), c.want);
    // Every inserted record must have become exactly one node.
    EXPECT_EQ(list_length(head), c.in.size());
    list_free(head);
  }
}

}  // namespace
