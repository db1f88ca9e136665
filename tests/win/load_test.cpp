// quilt.dll as a Windows host loads it at run time: each export found by its
// name and by its ordinal (line n of exports.txt is ordinal n) is the same
// function, and a call through an ordinal works.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

namespace {

TEST(LoadLibrary, EveryNameAndItsOrdinalGiveTheSameFunction) {
  const HMODULE dll = ::LoadLibraryA("quilt.dll");
  ASSERT_NE(dll, nullptr);
  std::ifstream list(QUILT_EXPECTED_EXPORTS);
  int ordinal = 0;
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    ++ordinal;
    const FARPROC by_name = ::GetProcAddress(dll, name.c_str());
    EXPECT_NE(by_name, nullptr) << name;
    EXPECT_EQ(by_name, ::GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))) << name;
  }
  EXPECT_EQ(ordinal, 21);
  EXPECT_EQ(::GetProcAddress(dll, MAKEINTRESOURCEA(22)), nullptr);
  // Undecorated or doubly decorated names are not exported.
  EXPECT_EQ(::GetProcAddress(dll, "quiltdllinfo"), nullptr);
  EXPECT_EQ(::GetProcAddress(dll, "__quiltdllinfo"), nullptr);

  using Info = char* (*)(char*);
  char banner[40];
  const auto info =
      reinterpret_cast<Info>(reinterpret_cast<void*>(::GetProcAddress(dll, MAKEINTRESOURCEA(1))));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info(banner), banner);
  EXPECT_STREQ(banner, "Quilt Atlas Library v.1.00");
  EXPECT_TRUE(::FreeLibrary(dll));
}

}  // namespace
