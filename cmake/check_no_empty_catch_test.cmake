# The empty-catch check refuses a handler with nothing in it and passes one that says why.
# Run as: cmake -DCHECK=<repo>/cmake/check_no_empty_catch.cmake -DWORK_DIR=<scratch folder>
#         -P check_no_empty_catch_test.cmake
function(expect_catch name expected text)
  set(root "${WORK_DIR}/${name}/src")
  file(REMOVE_RECURSE "${WORK_DIR}/${name}")
  file(WRITE "${root}/core/a.cpp" "void f() {\n    try {\n        g();\n    ${text}\n}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIRS=${root} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: refused a handler that says why:\n${err}")
    endif()
  elseif(result EQUAL 0 OR NOT err MATCHES "src/core/a.cpp: 1")
    message(FATAL_ERROR "${name}: expected a refusal of src/core/a.cpp, got ${result}:\n${out}${err}")
  endif()
endfunction()

expect_catch(empty_reference refuse "} catch (const std::exception&) {\n    }")
expect_catch(empty_named refuse "} catch (const Json::exception& e) {\n\n    }")
expect_catch(empty_any_on_one_line refuse "} catch (...) {}")
expect_catch(commented pass "} catch (const std::exception&) {\n        // Nothing to undo: g() wrote nothing.\n    }")
expect_catch(logged pass "} catch (const std::exception& e) {\n        log_failure(\"g\", e);\n    }")
expect_catch(script_text pass "}\n    const char* js = \"try { x(); } catch (error) {}\";")
