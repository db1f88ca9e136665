// Loads a bookmark file made of arbitrary bytes, reads every bookmark and
// lists the names, saves the list to a second file and checks that the
// second file loads to the same list.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bookmarks/navigate_list.h"
#include "frame/guard.h"
#include "quilt/host.h"
#include "quilt/quilt.h"
#include "support/scratch.h"

namespace {

// Holds its own copy of the name, so the entries outlive the handle and can be compared after the
// reload.
struct Entry {
  std::int32_t first;
  std::int32_t second;
  std::string name;
};

// Reads the list through two exports, by index and as a list of names, and aborts where they
// disagree. The same `names` object serves both loads, so the count test also catches names left
// over from the first.
std::vector<Entry> ReadEntries(quilt_bookmarks* handle, quilt_string_list* names) {
  const std::int32_t count = _GetBookMarkList(handle, names);
  if (count < 0 || count != quilt_string_list_count(names)) std::abort();
  std::vector<Entry> entries;
  for (std::int32_t i = 0; i < count; ++i) {
    Entry entry{0, 0, {}};
    char buffer[256];
    if (_GetNavigateBookmark(handle, i, &entry.first, &entry.second, buffer) != buffer)
      std::abort();
    entry.name = buffer;
    // A name has at most 255 characters, which with the NUL fills the buffer.
    if (entry.name.size() > 255 || entry.name != quilt_string_list_get(names, i)) std::abort();
    entries.push_back(std::move(entry));
  }
  char buffer[256];
  std::int32_t first = 0, second = 0;
  // The index just past the end must be refused; for an empty list that is index 0.
  if (_GetNavigateBookmark(handle, count, &first, &second, buffer) != nullptr) std::abort();
  return entries;
}

}  // namespace

// An abort is how a broken expectation reaches the fuzzer; a run that returns 0 has passed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quilt::testing::ScratchDir work("quilt-fuzz", quilt::testing::ScratchDir::Where::kMemory);
  const std::string input = work / "input.qbk";
  const std::string copy = work / "copy.qbk";
  if (!quilt::testing::WriteFile(input, {reinterpret_cast<const char*>(data), size})) std::abort();

  quilt_string_list* names = quilt_string_list_create();
  if (names == nullptr) std::abort();

  quilt_bookmarks* handle = _NavigateOpen(input.c_str());
  // Malformed bytes must still give a handle, if only to an empty or partial list.
  if (handle == nullptr) std::abort();
  const std::vector<Entry> loaded = ReadEntries(handle, names);
  // Close writes to the remembered path: point it at the copy first.
  auto* list = quilt::frame::FromHandle<quilt::bookmarks::TNavigateList>(handle);
  if (!list->SaveToFile(copy)) std::abort();
  _NavigateClose(handle);

  // Nothing but the saved copy feeds this second load, so a field lost or altered in saving shows
  // up in the comparison.
  handle = _NavigateOpen(copy.c_str());
  const std::vector<Entry> reloaded = ReadEntries(handle, names);
  // Sizes are compared first because the loop indexes both lists by the length of the first.
  if (reloaded.size() != loaded.size()) std::abort();
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (reloaded[i].first != loaded[i].first || reloaded[i].second != loaded[i].second ||
        reloaded[i].name != loaded[i].name) {
      std::abort();
    }
  }
  _NavigateClose(handle);
  quilt_string_list_free(names);
  return 0;
}
