// What the store walk does with each file of a zoom folder.
#include "core/store_walk.h"

#include <gtest/gtest.h>

#include <string>

namespace quilt::core {
namespace {

constexpr std::int64_t P(int bits) { return std::int64_t{1} << bits; }

TEST(StoreWalk, JudgesEachFile) {
  const std::string q19 = "t" + std::string(19, 'q');
  const std::string q20 = "t" + std::string(20, 'q');
  const struct {
    std::string name;
    bool is_directory, is_regular;
    std::int64_t size;
    StoreFileFate fate;
    std::int64_t key;  // for kTile, from the key layout: last letter in bits 38-39
  } cases[] = {
      // "tqr": r (1) in bits 38-39, q (0) in 36-37, t (3) in 34-35.
      {"tqr.jpg", false, true, 100, StoreFileFate::kTile, P(38) + 3 * P(34)},
      // Case doesn't count, nor which four characters end the name.
      {"TQR.JPG", false, true, 100, StoreFileFate::kTile, P(38) + 3 * P(34)},
      {"tqr.abc", false, true, 0, StoreFileFate::kTile, P(38) + 3 * P(34)},
      {"t.png", false, true, 1, StoreFileFate::kTile, 3 * P(38)},
      // Twenty letters, the longest a key holds: "t" in bits 0-1.
      {q19 + ".jpg", false, true, 1, StoreFileFate::kTile, 3},
      {q20 + ".jpg", false, true, 1, StoreFileFate::kNameTooLong, kNoKey},
      {".", true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"..", true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"tq.jpg", true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"tq.jpg", false, false, 0, StoreFileFate::kNotPlainFile, kNoKey},  // a pipe
      // "x" would give the quarter of "t": only names spelled as tiles take keys.
      {"xqrs.ini", false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {"desktop.ini", false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {"Thumbs.db", false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {".jpg", false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      // An entry's size is signed 32-bit: 2 GiB - 1 fits, 2 GiB doesn't.
      {"tq.jpg", false, true, P(31) - 1, StoreFileFate::kTile, 3 * P(36)},
      {"tq.jpg", false, true, P(31), StoreFileFate::kTooLarge, kNoKey},
      {"tq.jpg", false, true, P(40), StoreFileFate::kTooLarge, kNoKey},
  };
  for (const auto& c : cases) {
    const StoreFileVerdict verdict =
        JudgeStoreFile(StoreFile{c.name, c.is_directory, c.is_regular, c.size});
    EXPECT_EQ(verdict.fate, c.fate) << c.name << " " << c.size;
    EXPECT_EQ(verdict.key, c.key) << c.name << " " << c.size;
  }
}

TEST(StoreWalk, SaysWhyAFileIsLeftOut) {
  const auto reason = [](const std::string& name, bool regular, std::int64_t size) {
    return LeftOutReason(JudgeStoreFile(StoreFile{name, false, regular, size}), size);
  };
  EXPECT_EQ(reason("tq.jpg", true, 5), "");
  EXPECT_EQ(reason("tq.jpg", false, 5), "not a plain file");
  EXPECT_EQ(reason("xq.jpg", true, 5), "not a tile name (\"t\" and then q, r, s, t)");
  EXPECT_EQ(reason("t" + std::string(20, 'q') + ".jpg", true, 5),
            "longer than the key holds (21 letters, at most 20)");
  EXPECT_EQ(reason("tq.jpg", true, P(31)),
            "too large for a cache entry (2147483648 bytes, at most 2147483647)");
  EXPECT_TRUE(FitsEntrySize(0));
  EXPECT_FALSE(FitsEntrySize(-1));
  EXPECT_EQ(kFirstPackedZoom, 1);
  EXPECT_EQ(kLastPackedZoom, 20);
}

}  // namespace
}  // namespace quilt::core
