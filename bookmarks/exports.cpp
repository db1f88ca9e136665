// Bookmark exports: a TNavigateList behind each quilt_bookmarks handle.
#include <cstring>

#include "bookmarks/navigate_list.h"
#include "frame/guard.h"
#include "platform/file.h"
#include "quilt/host.h"
#include "quilt/quilt.h"

using namespace quilt;
using bookmarks::TNavigateList;

// The caller owns the returned handle until _NavigateClose. An existing file is loaded, otherwise
// the empty list is saved at once. Both results are dropped, so a handle does not prove that the
// file was read or written.
QUILT_EXPORT quilt_bookmarks* _NavigateOpen(const char* path) {
  return frame::Guard(static_cast<quilt_bookmarks*>(nullptr), [&] {
    auto list = std::make_unique<TNavigateList>();
    const std::string file_name = frame::OrEmpty(path);
    // Whatever the load or the first save gives, the handle works on the
    // list it has and remembers the path.
    if (platform::FileExists(file_name)) {
      list->LoadFromFile(file_name);
    } else {
      list->SaveToFile(file_name);
    }
    // Until release() the unique_ptr still owns the list and frees it if a step above throws.
    return frame::ToHandle<quilt_bookmarks>(list.release());
  });
}

// Saves to the path remembered by the latest load or save, then destroys the list, so the handle
// must not be used again. A null handle is ignored.
QUILT_EXPORT void _NavigateClose(quilt_bookmarks* bookmarks) {
  frame::Guard([&] {
    if (bookmarks == nullptr) return;
    std::unique_ptr<TNavigateList> list(frame::FromHandle<TNavigateList>(bookmarks));
    const std::string file_name = list->GetFileName();
    list->SaveToFile(file_name);  // a failed save is not reported
  });
}

// Returns the position on success and -1 when Insert refuses it. With 3 bookmarks, position 3
// appends and position 4 gives -1.
QUILT_EXPORT int32_t _AddNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position,
                                          int32_t first, int32_t second, const char* name) {
  return frame::Guard(int32_t{-1}, [&] {
    return frame::FromHandle<TNavigateList>(bookmarks)->Insert(position, frame::OrEmpty(name),
                                                               first, second)
               ? position
               : -1;
  });
}

QUILT_EXPORT void _DeleteNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position) {
  frame::Guard([&] { frame::FromHandle<TNavigateList>(bookmarks)->Delete(position); });
}

// For a position in the list, all three outputs must be writable, and name needs room for
// kMaxNameLength bytes plus the NUL. The result is the caller's own name pointer.
QUILT_EXPORT char* _GetNavigateBookmark(quilt_bookmarks* bookmarks, int32_t position,
                                        int32_t* first, int32_t* second, char* name) {
  return frame::Guard(static_cast<char*>(nullptr), [&]() -> char* {
    const std::optional<bookmarks::TNavigateBookmark> record =
        frame::FromHandle<TNavigateList>(bookmarks)->Item(position);
    if (!record) return nullptr;  // nothing is written for a position outside the list
    *first = record->First;
    *second = record->Second;
    // A stored name always ends inside its 256-byte field.
    const std::size_t length = ::strnlen(record->Name, bookmarks::kMaxNameLength);
    std::memcpy(name, record->Name, length);
    name[length] = '\0';
    return name;
  });
}

// Replaces the old content of strings with the names in list order, so an index there matches the
// position used by the other calls.
QUILT_EXPORT int32_t _GetBookMarkList(quilt_bookmarks* bookmarks,
                                      struct quilt_string_list* strings) {
  return frame::Guard(int32_t{-1}, [&] {
    const TNavigateList& list = *frame::FromHandle<TNavigateList>(bookmarks);
    quilt_string_list_clear(strings);
    // Item returns a copy that lives to the end of the statement, so Name stays valid throughout
    // the add call.
    for (int32_t i = 0; i < list.Count(); ++i) quilt_string_list_add(strings, list.Item(i)->Name);
    return list.Count();
  });
}
