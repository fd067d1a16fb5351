# The circle check refuses files and folders that include each other round and passes a tree in order.
# Run as: cmake -DCHECK=<repo>/cmake/check_include_circles.cmake -DWORK_DIR=<scratch folder>
#               -P check_include_circles_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)
set(CHECK_ARGS -DKNOWN_FILE_CIRCLES= -DKNOWN_FOLDER_CIRCLES=)

expect_check(in_order pass
  "a/x.cpp=a/x.h" "a/x.cpp=a/y.h" "a/y.cpp=a/y.h" "a/y.h=b/z.h" "b/z.cpp=b/z.h" "c/w.cpp=a/x.h")
# A source and its header are one: x.cpp uses y, y.cpp uses x.
expect_check(pair_round "Files include each other round.*a/x\n *a/y\n"
  "a/x.cpp=a/x.h" "a/x.cpp=a/y.h" "a/y.cpp=a/y.h" "a/y.cpp=a/x.h")
# Three headers round, and a file beside the circle that is not named.
expect_check(headers_round "Files include each other round.*a/p\n *a/q\n *a/r\n[\n ]*$"
  "a/p.h=a/q.h" "a/q.h=a/r.h" "a/r.h=a/p.h" "a/s.cpp=a/p.h")
# Folders round though no file is.
expect_check(folders_round "Folders include each other round.*a/one\n *a/two\n"
  "a/one/x.cpp=a/two/y.h" "a/two/z.cpp=a/one/w.h")
