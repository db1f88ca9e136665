// The library's boundary: its dynamic symbols, the banner and the flag slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "frame/guard.h"
#include "quilt/quilt.h"

namespace {

// Each nm line ends in the symbol name, so the text after its last space is kept and a version
// suffix is cut at the first '@': "foo@@V1" gives "foo". If popen fails the set stays empty, which
// can't equal the list of 21 names.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return names;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    // "<address> <type> <name>[@version]"
    std::string text(line);
    // On a line of nothing but line breaks the search returns npos, and npos + 1 wraps to 0, so
    // the whole text is erased and the missing space skips it.
    text.erase(text.find_last_not_of("\r\n") + 1);
    const auto space = text.rfind(' ');
    if (space == std::string::npos) continue;
    std::string name = text.substr(space + 1);
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  return names;
}

TEST(ExportTable, LibraryDefinesExactlyTheExports) {
  std::set<std::string> expected;
  std::ifstream list(QUILT_EXPECTED_EXPORTS);
  for (std::string name; std::getline(list, name);) {
    if (!name.empty()) expected.insert(name);
  }
  // A list file that can't be opened leaves the set empty and stops the test here, before the
  // comparison.
  ASSERT_EQ(expected.size(), 21u);
  EXPECT_EQ(DefinedDynamicSymbols(QUILT_LIBRARY_PATH), expected);
}

TEST(Banner, CopiesExactly27BytesAndReturnsItsArgument) {
  std::array<char, 40> buffer;
  buffer.fill('\x5a');
  EXPECT_EQ(_quiltdllinfo(buffer.data()), buffer.data());
  EXPECT_EQ(std::memcmp(buffer.data(), "Quilt Atlas Library v.1.00", 27), 0);  // text and NUL
  EXPECT_TRUE(std::all_of(buffer.begin() + 27, buffer.end(), [](char c) { return c == '\x5a'; }));
}

TEST(Flags, OnlyTheLowEightBitsCount) {
  struct Case {
    quilt_flag slot;
    bool value;
  };
  // 0x101 has the low byte 0x01 and counts as true; -256 is 0xFFFFFF00, whose low byte is 0, so it
  // is false although the whole slot is nonzero.
  const Case cases[] = {{0, false},     {1, true},     {2, true},
                        {0x100, false}, {0x101, true}, {0x7FFFFF00, false},
                        {-256, false},  {-1, true},    {0xFF, true}};
  for (const Case& c : cases) EXPECT_EQ(quilt::frame::Flag(c.slot), c.value) << c.slot;
}

TEST(Guard, TurnsExceptionsIntoTheFailureValue) {
  EXPECT_EQ(quilt::frame::Guard(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(quilt::frame::Guard(-1, [] { return 7; }), 7);
  bool ran = false;
  // The thrown int doesn't derive from std::exception, so a handler for that type alone would let
  // it escape and fail the test. This form takes no failure value; the flag shows that the body
  // ran.
  quilt::frame::Guard([&] {
    ran = true;
    throw 3;
  });
  EXPECT_TRUE(ran);
}

}  // namespace
