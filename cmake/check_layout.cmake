# Lower folders never include higher ones: core < db, platform < services < ui < app. The pages reach
# stored data through the services only, so ui includes nothing of db. Within services, the project store
# includes no other capability: the capabilities above it hand their steps to it instead. Within ui, the
# shell (window, contract, shared widgets) includes no feature folder, and no feature folder includes
# another feature's page headers (*_page*.h): what pages share lives in ui/shell/widgets. No page holds an
# API key: the services resolve a run's key where it is used.
# Run as: cmake -DSOURCE_DIR=<repo>/src -P check_layout.cmake
cmake_policy(SET CMP0057 NEW)
set(levels core db platform services ui app)
# Folders each level may include (its own and every lower one).
set(allowed_core core)
set(allowed_db core db)
set(allowed_platform core platform)
set(allowed_services core db platform services)
set(allowed_ui core db platform services ui)
set(allowed_app core db platform services ui app)

set(include_line "^[ \t]*#[ \t]*include[ \t]+[\"<]")
# An API key held in a variable or member (api_key, api_key_, x.api_key); calls that hand a key to the
# credential store (save_api_key) are not holders.
set(key_holder "(^|[^A-Za-z0-9_])api_key_?([^A-Za-z0-9_(]|$)")
# Pages whose runs still take their key from the page, until those runs move to the project task runner.
set(key_carriers
  src/ui/storyboard/image_generation_dialog.cpp src/ui/storyboard/image_generation_dialog.h
  src/ui/storyboard/storyboard_engine.h src/ui/storyboard/storyboard_engine_default.cpp
  src/ui/storyboard/storyboard_episode_worker.cpp src/ui/storyboard/storyboard_episode_worker.h
  src/ui/storyboard/storyboard_generation_run.cpp)
set(failures "")
set(project_failures "")
set(ui_failures "")
set(ui_db_failures "")
set(key_failures "")
foreach(level ${levels})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${level}/*.h" "${SOURCE_DIR}/${level}/*.cpp")
  foreach(f ${files})
    file(RELATIVE_PATH rel "${SOURCE_DIR}/.." "${f}")
    if(level STREQUAL "ui" AND NOT rel IN_LIST key_carriers)
      file(STRINGS "${f}" key_lines REGEX "${key_holder}")
      foreach(line ${key_lines})
        string(STRIP "${line}" line)
        string(APPEND key_failures "  ${rel}: ${line}\n")
      endforeach()
    endif()
    file(STRINGS "${f}" includes REGEX "${include_line}[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "${include_line}([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND levels "${target}" known)
      list(FIND allowed_${level} "${target}" ok)
      if(known GREATER -1 AND ok EQUAL -1)
        string(APPEND failures "  ${rel}: ${line}\n")
      endif()
      if(level STREQUAL "ui" AND target STREQUAL "db")
        string(APPEND ui_db_failures "  ${rel}: ${line}\n")
      endif()
      if(rel MATCHES "^src/services/project/" AND target STREQUAL "services"
         AND NOT line MATCHES "${include_line}services/project/")
        string(APPEND project_failures "  ${rel}: ${line}\n")
      endif()
      if(rel MATCHES "^src/ui/([a-z_]+)/" AND target STREQUAL "ui")
        set(own "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "${include_line}ui/([a-z_]+)/.*" "\\1" feature "${line}")
        if(NOT feature STREQUAL own AND NOT feature STREQUAL "shell")
          if(own STREQUAL "shell")
            string(APPEND ui_failures "  ${rel} (the shell): ${line}\n")
          elseif(line MATCHES "${include_line}ui/[a-z_]+/([a-z_]+/)*[a-z_]*_page[a-z_]*\\.h")
            string(APPEND ui_failures "  ${rel} (another feature's page): ${line}\n")
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

set(message "")
if(failures)
  string(APPEND message "A lower folder includes a higher one:\n${failures}")
endif()
if(project_failures)
  string(APPEND message "The project store includes another capability:\n${project_failures}")
endif()
if(ui_failures)
  string(APPEND message "A ui folder includes a feature it must not know:\n${ui_failures}")
endif()
if(ui_db_failures)
  string(APPEND message "A page reaches the database past the services:\n${ui_db_failures}")
endif()
if(key_failures)
  string(APPEND message "A page holds an API key (the task runner resolves keys in the services):\n${key_failures}")
endif()
if(message)
  message(FATAL_ERROR "${message}")
endif()
message(STATUS "Layout includes are in order.")
