# No error is swallowed in silence: every catch block of the program and the updater either handles the
# failure (a message, a log line) or says in a comment why nothing is to be done.
# Run as: cmake "-DSOURCE_DIRS=<repo>/src;<repo>/updater" -P check_no_empty_catch.cmake
# Files whose catches are still to be mended, each with the number it may hold at most (paths as below
# the parent of the first folder, "path=count"). None today.
set(still_to_mend "")

# A C++ handler names a reference, a pointer or "..."; an untyped one ("catch (error)") is script text
# inside a string.
set(empty_catch "catch \\(([^)]*[&*][^)]*|\\.\\.\\.)\\)[ \t\r\n]*{[ \t\r\n]*}")

list(GET SOURCE_DIRS 0 first)
get_filename_component(top "${first}" DIRECTORY)
set(failures "")
foreach(dir ${SOURCE_DIRS})
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.cpp")
  foreach(f ${files})
    file(READ "${f}" body)
    string(REGEX MATCHALL "${empty_catch}" found "${body}")
    list(LENGTH found count)
    if(count EQUAL 0)
      continue()
    endif()
    file(RELATIVE_PATH rel "${top}" "${f}")
    set(allowed 0)
    foreach(entry ${still_to_mend})
      if(entry MATCHES "^${rel}=([0-9]+)$")
        set(allowed ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(count GREATER allowed)
      string(APPEND failures "  ${rel}: ${count} (at most ${allowed})\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "An empty catch block swallows a failure; handle it or say why nothing is to be done:\n"
                      "${failures}")
endif()
message(STATUS "No catch block is empty but those still to be mended.")
