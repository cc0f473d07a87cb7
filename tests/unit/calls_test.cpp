/*
 * Checks the call table lookup: unassigned numbers yield no entry, calls 13 and 15 carry the
 * expected names and argument shapes, and the table holds 26 calls.
 */
#include <gtest/gtest.h>

#include "model/calls.hpp"

namespace {

TEST(CallTable, UnassignedNumbersHaveNoEntry) {
  for (std::uint64_t n : {9u, 10u, 11u, 29u, 500u}) EXPECT_FALSE(sim::call_info(n)) << n;
}

TEST(CallTable, ShapesOfTheRecordCalls) {
  auto read = sim::call_info(13);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "fs_read");
  EXPECT_EQ(read->args[2], sim::Shape::desc_out);
  auto list = sim::call_info(15);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->args[1], sim::Shape::entries);
  EXPECT_EQ(sim::all_calls().size(), 26u);
}

}  // namespace
