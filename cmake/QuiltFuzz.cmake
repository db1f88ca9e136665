# quilt_fuzz_libraries(NAME OUT): the libraries fuzz target NAME links, into
# OUT. Targets of the tool's engines (names starting with tool_) also link
# those engines; OUT is empty when the tool is not built.
function(quilt_fuzz_libraries name out)
  set(libs quilt_internal quilt_host quilt_test_support)
  if(name MATCHES "^tool_")
    if(NOT TARGET quilt_serve)
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND libs quilt_serve quilt_fetcher quilt_mbtiles_row)
  endif()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
