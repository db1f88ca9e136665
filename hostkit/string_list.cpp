// The host's string list: an ordered list of owned 8-bit strings behind the
// C API of quilt/host.h. No exception leaves these functions; a null list is
// treated as an empty one that can't change.
#include <string>
#include <vector>

#include "quilt/host.h"

struct quilt_string_list {
  std::vector<std::string> strings;
};

namespace {

bool InRange(const quilt_string_list* list, int32_t i) {
  return list != nullptr && i >= 0 && static_cast<std::size_t>(i) < list->strings.size();
}

}  // namespace

extern "C" {

QUILT_HOST_API quilt_string_list* quilt_string_list_create(void) {
  try {
    return new quilt_string_list;
  } catch (...) {
    return nullptr;
  }
}

QUILT_HOST_API void quilt_string_list_free(quilt_string_list* list) { delete list; }

QUILT_HOST_API int32_t quilt_string_list_count(const quilt_string_list* list) {
  return list != nullptr ? static_cast<int32_t>(list->strings.size()) : 0;
}

QUILT_HOST_API const char* quilt_string_list_get(const quilt_string_list* list, int32_t i) {
  return InRange(list, i) ? list->strings[static_cast<std::size_t>(i)].c_str() : nullptr;
}

QUILT_HOST_API void quilt_string_list_clear(quilt_string_list* list) {
  if (list != nullptr) list->strings.clear();
}

QUILT_HOST_API int32_t quilt_string_list_add(quilt_string_list* list, const char* text) {
  // The index must fit the 32-bit result.
  if (list == nullptr || list->strings.size() >= static_cast<std::size_t>(INT32_MAX)) return -1;
  try {
    list->strings.emplace_back(text != nullptr ? text : "");
    return static_cast<int32_t>(list->strings.size() - 1);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
