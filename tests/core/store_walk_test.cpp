// What the store walk does with each file of a store's folders, and how a
// store's layout is told.
#include "core/store_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text.h"

namespace quilt::core {
namespace {

constexpr std::int64_t P(int bits) { return std::int64_t{1} << bits; }

TEST(StoreWalk, JudgesEachFile) {
  const std::string q19 = "t" + std::string(19, 'q');
  const std::string q20 = "t" + std::string(20, 'q');
  const struct {
    std::string name;
    std::int32_t folder;  // the zoom folder's level
    bool is_directory, is_regular;
    std::int64_t size;
    StoreFileFate fate;
    std::int64_t key;  // for kTile, from the key layout: last letter in bits 38-39
  } cases[] = {
      // "tqr": r (1) in bits 38-39, q (0) in 36-37, t (3) in 34-35.
      {"tqr.jpg", 3, false, true, 100, StoreFileFate::kTile, P(38) + 3 * P(34)},
      {"tqr.png", 3, false, true, 100, StoreFileFate::kTile, P(38) + 3 * P(34)},
      {"t.png", 1, false, true, 1, StoreFileFate::kTile, 3 * P(38)},
      // Only a lower-case name with a lower-case .jpg or .png is a tile:
      // the key ignores case and the old rule took any four last characters,
      // so TQR.JPG or tqr.tmp took the key of tqr.
      {"TQR.JPG", 3, false, true, 100, StoreFileFate::kNotLowerCase, kNoKey},
      {"TQR.jpg", 3, false, true, 100, StoreFileFate::kNotLowerCase, kNoKey},
      {"tqr.JPG", 3, false, true, 100, StoreFileFate::kNotTileExtension, kNoKey},
      {"tqr.abc", 3, false, true, 0, StoreFileFate::kNotTileExtension, kNoKey},
      {"tqr.tmp", 3, false, true, 4, StoreFileFate::kNotTileExtension, kNoKey},
      {"tqr.webp", 3, false, true, 4, StoreFileFate::kNotTileExtension, kNoKey},  // XYZ only
      {"tqr.jpg.tmp", 3, false, true, 4, StoreFileFate::kNotTileName, kNoKey},
      {"tqr", 3, false, true, 4, StoreFileFate::kNotTileName, kNoKey},
      // A name has as many letters as its folder's level.
      {"tqr.jpg", 2, false, true, 100, StoreFileFate::kWrongFolder, kNoKey},
      {"t.jpg", 4, false, true, 100, StoreFileFate::kWrongFolder, kNoKey},
      {"tqrst.jpg", 4, false, true, 100, StoreFileFate::kWrongFolder, kNoKey},
      // Twenty letters, the longest a key holds: "t" in bits 0-1.
      {q19 + ".jpg", 20, false, true, 1, StoreFileFate::kTile, 3},
      {q20 + ".jpg", 21, false, true, 1, StoreFileFate::kNameTooLong, kNoKey},
      {q20 + ".jpg", 4, false, true, 1, StoreFileFate::kNameTooLong, kNoKey},
      {".", 3, true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"..", 3, true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"tq.jpg", 2, true, false, 0, StoreFileFate::kFolder, kNoKey},
      {"tq.jpg", 2, false, false, 0, StoreFileFate::kNotPlainFile, kNoKey},  // a pipe
      // "x" would give the quarter of "t": only names spelled as tiles take keys.
      {"xqrs.ini", 4, false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {"desktop.ini", 4, false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {"Thumbs.db", 4, false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      {".jpg", 4, false, true, 6, StoreFileFate::kNotTileName, kNoKey},
      // An entry's size is signed 32-bit: 2 GiB - 1 fits, 2 GiB doesn't.
      {"tq.jpg", 2, false, true, P(31) - 1, StoreFileFate::kTile, 3 * P(36)},
      {"tq.jpg", 2, false, true, P(31), StoreFileFate::kTooLarge, kNoKey},
      {"tq.jpg", 2, false, true, P(40), StoreFileFate::kTooLarge, kNoKey},
  };
  for (const auto& c : cases) {
    const StoreFileVerdict verdict =
        JudgeStoreFile(StoreFile{c.name, c.is_directory, c.is_regular, c.size}, c.folder);
    EXPECT_EQ(verdict.fate, c.fate) << c.name << " in " << c.folder << ", " << c.size;
    EXPECT_EQ(verdict.key, c.key) << c.name << " in " << c.folder << ", " << c.size;
  }
}

TEST(StoreWalk, SaysWhyAFileIsLeftOut) {
  const auto reason = [](const std::string& name, std::int32_t folder, bool regular,
                         std::int64_t size) {
    return LeftOutReason(JudgeStoreFile(StoreFile{name, false, regular, size}, folder), size);
  };
  EXPECT_EQ(reason("tq.jpg", 2, true, 5), "");
  EXPECT_EQ(reason("tq.jpg", 2, false, 5), "not a plain file");
  EXPECT_EQ(reason("xq.jpg", 2, true, 5), "not a tile name (\"t\" and then q, r, s, t)");
  EXPECT_EQ(reason("TQ.jpg", 2, true, 5), "a tile name in upper case (tile names are lower case)");
  EXPECT_EQ(reason("tq.tmp", 2, true, 5), "not a tile extension (.jpg or .png)");
  EXPECT_EQ(reason("tqrst.jpg", 4, true, 5),
            "a name of 5 letters in the folder of zoom level 4 (a tile's name has as many "
            "letters as its zoom level)");
  EXPECT_EQ(reason("t" + std::string(20, 'q') + ".jpg", 4, true, 5),
            "longer than the key holds (21 letters, at most 20)");
  EXPECT_EQ(reason("tq.jpg", 2, true, P(31)),
            "too large for a cache entry (2147483648 bytes, at most 2147483647)");
  EXPECT_TRUE(FitsEntrySize(0));
  EXPECT_FALSE(FitsEntrySize(-1));
  EXPECT_EQ(kFirstPackedZoom, 1);
  EXPECT_EQ(kLastPackedZoom, 20);
}

TEST(StoreWalk, TellsTheTileOfAPathInEachLayout) {
  // trtqr is column 9, row 4 of Quilt zoom level 5 (z 4, 16 tiles a side):
  // TMS counts its row from the south, 16 - 1 - 4 = 11.
  const TileIndex trtqr{9, 4, 5};
  const TileIndex world{0, 0, 1};
  const TileIndex none{};
  const struct {
    StoreLayout layout;
    std::string zoom, column, name;
    StoreFileFate fate;
    TileIndex tile;
    TileFormat format;
  } cases[] = {
      {StoreLayout::kQuilt, "5", "", "trtqr.jpg", StoreFileFate::kTile, trtqr, TileFormat::kJpeg},
      {StoreLayout::kQuilt, "5", "", "trtqr.png", StoreFileFate::kTile, trtqr, TileFormat::kPng},
      {StoreLayout::kQuilt, "5", "", "trtqr.webp", StoreFileFate::kNotTileExtension, none,
       TileFormat::kOther},
      {StoreLayout::kQuilt, "5", "", "TRTQR.jpg", StoreFileFate::kNotLowerCase, none,
       TileFormat::kOther},
      {StoreLayout::kQuilt, "05", "", "trtqr.jpg", StoreFileFate::kWrongFolder, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "9", "4.png", StoreFileFate::kTile, trtqr, TileFormat::kPng},
      {StoreLayout::kXyz, "4", "9", "4.webp", StoreFileFate::kTile, trtqr, TileFormat::kWebp},
      {StoreLayout::kTms, "4", "9", "11.jpg", StoreFileFate::kTile, trtqr, TileFormat::kJpeg},
      {StoreLayout::kXyz, "0", "0", "0.jpg", StoreFileFate::kTile, world, TileFormat::kJpeg},
      {StoreLayout::kTms, "0", "0", "0.jpg", StoreFileFate::kTile, world, TileFormat::kJpeg},
      // Decimals without leading zeros or signs, lower-case extensions.
      {StoreLayout::kXyz, "4", "9", "04.png", StoreFileFate::kNotTileName, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "9", "-1.png", StoreFileFate::kNotTileName, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "9", "4.PNG", StoreFileFate::kNotTileExtension, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "9", "4.png.tmp", StoreFileFate::kNotTileName, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "09", "4.png", StoreFileFate::kWrongFolder, none,
       TileFormat::kOther},
      {StoreLayout::kXyz, "4", "", "4.png", StoreFileFate::kWrongFolder, none, TileFormat::kOther},
      // z 4 has columns and rows 0..15; no z beyond 30 has a map here.
      {StoreLayout::kXyz, "4", "16", "4.png", StoreFileFate::kOffTheMap, none, TileFormat::kOther},
      {StoreLayout::kXyz, "4", "9", "16.png", StoreFileFate::kOffTheMap, none, TileFormat::kOther},
      {StoreLayout::kTms, "4", "9", "16.png", StoreFileFate::kOffTheMap, none, TileFormat::kOther},
      {StoreLayout::kXyz, "31", "0", "0.png", StoreFileFate::kOffTheMap, none, TileFormat::kOther},
  };
  for (const auto& c : cases) {
    const StoreFileVerdict v =
        JudgeTileFile(c.layout, c.zoom, c.column, StoreFile{c.name, false, true, 1});
    const std::string label = c.zoom + "/" + c.column + "/" + c.name;
    EXPECT_EQ(v.fate, c.fate) << label;
    if (c.fate != StoreFileFate::kTile) continue;
    EXPECT_EQ(v.format, c.format) << label;
    EXPECT_EQ(v.tile.zoom, c.tile.zoom) << label;
    EXPECT_EQ(v.tile.column, c.tile.column) << label;
    EXPECT_EQ(v.tile.row, c.tile.row) << label;
    // The path of that tile in its layout is this one.
    std::string path = JoinPath("root", c.zoom);
    if (!c.column.empty()) path = JoinPath(path, c.column);
    EXPECT_EQ(TilePath(c.layout, "root", v.tile, ExtensionOfFormat(v.format)),
              JoinPath(path, c.name))
        << label;
  }
}

// A listing of folders by path, as a store on disk would give it.
class FakeStore {
 public:
  explicit FakeStore(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      std::string folder = "root";
      std::size_t at = 0;
      for (std::size_t slash; (slash = file.find('/', at)) != std::string::npos; at = slash + 1) {
        const std::string name = file.substr(at, slash - at);
        Add(folder, FolderEntry{name, 0, true, false});
        folder = JoinPath(folder, name);
      }
      if (at < file.size()) Add(folder, FolderEntry{file.substr(at), 10, false, true});
    }
  }
  ListFolder List() const {
    return [this](const std::string& path) {
      const auto it = folders_.find(path);
      return it == folders_.end() ? std::vector<FolderEntry>() : it->second;
    };
  }

 private:
  void Add(const std::string& folder, FolderEntry entry) {
    std::vector<FolderEntry>& entries = folders_[folder];
    for (const FolderEntry& e : entries)
      if (e.name == entry.name) return;
    entries.push_back(std::move(entry));
  }
  std::map<std::string, std::vector<FolderEntry>> folders_;
};

TEST(StoreWalk, TellsTheLayoutOfAStore) {
  const std::string s(1, kPathSeparator);
  const struct {
    std::vector<std::string> files;  // a trailing "/" makes an empty folder
    std::optional<StoreLayout> layout;
    bool empty;
    std::string problem;  // a part of it
  } cases[] = {
      {{}, std::nullopt, true, ""},
      {{"5/trtqr.jpg", "5/trtqr.png", "readme.txt"}, StoreLayout::kQuilt, false, ""},
      {{"4/9/4.png", "4/9/5.png", "3/4/2.jpg"}, StoreLayout::kXyz, false, ""},
      {{"0/0/0.webp"}, StoreLayout::kXyz, false, ""},
      {{"5/trtqr.jpg", "4/9/4.png"},
       std::nullopt,
       false,
       "holds tiles of both Quilt's layout (root" + s + "5" + s + "trtqr.jpg) and an XYZ tree"},
      {{"5/", "6/"}, std::nullopt, false, "its numbered folders hold no file"},
      {{"4/9/"}, std::nullopt, false, "its numbered folders hold no file"},
      {{"docs/"}, std::nullopt, false, "holds no numbered zoom folder"},
      // Junk, and names of neither layout, tell nothing.
      {{"notes.txt", "5/trtqr.tmp", "4/t.jpg"},
       std::nullopt,
       false,
       "3 files, none a tile of a known layout: root" + s + "notes.txt (not in a numbered folder)"},
      {{"4/9/4.gif"}, std::nullopt, false, "1 file, none a tile of a known layout"},
  };
  for (const auto& c : cases) {
    const FakeStore store(c.files);
    const LayoutDetection found = DetectLayout("root", store.List());
    std::string label;
    for (const std::string& file : c.files) label += file + " ";
    EXPECT_EQ(found.layout, c.layout) << label;
    EXPECT_EQ(found.empty, c.empty) << label;
    if (c.problem.empty()) {
      EXPECT_EQ(found.problem, "") << label;
    } else {
      EXPECT_NE(found.problem.find(c.problem), std::string::npos) << label << "\n" << found.problem;
    }
  }
}

TEST(StoreWalk, WalksOnlyTheLayoutsFolders) {
  // Junk beside the tiles of Quilt's layout: a .tmp of a tile's name, its
  // upper-case twin and names of other levels, which all took tiles' keys
  // before. Only the two true tiles come out as tiles.
  const FakeStore quilt({"4/tqqr.tmp", "4/TQQR.jpg", "4/tqqr.jpg", "4/t.jpg", "4/tqqrs.jpg",
                         "5/tqqrs.jpg", "4/sub/tqqr.jpg", "0/t.jpg", "notes.txt"});
  std::vector<std::string> tiles, others;
  const auto collect = [&](const WalkedFile& file) {
    if (file.verdict.fate == StoreFileFate::kTile) tiles.push_back(file.path);
    if (file.verdict.fate != StoreFileFate::kTile && file.verdict.fate != StoreFileFate::kFolder)
      others.push_back(file.path + " " + LeftOutReason(file.verdict, file.size));
    return true;
  };
  WalkStore(StoreLayout::kQuilt, "root", quilt.List(), 1, 27, collect);
  const auto path = [](const std::string& a, const std::string& b) {
    return JoinPath(JoinPath("root", a), b);
  };
  EXPECT_EQ(tiles, (std::vector<std::string>{path("4", "tqqr.jpg"), path("5", "tqqrs.jpg")}));
  ASSERT_EQ(others.size(), 4u);
  EXPECT_NE(others[0].find("not a tile extension"), std::string::npos) << others[0];
  EXPECT_NE(others[1].find("upper case"), std::string::npos) << others[1];
  EXPECT_NE(others[2].find("1 letters in the folder of zoom level 4"), std::string::npos);
  EXPECT_NE(others[3].find("5 letters in the folder of zoom level 4"), std::string::npos);

  // An XYZ tree of z 0 and 1; the walk's zoom levels are Quilt's, z + 1.
  const FakeStore xyz(
      {"0/0/0.png", "1/1/0.jpg", "1/1/0.jpg.tmp", "1/2/0.jpg", "1/0.jpg", "2/0/0.png"});
  tiles.clear(), others.clear();
  WalkStore(StoreLayout::kXyz, "root", xyz.List(), 1, 2, collect);
  EXPECT_EQ(tiles, (std::vector<std::string>{JoinPath(path("0", "0"), "0.png"),
                                             JoinPath(path("1", "1"), "0.jpg")}));
  EXPECT_EQ(others.size(), 3u);  // the .tmp, column 2 of z 1, the file beside the columns

  // The walk stops when asked.
  int visited = 0;
  WalkStore(StoreLayout::kXyz, "root", xyz.List(), 1, 27,
            [&](const WalkedFile&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
}

TEST(StoreWalk, NamesLayoutsAndTheirExtensions) {
  for (const StoreLayout layout : {StoreLayout::kQuilt, StoreLayout::kXyz, StoreLayout::kTms})
    EXPECT_EQ(LayoutOfName(LayoutName(layout)), layout);
  EXPECT_EQ(LayoutOfName("XYZ"), std::nullopt);
  EXPECT_EQ(ExtensionInLayout(StoreLayout::kQuilt, TileFormat::kWebp), "");
  EXPECT_EQ(ExtensionInLayout(StoreLayout::kXyz, TileFormat::kWebp), ".webp");
  EXPECT_EQ(ExtensionInLayout(StoreLayout::kTms, TileFormat::kPng), ".png");
  EXPECT_EQ(ExtensionInLayout(StoreLayout::kXyz, TileFormat::kOther), "");
  EXPECT_EQ(FormatOfExtension(".JPG"), TileFormat::kOther);
  EXPECT_EQ(CanonicalDecimal("0"), 0);
  EXPECT_EQ(CanonicalDecimal("120"), 120);
  for (const char* text : {"", "00", "012", "+1", "-1", "1e3", "1 ", "9999999999999999999"})
    EXPECT_EQ(CanonicalDecimal(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quilt::core
