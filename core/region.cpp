/*
 * Turns the text of an outline into polygons, using two hand-written readers that move a cursor
 * over the text. ParseRegion picks one by how the text opens: GeoJsonReader, which leaves the
 * syntax to Json, or WktReader. Both append finished polygons to one Region and share the checks
 * of numbers, points and rings, so both syntaxes keep the same limits. Failure travels up as a
 * false return, while the reader keeps the first message until ParseRegion hands it on. A failed
 * read gives no region, even when some polygons had already been read.
 */
#include "core/region.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>

namespace quilt::core {
namespace {

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes the three bytes of a UTF-8 byte order mark. The readers get the shortened text, so the
// byte positions in messages count from after the mark.
std::string_view SkipBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The number has to fill the whole text: from_chars stops at the first character it can't use, so
// "1.5.2" would otherwise pass as 1.5. A value too large for a double, such as 1e999, comes back
// as an error, and isfinite refuses the infinities and NaN that from_chars can read from words.
bool FiniteNumber(std::string_view text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// A position's check, shared by both syntaxes.
bool CheckPoint(const LngLat& p, std::string& why) {
  // NaN would slip through these comparisons, but FiniteNumber has refused it before a point gets
  // here.
  if (p.lat < -90 || p.lat > 90) {
    why = "latitude " + std::to_string(p.lat) + " is outside -90..90";
    return false;
  }
  // The range is wider than one turn, so a ring across the 180 degree meridian can run on from 170
  // to 190 instead of jumping to -170.
  if (p.lng < -360 || p.lng > 360) {
    why = "longitude " + std::to_string(p.lng) + " is outside -360..360";
    return false;
  }
  return true;
}

// Drops the closing point, and wants three points left.
bool FinishRing(Ring& ring, std::string& why) {
  // Points are compared exactly and at most one is dropped: A B C A becomes A B C, while A B A
  // leaves two points and is refused below. The size test also keeps front() and back() off an
  // empty ring, which GeoJSON's [[]] gives.
  if (ring.size() > 1 && ring.front().lng == ring.back().lng && ring.front().lat == ring.back().lat)
    ring.pop_back();
  if (ring.size() < 3) {
    why = "a ring needs 3 points or more";
    return false;
  }
  return true;
}

// GeoJSON, read in two passes: an object's members are found as spans of
// text (in any order) and the ones that matter are then read.
class Json {
 public:
  // Holds a view, not a copy: the text must outlive the reader.
  explicit Json(std::string_view text) : text_(text) {}

  // Returns false so that a caller can fail and return in one statement. The first message stays,
  // because the innermost call knows best what was wrong, and the position becomes text at once,
  // so a later Seek doesn't change it.
  bool Fail(const std::string& what) {
    if (why_.empty()) why_ = "GeoJSON: " + what + " at byte " + std::to_string(pos_);
    return false;
  }
  const std::string& Why() const { return why_; }
  std::size_t Pos() const { return pos_; }
  // Takes positions that Pos() gave, which keeps the cursor within the text; Word's substr would
  // throw beyond its end.
  void Seek(std::size_t pos) { pos_ = pos; }

  void Space() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() {
    Space();
    return pos_ == text_.size();
  }
  bool Peek(char c) {
    Space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Expect(char c) { return Take(c) || Fail(std::string("expected '") + c + "'"); }

  // A string's text; escapes other than \" and \\ are kept as written, since
  // only member names and type names are compared.
  bool String(std::string& out) {
    if (!Expect('"')) return false;
    out.clear();
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character in a string");
      if (c == '\\') {
        // A backslash as the last character has nothing to escape, so the string counts as
        // unterminated.
        if (pos_ >= text_.size()) break;
        const char e = text_[pos_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++pos_)
            if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_])))
              return Fail("a bad \\u escape");
          out += '?';
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return Fail("a bad escape");
        // Drops the backslash and keeps the character after it, so \" gives a quote and \n the
        // letter n.
        out += e;
        continue;
      }
      out += c;
    }
    return Fail("an unterminated string");
  }

  // Walks JSON's number grammar first, since from_chars alone would also take forms that JSON
  // forbids, such as "1." or ".5". The span found, for example "-0.5e3", is then converted in one
  // go.
  bool Number(double& value) {
    Space();
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      return pos_ - from;
    };
    const std::size_t whole = digits();
    // Refuses leading zeros: "0" has one digit and passes, "01" has two and starts with 0.
    if (whole == 0 || (whole > 1 && text_[pos_ - whole] == '0')) return Fail("expected a number");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Fail("expected digits after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail("expected an exponent");
    }
    if (!FiniteNumber(text_.substr(start, pos_ - start), value))
      return Fail("a number out of range");
    return true;
  }

  // Compares only as many characters as the word has. In "nullx" the x is left for the caller,
  // which then misses its comma or bracket.
  bool Word(std::string_view word) {
    Space();
    if (text_.substr(pos_, word.size()) != word) return Fail("expected a value");
    pos_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool Skip(int depth = 0) {
    // Each nested array or object is one more recursive call, so this limit bounds the stack that
    // hostile or broken text can use up.
    if (depth > kMaxDepth) return Fail("nesting too deep");
    Space();
    if (pos_ >= text_.size()) return Fail("expected a value");
    std::string s;
    double d = 0;
    switch (text_[pos_]) {
      case '{':
        ++pos_;
        if (Take('}')) return true;
        do {
          if (!String(s) || !Expect(':') || !Skip(depth + 1)) return false;
        } while (Take(','));
        return Expect('}');
      case '[':
        ++pos_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Expect(']');
      case '"':
        return String(s);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      // Anything that opens no other value ends up here too, so the "]" in "[1,]" fails as a
      // missing number.
      default:
        return Number(d);
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string why_;
};

// Where the members of a GeoJSON object that matter begin (npos: absent).
struct Members {
  static constexpr std::size_t kAbsent = std::string::npos;
  std::string type;
  std::size_t coordinates = kAbsent, geometry = kAbsent, features = kAbsent, geometries = kAbsent;
};

class GeoJsonReader {
 public:
  explicit GeoJsonReader(std::string_view text) : json_(text) {}

  bool Read(Region& region) {
    if (!Object(region, 0)) return false;
    if (!json_.AtEnd()) return json_.Fail("text after the object");
    return true;
  }
  std::string Why() const { return json_.Why(); }

 private:
  bool ReadMembers(Members& m, int depth) {
    if (!json_.Expect('{')) return false;
    bool typed = false;
    if (json_.Take('}')) return json_.Fail("an object without \"type\"");
    std::string name;
    do {
      if (!json_.String(name) || !json_.Expect(':')) return false;
      json_.Space();
      // The cursor stands on the value's first character, after any space, so Object can come back
      // with Seek and read it.
      const std::size_t at = json_.Pos();
      if (name == "type") {
        if (!json_.Peek('"')) return json_.Fail("\"type\" is not a string");
        if (!json_.String(m.type)) return false;
        typed = true;
        // In a do-while, continue goes to the loop's condition, so the comma after the type is
        // still taken.
        continue;
      }
      // Only the place is noted; whether the value is an array or an object shows when it is read.
      // If a name is repeated, the last one counts.
      if (name == "coordinates") m.coordinates = at;
      if (name == "geometry") m.geometry = at;
      if (name == "features") m.features = at;
      if (name == "geometries") m.geometries = at;
      // Passing over the value checks its syntax and finds the next member. Nested objects are
      // therefore scanned again at each level, and kMaxDepth bounds how often.
      if (!json_.Skip(depth + 1)) return false;
    } while (json_.Take(','));
    if (!json_.Expect('}')) return false;
    return typed || json_.Fail("an object without \"type\"");
  }

  // Reads the object at the cursor; leaves the cursor after it.
  bool Object(Region& region, int depth) {
    if (depth > kMaxDepth) return json_.Fail("nesting too deep");
    Members m;
    if (!ReadMembers(m, depth)) return false;
    // Reading a member moves the cursor back into the object, so its end is kept for the Seek
    // below. Without it, List would look for the next comma in the wrong place.
    const std::size_t end = json_.Pos();
    const auto member = [&](std::size_t at, const char* name) {
      if (at == Members::kAbsent)
        return json_.Fail("a " + m.type + " without \"" + std::string(name) + "\"");
      json_.Seek(at);
      return true;
    };
    bool ok = true;
    if (m.type == "FeatureCollection") {
      ok = member(m.features, "features") && List(depth, [&] { return Object(region, depth + 1); });
    } else if (m.type == "Feature") {
      // The member has to be there, but null is a valid value for it and adds no polygon.
      ok = member(m.geometry, "geometry") &&
           (json_.Peek('n') ? json_.Word("null") : Object(region, depth + 1));
    } else if (m.type == "GeometryCollection") {
      ok = member(m.geometries, "geometries") &&
           List(depth, [&] { return Object(region, depth + 1); });
    } else if (m.type == "Polygon") {
      ok = member(m.coordinates, "coordinates") && PolygonOf(region);
    } else if (m.type == "MultiPolygon") {
      ok = member(m.coordinates, "coordinates") && List(depth, [&] { return PolygonOf(region); });
    } else if (m.type == "Point" || m.type == "MultiPoint" || m.type == "LineString" ||
               m.type == "MultiLineString") {
      return json_.Fail("a " + m.type + " has no area");
    } else {
      return json_.Fail("\"" + m.type + "\" is no GeoJSON type");
    }
    json_.Seek(end);
    return ok;
  }

  // An array, `item` read for each element.
  template <typename Item>
  bool List(int depth, Item item) {
    if (depth > kMaxDepth) return json_.Fail("nesting too deep");
    if (!json_.Expect('[')) return false;
    // An empty array succeeds without calling `item`, so an empty FeatureCollection or
    // MultiPolygon adds nothing.
    if (json_.Take(']')) return true;
    do {
      if (!item()) return false;
    } while (json_.Take(','));
    return json_.Expect(']');
  }

  // Reads an array of rings, each an array of positions. The depth starts at 0 because this
  // nesting is fixed and can't recurse. The polygon joins the region only once all its rings hold.
  bool PolygonOf(Region& region) {
    Polygon polygon;
    const bool ok = List(0, [&] {
      Ring ring;
      if (!List(0, [&] { return Position(ring); })) return false;
      std::string why;
      if (!FinishRing(ring, why)) return json_.Fail(why);
      polygon.rings.push_back(std::move(ring));
      return true;
    });
    if (!ok) return false;
    // An empty polygon adds nothing.
    if (!polygon.rings.empty()) region.polygons.push_back(std::move(polygon));
    return true;
  }

  // The first number is the longitude and the second the latitude; further ones must be numbers
  // but are dropped, so [12.5, 41.9, 30] gives longitude 12.5, latitude 41.9.
  bool Position(Ring& ring) {
    LngLat p;
    int count = 0;
    const bool ok = List(0, [&] {
      double v = 0;
      if (!json_.Number(v)) return false;
      if (count == 0) p.lng = v;
      if (count == 1) p.lat = v;
      ++count;
      return true;
    });
    if (!ok) return false;
    if (count < 2) return json_.Fail("a position of fewer than 2 numbers");
    std::string why;
    if (!CheckPoint(p, why)) return json_.Fail(why);
    ring.push_back(p);
    return true;
  }

  Json json_;
};

// WKT: words, numbers and ( , ).
class WktReader {
 public:
  explicit WktReader(std::string_view text) : text_(text) {}

  bool Read(Region& region) {
    Space();
    // EWKT's SRID prefix: only longitude and latitude are read, whatever it says.
    if (MatchWord("SRID")) {
      while (pos_ < text_.size() && text_[pos_] != ';') ++pos_;
      if (pos_ == text_.size()) return Fail("SRID without ';'");
      ++pos_;
    }
    if (!Geometry(region, 0)) return false;
    Space();
    // One semicolon may end the text, as in an SQL statement.
    if (pos_ < text_.size() && text_[pos_] == ';') ++pos_;
    Space();
    if (pos_ != text_.size()) return Fail("text after the geometry");
    return true;
  }
  const std::string& Why() const { return why_; }

 private:
  bool Fail(const std::string& what) {
    if (why_.empty()) why_ = "WKT: " + what + " at byte " + std::to_string(pos_);
    return false;
  }
  void Space() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // Gives the letters at the cursor in upper case, which makes keywords match in any case; the
  // result is empty when no letter stands there. The casts matter because isalpha and toupper are
  // undefined for negative char values.
  std::string NextWord() {
    Space();
    std::string word;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_])))
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(text_[pos_++])));
    return word;
  }
  // Puts the cursor back when the word differs, so Geometry can read the same word again.
  bool MatchWord(std::string_view word) {
    const std::size_t at = pos_;
    if (NextWord() == word) return true;
    pos_ = at;
    return false;
  }
  bool Take(char c) {
    Space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Expect(char c) { return Take(c) || Fail(std::string("expected '") + c + "'"); }

  // "EMPTY", or the opening parenthesis; Z, M and ZM before it are passed over.
  bool Open(bool& empty) {
    const std::size_t at = pos_;
    const std::string word = NextWord();
    if (word == "EMPTY") {
      empty = true;
      return true;
    }
    // Any other word is handed back, so that Expect reports it as a missing parenthesis at the
    // place where it stands.
    if (word != "Z" && word != "M" && word != "ZM") pos_ = at;
    empty = false;
    return Expect('(');
  }

  bool Geometry(Region& region, int depth) {
    // Only GEOMETRYCOLLECTION recurses, so the depth counts collections within collections.
    if (depth > kMaxDepth) return Fail("nesting too deep");
    const std::string word = NextWord();
    bool empty = false;
    if (word == "POLYGON") {
      if (!Open(empty)) return false;
      return empty || PolygonBody(region);
    }
    if (word == "MULTIPOLYGON") {
      if (!Open(empty)) return false;
      if (empty) return true;
      do {
        // Open took the outer parenthesis; this one belongs to the single polygon, and PolygonBody
        // takes the one that closes it.
        if (!Expect('(') || !PolygonBody(region)) return false;
      } while (Take(','));
      return Expect(')');
    }
    if (word == "GEOMETRYCOLLECTION") {
      if (!Open(empty)) return false;
      if (empty) return true;
      do {
        if (!Geometry(region, depth + 1)) return false;
      } while (Take(','));
      return Expect(')');
    }
    if (word == "POINT" || word == "MULTIPOINT" || word == "LINESTRING" ||
        word == "MULTILINESTRING")
      return Fail("a " + word + " has no area");
    return Fail(word.empty() ? "expected a geometry" : "\"" + word + "\" is no WKT polygon type");
  }

  // The rings after the polygon's "(", and its ")".
  bool PolygonBody(Region& region) {
    Polygon polygon;
    do {
      Ring ring;
      if (!Expect('(')) return false;
      do {
        LngLat p;
        int count = 0;
        // Spaces part the numbers of a point, and up to four are read for x, y, Z and M. A fifth
        // is left at the cursor, where the ring's ")" is then missed.
        for (double v = 0; count < 4 && Number(v); ++count) {
          if (count == 0) p.lng = v;
          if (count == 1) p.lat = v;
        }
        // Number returns false both when no number follows, which ends a point, and when one is
        // malformed; only the message tells them apart.
        if (!why_.empty()) return false;
        if (count < 2) return Fail("a point of fewer than 2 numbers");
        std::string why;
        if (!CheckPoint(p, why)) return Fail(why);
        ring.push_back(p);
      } while (Take(','));
      if (!Expect(')')) return false;
      std::string why;
      if (!FinishRing(ring, why)) return Fail(why);
      polygon.rings.push_back(std::move(ring));
    } while (Take(','));
    if (!Expect(')')) return false;
    region.polygons.push_back(std::move(polygon));
    return true;
  }

  // A number at the cursor; false with no failure when there is none.
  bool Number(double& value) {
    Space();
    // Takes the longest run of characters a number may contain and leaves judging it to
    // FiniteNumber, so "10-20" is refused as a whole rather than read as two numbers.
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[pos_])) ||
            std::string_view("+-.eE").find(text_[pos_]) != std::string_view::npos))
      ++pos_;
    if (pos_ == start) return false;
    std::string_view number = text_.substr(start, pos_ - start);
    // from_chars takes no leading '+'.
    if (number.front() == '+') number.remove_prefix(1);
    if (!FiniteNumber(number, value)) {
      // Appended, not concatenated: GCC 12 misreads the chain as overlapping copies.
      std::string what(1, '"');
      what.append(number).append("\" is no number");
      return Fail(what);
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace

// Judges by the opening alone, so the text may still fail to parse.
RegionSyntax SyntaxOfRegion(std::string_view text) {
  text = SkipBom(text);
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && text[i] == '{') return RegionSyntax::kGeoJson;
  std::string word;
  // The longest keyword, GEOMETRYCOLLECTION, has 18 letters. Stopping at 20 keeps a long run of
  // letters from being copied, and no keyword matches a word cut there.
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])) && word.size() < 20)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
  if (word == "POLYGON" || word == "MULTIPOLYGON" || word == "GEOMETRYCOLLECTION" ||
      (word == "SRID" && i < text.size() && text[i] == '='))
    return RegionSyntax::kWkt;
  return RegionSyntax::kNone;
}

// `why` is set only on failure. A region without polygons is a success: "POLYGON EMPTY" or a
// Feature with a null geometry gives one.
std::optional<Region> ParseRegion(std::string_view text, std::string& why) {
  const RegionSyntax syntax = SyntaxOfRegion(text);
  // SyntaxOfRegion shortened only its own view, so the mark is still here.
  text = SkipBom(text);
  Region region;
  if (syntax == RegionSyntax::kGeoJson) {
    GeoJsonReader reader(text);
    if (reader.Read(region)) return region;
    why = reader.Why();
    return std::nullopt;
  }
  if (syntax == RegionSyntax::kWkt) {
    WktReader reader(text);
    if (reader.Read(region)) return region;
    why = reader.Why();
    return std::nullopt;
  }
  why = "neither GeoJSON nor WKT (POLYGON, MULTIPOLYGON)";
  return std::nullopt;
}

}  // namespace quilt::core
