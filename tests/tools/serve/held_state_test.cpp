#include "serve/held_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quilt::serve {
namespace {

std::shared_ptr<const std::string> State(const char* text) {
  return std::make_shared<const std::string>(text);
}

// What another thread, started afresh, loads now.
std::string LoadedElsewhere(const HeldState<std::string>& held) {
  std::string seen;
  std::thread([&] { seen = *held.Load(); }).join();
  return seen;
}

TEST(HeldStateTest, EveryThreadLoadsTheStateLastStored) {
  HeldState<std::string> held;
  held.Store(State("first"));
  EXPECT_EQ(*held.Load(), "first");
  EXPECT_EQ(LoadedElsewhere(held), "first");
  // This thread held "first": a store since is seen on its next load.
  held.Store(State("second"));
  EXPECT_EQ(*held.Load(), "second");
  EXPECT_EQ(LoadedElsewhere(held), "second");
}

TEST(HeldStateTest, AReplacedStateGoesOnceEveryThreadHoldingItAsksAgain) {
  HeldState<std::string> held;
  std::shared_ptr<const std::string> first = State("first");
  const std::weak_ptr<const std::string> watch = first;
  held.Store(std::move(first));
  EXPECT_EQ(*held.Load(), "first");
  held.Store(State("second"));
  // Only this thread's hold keeps it, until this thread asks again.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*held.Load(), "second");
  EXPECT_TRUE(watch.expired());
}

TEST(HeldStateTest, TheStateOfOneThatEndedGoesAtTheThreadsNextLoad) {
  // A source read anew on a reload ends; the old file it held must not stay
  // open in a thread that goes on serving the new one.
  HeldState<std::string> next;
  next.Store(State("next"));
  std::weak_ptr<const std::string> watch;
  {
    HeldState<std::string> ended;
    std::shared_ptr<const std::string> old = State("old");
    watch = old;
    ended.Store(std::move(old));
    EXPECT_EQ(*ended.Load(), "old");
  }
  EXPECT_FALSE(watch.expired());  // this thread still holds it
  EXPECT_EQ(*next.Load(), "next");
  EXPECT_TRUE(watch.expired());
}

TEST(HeldStateTest, MoreStatesThanAThreadHoldsEachLoadTheirOwn) {
  // A thread holds a few states at once; each of more still answers its own.
  std::vector<HeldState<std::string>> states(7);  // constructed in place
  for (size_t i = 0; i < states.size(); ++i)
    states[i].Store(std::make_shared<const std::string>(std::to_string(i)));
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < states.size(); ++i)
      EXPECT_EQ(*states[i].Load(), std::to_string(i)) << "pass " << pass;
  }
}

}  // namespace
}  // namespace quilt::serve
