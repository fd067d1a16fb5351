# The layout check refuses each kind of upward include and passes a tree in order.
# Run as: cmake -DCHECK=<repo>/cmake/check_layout.cmake -DWORK_DIR=<scratch folder> -P check_layout_test.cmake
function(expect_layout name expected)
  set(root "${WORK_DIR}/${name}/src")
  file(REMOVE_RECURSE "${WORK_DIR}/${name}")
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 file)
    list(GET parts 1 header)
    file(WRITE "${root}/${file}" "#include \"${header}\"\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: refused a tree in order:\n${err}")
    endif()
  elseif(result EQUAL 0 OR NOT err MATCHES "${expected}")
    message(FATAL_ERROR "${name}: expected a refusal matching '${expected}', got ${result}:\n${out}${err}")
  endif()
endfunction()

expect_layout(in_order pass
  "services/project/a.cpp=services/project/b.h" "services/rules/r.cpp=services/project/b.h"
  "services/wiring.cpp=services/rules/r.h" "ui/shell/w.cpp=services/wiring.h" "db/d.cpp=core/c.h")
expect_layout(project_includes_rules "project store includes another capability:.*src/services/project/a.cpp"
  "services/project/a.cpp=services/rules/r.h")
expect_layout(project_includes_wiring "project store includes another capability:.*src/services/project/a.h"
  "services/project/a.h=services/wiring.h")
foreach(lower core db platform)
  expect_layout(${lower}_includes_services "lower folder includes a higher one:.*src/${lower}/x.cpp"
    "${lower}/x.cpp=services/project/b.h")
endforeach()
expect_layout(ui_includes_db "reaches the database past the services:.*src/ui/shell/w.cpp"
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
