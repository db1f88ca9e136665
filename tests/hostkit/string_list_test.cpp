// The host kit's string list, through its C API and its C++ owner.
#include <gtest/gtest.h>

#include <string>

#include "quilt/host.h"
#include "quilt/host.hpp"

namespace {

// Adding returns the new item's index, counted from 0, and the tests follow that index through
// reads, clearing and moving. A read outside 0 to count - 1 gives a null pointer in C but empty
// text in C++.
TEST(StringListC, AddGetCountClear) {
  quilt_string_list* list = quilt_string_list_create();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(quilt_string_list_count(list), 0);

  std::string text = "first";
  EXPECT_EQ(quilt_string_list_add(list, text.c_str()), 0);
  text = "changed";  // the list holds its own copy
  // Null text still takes a slot, so index 1 later reads as "" and not as a null pointer.
  EXPECT_EQ(quilt_string_list_add(list, nullptr), 1);
  // A lone E9 byte is not valid UTF-8; it must come back unchanged.
  EXPECT_EQ(quilt_string_list_add(list, "third \xE9"), 2);
  EXPECT_EQ(quilt_string_list_count(list), 3);
  EXPECT_STREQ(quilt_string_list_get(list, 0), "first");
  EXPECT_STREQ(quilt_string_list_get(list, 1), "");
  EXPECT_STREQ(quilt_string_list_get(list, 2), "third \xE9");
  // With three items, 3 is the first index past the end.
  for (int32_t i : {-1, 3, INT32_MIN, INT32_MAX})
    EXPECT_EQ(quilt_string_list_get(list, i), nullptr);

  quilt_string_list_clear(list);
  EXPECT_EQ(quilt_string_list_count(list), 0);
  EXPECT_EQ(quilt_string_list_get(list, 0), nullptr);
  // Clearing keeps the list usable and restarts the indexes at 0.
  EXPECT_EQ(quilt_string_list_add(list, "again"), 0);
  quilt_string_list_free(list);
}

TEST(StringListC, NullListIsEmptyAndUnchangeable) {
  EXPECT_EQ(quilt_string_list_count(nullptr), 0);
  EXPECT_EQ(quilt_string_list_get(nullptr, 0), nullptr);
  // No item can have index -1, so it marks the failure.
  EXPECT_EQ(quilt_string_list_add(nullptr, "x"), -1);
  quilt_string_list_clear(nullptr);
  quilt_string_list_free(nullptr);
}

TEST(StringListCpp, OwnsAndMoves) {
  quilt::StringList list;
  EXPECT_EQ(list.Add("a"), 0);
  EXPECT_EQ(list.Add("b"), 1);
  quilt::StringList moved(std::move(list));
  EXPECT_EQ(moved.Count(), 2);
  EXPECT_EQ(moved[1], "b");
  EXPECT_EQ(moved[2], "") << "out of range reads as empty";
  quilt_string_list_add(moved, "c");  // converts to the C pointer
  EXPECT_EQ(moved[2], "c");
  moved.Clear();
  EXPECT_EQ(moved.Count(), 0);
}

}  // namespace
