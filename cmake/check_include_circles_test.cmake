# The circle check refuses files and folders that include each other round and passes a tree in order.
# Run as: cmake -DCHECK=<repo>/cmake/check_include_circles.cmake -DWORK_DIR=<scratch folder>
#               -P check_include_circles_test.cmake
function(expect_circles name expected)
  set(root "${WORK_DIR}/${name}/src")
  file(REMOVE_RECURSE "${WORK_DIR}/${name}")
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 file)
    list(GET parts 1 header)
    set(text "")
    if(EXISTS "${root}/${file}")
      file(READ "${root}/${file}" text)
    endif()
    file(WRITE "${root}/${file}" "${text}#include \"${header}\"\n")
  endforeach()
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 1 header)
    if(NOT EXISTS "${root}/${header}")
      file(WRITE "${root}/${header}" "#pragma once\n")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DKNOWN_FILE_CIRCLES= -DKNOWN_FOLDER_CIRCLES=
                          -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: refused a tree in order:\n${err}")
    endif()
  elseif(result EQUAL 0 OR NOT err MATCHES "${expected}")
    message(FATAL_ERROR "${name}: expected a refusal matching '${expected}', got ${result}:\n${out}${err}")
  endif()
endfunction()

expect_circles(in_order pass
  "a/x.cpp=a/x.h" "a/x.cpp=a/y.h" "a/y.cpp=a/y.h" "a/y.h=b/z.h" "b/z.cpp=b/z.h" "c/w.cpp=a/x.h")
# A source and its header are one: x.cpp uses y, y.cpp uses x.
expect_circles(pair_round "Files include each other round.*a/x\n *a/y\n"
  "a/x.cpp=a/x.h" "a/x.cpp=a/y.h" "a/y.cpp=a/y.h" "a/y.cpp=a/x.h")
# Three headers round, and a file beside the circle that is not named.
expect_circles(headers_round "Files include each other round.*a/p\n *a/q\n *a/r\n[\n ]*$"
  "a/p.h=a/q.h" "a/q.h=a/r.h" "a/r.h=a/p.h" "a/s.cpp=a/p.h")
# Folders round though no file is.
expect_circles(folders_round "Folders include each other round.*a/one\n *a/two\n"
  "a/one/x.cpp=a/two/y.h" "a/two/z.cpp=a/one/w.h")
