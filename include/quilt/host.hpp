// C++ owners for the host kit's objects (quilt/host.h): move-only, freed
// when they go out of scope, convertible to the pointers the exports take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "quilt/host.h"

namespace quilt {

// Wraps each host kit pointer in a class that makes it in the constructor, frees it in the
// destructor and forwards calls to the C API. Construction throws std::bad_alloc instead of
// leaving a null pointer. A move constructor leaves its source null, which the free functions
// accept.
class StringList {
 public:
  StringList() : list_(quilt_string_list_create()) {
    if (list_ == nullptr) throw std::bad_alloc();
  }
  ~StringList() { quilt_string_list_free(list_); }
  StringList(StringList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  // Swapping hands the old list to `other`, whose destructor frees it; self-assignment changes
  // nothing.
  StringList& operator=(StringList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;

  int32_t Count() const { return quilt_string_list_count(list_); }
  std::string operator[](int32_t i) const {
    const char* text = quilt_string_list_get(list_, i);
    // An out-of-range index therefore reads the same as a stored empty string.
    return text != nullptr ? text : "";
  }
  void Clear() { quilt_string_list_clear(list_); }
  // Passing c_str() ends the text at its first embedded NUL.
  int32_t Add(const std::string& text) { return quilt_string_list_add(list_, text.c_str()); }

  quilt_string_list* get() const { return list_; }
  // Lends the pointer; this object still frees it.
  operator quilt_string_list*() const { return list_; }

 private:
  quilt_string_list* list_;
};

class Bitmap {
 public:
  Bitmap() : bitmap_(quilt_bitmap_create()) {
    if (bitmap_ == nullptr) throw std::bad_alloc();
  }
  ~Bitmap() { quilt_bitmap_free(bitmap_); }
  Bitmap(Bitmap&& other) noexcept : bitmap_(other.bitmap_) { other.bitmap_ = nullptr; }
  Bitmap& operator=(Bitmap&& other) noexcept {
    std::swap(bitmap_, other.bitmap_);
    return *this;
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int32_t Width() const { return quilt_bitmap_width(bitmap_); }
  int32_t Height() const { return quilt_bitmap_height(bitmap_); }
  // Each setter is checked against the other current extent, so order matters: going from 100000 x
  // 10 to 10 x 100000, height first asks for 10^10 pixels and fails, while width first passes
  // through 10 x 10.
  bool SetWidth(int32_t width) { return quilt_bitmap_set_width(bitmap_, width) == 0; }
  bool SetHeight(int32_t height) { return quilt_bitmap_set_height(bitmap_, height) == 0; }
  uint32_t BrushColor() const { return quilt_bitmap_brush_color(bitmap_); }
  void SetBrushColor(uint32_t color) { quilt_bitmap_set_brush_color(bitmap_, color); }
  // Pixel (x, y) as 0xAARRGGBB; the caller keeps x and y inside the bitmap.
  uint32_t Pixel(int32_t x, int32_t y) const { return quilt_bitmap_row(bitmap_, y)[x]; }
  // A resize that changes the extent replaces the pixel storage, so fetch row pointers again
  // afterwards.
  uint32_t* Row(int32_t y) { return quilt_bitmap_row(bitmap_, y); }
  // Counted in bytes, while Row's pointer steps in pixels: width 100 gives 400.
  std::ptrdiff_t Stride() const { return quilt_bitmap_stride(bitmap_); }
  bool SavePng(const std::string& path) const {
    return quilt_bitmap_save_png(bitmap_, path.c_str()) == 0;
  }
  // At zlib level 0..9 (quilt_bitmap_save_png_level).
  bool SavePng(const std::string& path, int32_t level) const {
    return quilt_bitmap_save_png_level(bitmap_, path.c_str(), level) == 0;
  }

  quilt_bitmap* get() const { return bitmap_; }
  operator quilt_bitmap*() const { return bitmap_; }

 private:
  quilt_bitmap* bitmap_;
};

}  // namespace quilt
