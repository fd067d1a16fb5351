# The include graph of the sources has no circle: between files taken with their pairs (a.h and a.cpp are
# one file here, so a.cpp including b.h while b.cpp includes a.h is a circle), and between folders.
# Circles that are still to break are listed below; any other fails the check.
# Run as: cmake -DSOURCE_DIR=<repo>/src -P check_include_circles.cmake
#         (-DKNOWN_FILE_CIRCLES= -DKNOWN_FOLDER_CIRCLES= to check without the list)
cmake_policy(VERSION 3.20)

# Still to break: the script service and its seed builder; the storyboard services calling each other
# through the workspace records and unit checks (and so their folders); three script page parts.
if(NOT DEFINED KNOWN_FILE_CIRCLES)
  set(KNOWN_FILE_CIRCLES
    services/scripts/episode_script_service services/scripts/episode_seed
    services/storyboard/assets/asset_harmonization services/storyboard/assets/asset_library
    services/storyboard/assets/character_identity services/storyboard/assets/character_states
    services/storyboard/assets/visual_dossier services/storyboard/assets/visual_style
    services/storyboard/prompts/asset_prompts services/storyboard/prompts/character_prompts
    services/storyboard/prompts/english_prompt services/storyboard/prompts/prompt_timing
    services/storyboard/prompts/unit_request_rules services/storyboard/prompts/video_prompt
    services/storyboard/prompts/voice_locks
    services/storyboard/units/device_continuity services/storyboard/units/scene_binding
    services/storyboard/units/scene_vocabulary services/storyboard/units/script_fidelity
    services/storyboard/units/script_ledger services/storyboard/units/unit_checks
    services/storyboard/units/unit_normalization
    services/storyboard/workspace/dossier_records services/storyboard/workspace/readers
    services/storyboard/workspace/workspace_records
    ui/scripts/script_editor_panel ui/scripts/script_episode_table ui/scripts/script_generation_page)
endif()
if(NOT DEFINED KNOWN_FOLDER_CIRCLES)
  set(KNOWN_FOLDER_CIRCLES
    services/storyboard/assets services/storyboard/prompts services/storyboard/units
    services/storyboard/workspace)
endif()

set(include_line "^[ \t]*#[ \t]*include[ \t]+\"")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(units "")
set(folders "")
foreach(f ${files})
  string(REGEX REPLACE "\\.[a-z]+$" "" unit "${f}")
  get_filename_component(folder "${unit}" DIRECTORY)
  list(APPEND units "${unit}")
  list(APPEND folders "${folder}")
  string(MAKE_C_IDENTIFIER "${unit}" u)
  string(MAKE_C_IDENTIFIER "${folder}" d)
  file(STRINGS "${SOURCE_DIR}/${f}" lines REGEX "${include_line}")
  foreach(line ${lines})
    string(REGEX REPLACE "${include_line}([^\"]+)\".*" "\\1" header "${line}")
    if(NOT EXISTS "${SOURCE_DIR}/${header}")
      continue()
    endif()
    string(REGEX REPLACE "\\.[a-z]+$" "" target "${header}")
    get_filename_component(target_folder "${target}" DIRECTORY)
    if(NOT target STREQUAL unit)
      list(APPEND out_unit_${u} "${target}")
    endif()
    if(NOT target_folder STREQUAL folder)
      list(APPEND out_folder_${d} "${target_folder}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)
list(REMOVE_DUPLICATES folders)

# Leaves the nodes of `kind` that lie on a circle in `result`. Nodes nothing further leads out of, and then
# nodes nothing leads into, are taken off first, so that only the few left are followed round.
function(on_circles kind nodes result)
  foreach(dir out in)
    set(left ${nodes})
    set(changed TRUE)
    while(changed)
      set(changed FALSE)
      set(kept "")
      foreach(n ${left})
        string(MAKE_C_IDENTIFIER "${n}" id)
        set(linked FALSE)
        if(dir STREQUAL "out")
          foreach(t ${out_${kind}_${id}})
            if(t IN_LIST left)
              set(linked TRUE)
              break()
            endif()
          endforeach()
        else()
          foreach(s ${left})
            string(MAKE_C_IDENTIFIER "${s}" sid)
            if(n IN_LIST out_${kind}_${sid})
              set(linked TRUE)
              break()
            endif()
          endforeach()
        endif()
        if(linked)
          list(APPEND kept "${n}")
        else()
          set(changed TRUE)
        endif()
      endforeach()
      set(left ${kept})
    endwhile()
    set(nodes ${left})
  endforeach()
  # Of those left, the ones that lead back to themselves.
  set(on "")
  foreach(n ${nodes})
    string(MAKE_C_IDENTIFIER "${n}" id)
    set(seen "")
    set(todo ${out_${kind}_${id}})
    while(todo)
      list(POP_FRONT todo t)
      if(t IN_LIST seen OR NOT t IN_LIST nodes)
        continue()
      endif()
      list(APPEND seen "${t}")
      string(MAKE_C_IDENTIFIER "${t}" tid)
      list(APPEND todo ${out_${kind}_${tid}})
    endwhile()
    if(n IN_LIST seen)
      list(APPEND on "${n}")
    endif()
  endforeach()
  set(${result} ${on} PARENT_SCOPE)
endfunction()

set(message "")
foreach(kind unit folder)
  if(kind STREQUAL "unit")
    set(known ${KNOWN_FILE_CIRCLES})
    set(what "Files include each other round")
  else()
    set(known ${KNOWN_FOLDER_CIRCLES})
    set(what "Folders include each other round")
  endif()
  on_circles(${kind} "${${kind}s}" circling)
  set(new "")
  foreach(n ${circling})
    if(NOT n IN_LIST known)
      string(APPEND new "  ${n}\n")
    endif()
  endforeach()
  if(new)
    string(APPEND message "${what} (each below is on a circle):\n${new}")
  endif()
  foreach(n ${known})
    if(NOT n IN_LIST circling)
      message(STATUS "${n} is on no circle any more: take it off the list in check_include_circles.cmake.")
    endif()
  endforeach()
endforeach()
if(message)
  message(FATAL_ERROR "${message}")
endif()
message(STATUS "The include graph has no circle beside the listed ones.")
