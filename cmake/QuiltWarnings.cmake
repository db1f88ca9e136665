# Strict warnings for our own code only; targets opt in with quilt_strict(target).
add_library(quilt_warnings INTERFACE)
target_compile_options(quilt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Werror
  # Pragmas that quiet one of GCC's warnings name groups clang lacks.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-unknown-warning-option>)

function(quilt_strict target)
  target_link_libraries(${target} PRIVATE quilt_warnings)
endfunction()

# Each library exposes only its own folder: the include path gets a folder
# holding one link to it, so "cache/cache_dir.h" is found only by a target
# that links quilt_cache, and an include of an undeclared dependency fails.
function(quilt_expose target folder)
  set(dir ${PROJECT_BINARY_DIR}/expose/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
endfunction()
