# Makes the release package of a build: tallowmere-{VERSION}.tar.gz in OUT_DIR, with one
# top folder tallowmere-{VERSION}/ holding what the build installs (bin/, lib/, share/;
# not the desktop entry, which the program writes for its user) and, at LIST, the list of
# every file and folder in it (src/update/package_list.h has the format). The detached
# minisign signature is made apart from this, with the release key. Run by the
# release-package target:
#   cmake --build build --target release-package
# or as: cmake -DBUILD_DIR=… -DOUT_DIR=… -DVERSION=… -DLIST=… -P cmake/release_package.cmake
foreach(var BUILD_DIR OUT_DIR VERSION LIST)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "release package: ${var} is not set")
  endif()
endforeach()

set(top "tallowmere-${VERSION}")
set(stage "${OUT_DIR}/release-stage")
set(root "${stage}/${top}")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${root}"
  RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "release package: cmake --install failed")
endif()
# A release writes its user's desktop entry itself (bin/tallowmere --install-desktop-entry),
# naming the program by its path; the install step's entry, which expects the program on
# the PATH as a prefix's bin/ puts it there, and that prefix's desktop database are not for
# a folder of its own.
file(REMOVE_RECURSE "${root}/share/applications")

# The list names itself: it is there, empty, while the tree is walked.
get_filename_component(list_dir "${root}/${LIST}" DIRECTORY)
file(MAKE_DIRECTORY "${list_dir}")
file(WRITE "${root}/${LIST}" "")
# Links are entries of their own and are not followed.
file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
set(entries "")
foreach(entry IN LISTS found)
  if(entry MATCHES "\n")
    message(FATAL_ERROR "release package: a name with a line end: ${entry}")
  endif()
  if(IS_DIRECTORY "${root}/${entry}" AND NOT IS_SYMLINK "${root}/${entry}")
    string(APPEND entry "/")
  endif()
  list(APPEND entries "${entry}")
endforeach()
list(SORT entries COMPARE STRING)
set(text "# tallowmere ${VERSION}\n")
foreach(entry IN LISTS entries)
  string(APPEND text "${entry}\n")
endforeach()
file(WRITE "${root}/${LIST}" "${text}")

set(package "${OUT_DIR}/${top}.tar.gz")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${package}" --format=gnutar "${top}"
  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "release package: could not write ${package}")
endif()
file(REMOVE_RECURSE "${stage}")
message(STATUS "Release package: ${package} (sign it with the release key: minisign -S -m ${package})")
