// The one crossing from the C exports into the library: every export body
// runs inside Guard, so no exception ever reaches a caller.
#pragma once

#include <cstdint>
#include <utility>

#include "quilt/quilt.h"

// Marks the definition of an export declared in quilt.h.
#define QUILT_EXPORT extern "C"

namespace quilt::frame {

// Runs `body` and passes its result on; any exception becomes `failure`.
template <class R, class Body>
R Guard(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For exports without a result: an exception is dropped.
template <class Body>
void Guard(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// A flag is a full argument slot of which only the low 8 bits are read.
constexpr bool Flag(quilt_flag slot) { return (static_cast<std::uint32_t>(slot) & 0xFFu) != 0; }

// A string argument that may be null counts as empty.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Handles are the library's own objects behind the opaque C types.
template <class Object, class Handle>
Object* FromHandle(Handle* handle) {
  return reinterpret_cast<Object*>(handle);
}
template <class Handle, class Object>
Handle* ToHandle(Object* object) {
  return reinterpret_cast<Handle*>(object);
}

}  // namespace quilt::frame
