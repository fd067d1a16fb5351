# The layout check refuses each kind of upward include and passes a tree in order.
# Run as: cmake -DCHECK=<repo>/cmake/check_layout.cmake -DWORK_DIR=<scratch folder> -P check_layout_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)

expect_check(in_order pass
  "services/project/a.cpp=services/project/b.h" "services/rules/r.cpp=services/project/b.h"
  "services/wiring.cpp=services/rules/r.h" "ui/shell/w.cpp=services/wiring.h" "db/d.cpp=core/c.h")
expect_check(project_includes_rules "project store includes another capability:.*src/services/project/a.cpp"
  "services/project/a.cpp=services/rules/r.h")
expect_check(project_includes_wiring "project store includes another capability:.*src/services/project/a.h"
  "services/project/a.h=services/wiring.h")
foreach(lower core db platform)
  expect_check(${lower}_includes_services "lower folder includes a higher one:.*src/${lower}/x.cpp"
    "${lower}/x.cpp=services/project/b.h")
endforeach()
