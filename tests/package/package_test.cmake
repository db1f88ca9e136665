# Installs the build into a fresh prefix, then builds and runs the tiny C host
# against it twice: through find_package(Quilt CONFIG) and through pkg-config;
# then once more against the source tree through add_subdirectory.
# Variables: SOURCE_DIR, BUILD_DIR, HOST_DIR, WORK_DIR, C_COMPILER, CXX_COMPILER,
# C_FLAGS, SANITIZE.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/quilt/quilt.h include/quilt/host.h include/quilt/host.hpp
    include/quilt/quilt_config.h bin/quilt)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed tool: geo from the executable alone, then the plug-ins from
# the installed plug-in folder (the help lists the commands of all five) and
# one command of quilt-lib through the installed libquilt.
file(GLOB plugins ${prefix}/*/quilt/quilt-*.so ${prefix}/*/*/quilt/quilt-*.so)
list(LENGTH plugins plugin_count)
if(NOT plugin_count EQUAL 5)
  message(FATAL_ERROR "installed plug-ins: ${plugins}")
endif()
run(${prefix}/bin/quilt geo tile 3 0 -z 2)
if(NOT output STREQUAL "trr\n")
  message(FATAL_ERROR "installed quilt geo tile: ${output}")
endif()
run(${prefix}/bin/quilt --help)
foreach(command fetch window serve export import tile)
  if(NOT output MATCHES "\n  ${command} ")
    message(FATAL_ERROR "installed quilt --help lacks ${command}:\n${output}")
  endif()
endforeach()
run(${prefix}/bin/quilt bookmarks ${WORK_DIR}/b.qbk add Paris 4885 235)
run(${prefix}/bin/quilt bookmarks ${WORK_DIR}/b.qbk list)
if(NOT output MATCHES "Paris")
  message(FATAL_ERROR "installed quilt bookmarks list: ${output}")
endif()

# The CMake package.
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/cmake-host -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run(${WORK_DIR}/cmake-host/package_host)
message(STATUS "find_package host: ${output}")

# The pkg-config files.
file(GLOB_RECURSE pc_files ${prefix}/*/quilt.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags quilt quilt-host)
string(STRIP "${output}" cflags)
run(pkg-config --libs quilt quilt-host)
string(STRIP "${output}" libs)
run(pkg-config --variable=libdir quilt)
string(STRIP "${output}" libdir)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS}")
run(${C_COMPILER} ${extra} ${cflags} ${HOST_DIR}/host.c -o ${WORK_DIR}/pc-host ${libs}
  -Wl,-rpath,${libdir})
run(${WORK_DIR}/pc-host)
message(STATUS "pkg-config host: ${output}")

# A host that links libquilt alone still gets libquilt-host at run time.
file(WRITE ${WORK_DIR}/banner.c [=[
#include <quilt/quilt.h>
#include <string.h>
int main(void) { char b[32]; return strcmp(_quiltdllinfo(b), "Quilt Atlas Library v.1.00") != 0; }
]=])
run(pkg-config --libs quilt)
string(STRIP "${output}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${C_COMPILER} ${extra} ${cflags} ${WORK_DIR}/banner.c -o ${WORK_DIR}/banner ${libs}
  -Wl,-rpath,${libdir})
run(${WORK_DIR}/banner)

# The source tree as a subproject: only what a host needs is built, and the
# project's own tests, tools and install rules stay out.
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/subdirectory-host
  -DQUILT_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" -DQUILT_SANITIZE=${SANITIZE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subdirectory-host --target package_host -j 2)
run(${WORK_DIR}/subdirectory-host/package_host)
message(STATUS "add_subdirectory host: ${output}")
