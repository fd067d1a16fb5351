# The layout check refuses each kind of upward include and passes a tree in order.
# Run as: cmake -DCHECK=<repo>/cmake/check_layout.cmake -DWORK_DIR=<scratch folder> -P check_layout_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)

expect_check(in_order pass
  "services/project/a.cpp=services/project/b.h" "services/rules/r.cpp=services/project/b.h"
  "services/wiring.cpp=services/rules/r.h" "ui/shell/w.cpp=services/wiring.h" "db/d.cpp=core/c.h"
  "ui/shell/widgets/k.cpp=ui/shell/theme.h" "ui/scripts/s.cpp=ui/shell/widgets/page_support.h"
  "ui/scripts/p.cpp=ui/scripts/script_page.h" "ui/planning/e.cpp=ui/source/story_archive_task_manager.h")
expect_check(project_includes_rules "project store includes another capability:.*src/services/project/a.cpp"
  "services/project/a.cpp=services/rules/r.h")
expect_check(project_includes_wiring "project store includes another capability:.*src/services/project/a.h"
  "services/project/a.h=services/wiring.h")
foreach(lower core db platform)
  expect_check(${lower}_includes_services "lower folder includes a higher one:.*src/${lower}/x.cpp"
    "${lower}/x.cpp=services/project/b.h")
endforeach()
expect_check(shell_includes_feature "ui folder includes a feature.*src/ui/shell/widgets/k.cpp \\(the shell\\)"
  "ui/shell/widgets/k.cpp=ui/canvas/infinite_canvas_dialog.h")
expect_check(feature_includes_page "ui folder includes a feature.*src/ui/scripts/s.cpp \\(another feature's page\\)"
  "ui/scripts/s.cpp=ui/source/source_license_page.h")
expect_check(feature_includes_page_support "ui folder includes a feature.*src/ui/storyboard/s.h"
  "ui/storyboard/s.h=ui/planning/planning_page_support.h")
expect_check(ui_includes_db "reaches the database past the services:.*src/ui/shell/w.cpp"
  "ui/shell/w.cpp=db/session.h")
# A page holding a key is refused; one storing what the user typed through the credential service is not.
set(root "${WORK_DIR}/ui_holds_key/src")
file(REMOVE_RECURSE "${WORK_DIR}/ui_holds_key")
file(WRITE "${root}/ui/source/p.cpp" "void f(Route& route) { start(route.api_key); }\n")
file(WRITE "${root}/ui/shell/s.cpp" "void g() { credentials.save_api_key(text, provider); }\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK}
                RESULT_VARIABLE result ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "holds an API key.*src/ui/source/p.cpp" OR err MATCHES "s.cpp")
  message(FATAL_ERROR "ui_holds_key: expected a refusal of p.cpp alone, got ${result}:\n${err}")
endif()
