# Strict warnings for our own code only; targets opt in with quilt_strict(target).
add_library(quilt_warnings INTERFACE)
target_compile_options(quilt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Werror)

function(quilt_strict target)
  target_link_libraries(${target} PRIVATE quilt_warnings)
endfunction()
