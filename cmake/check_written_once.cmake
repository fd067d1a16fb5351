# Knowledge that is written once: the provider catalogue and the loose JSON readers.
# - No source but the catalogue names a provider key in quotes (a table of providers elsewhere would), nor
#   writes a label, name, key name, host, endpoint or model setting of its rows as a string of its own.
# - The loose readers are defined only in their home: no source declares a function or lambda of their
#   names elsewhere (a copy would drift from the others, and same-named file-local helpers of different
#   shapes break the batched build).
# Run as: cmake -DSOURCE_DIR=<repo>/src -P check_written_once.cmake
set(catalogue "services/ai/ai_provider_catalogue")
set(reader_homes "core/json_text" "core/py_values")
# The readers' names, and those of the storyboard engine's own readers (which mean something else).
set(reader_names as_text member member_text member_string find_member truthy truthy_text text_form
    scalar_form read_int str text_of field_text)
set(storyboard_readers text_of field_text)

file(READ "${SOURCE_DIR}/${catalogue}.h" catalogue_header)
string(REGEX MATCH "namespace provider {[^}]*}" provider_block "${catalogue_header}")
string(REGEX MATCHALL "\"[a-z_]+\"" provider_ids "${provider_block}")
if(NOT provider_ids)
  message(FATAL_ERROR "No provider keys found in ${catalogue}.h")
endif()

# The texts of its rows that name, reach or key a provider: no other source writes one of them as a whole
# string of its own.
file(READ "${SOURCE_DIR}/${catalogue}.cpp" catalogue_source)
string(REGEX MATCHALL
       "\\.(label|name|key_service|key_variable|default_host|endpoint_path|model_value|model_variable) = \"[^\"]+\""
       row_fields "${catalogue_source}")
set(row_texts "")
foreach(field ${row_fields})
  string(REGEX MATCH "\"[^\"]+\"" quoted "${field}")
  list(APPEND row_texts "${quoted}")
endforeach()
list(REMOVE_DUPLICATES row_texts)
if(NOT row_texts)
  message(FATAL_ERROR "No provider texts found in ${catalogue}.cpp")
endif()

set(id_failures "")
set(reader_failures "")
file(GLOB_RECURSE files "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
foreach(f ${files})
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
  string(REGEX REPLACE "\\.(h|cpp)$" "" stem "${rel}")
  # Only what the file holds at all is looked for line by line.
  file(READ "${f}" body)
  set(ids_held "")
  if(NOT stem STREQUAL catalogue)
    foreach(id ${provider_ids} ${row_texts})
      string(FIND "${body}" "${id}" at)
      if(at GREATER -1)
        list(APPEND ids_held "${id}")
      endif()
    endforeach()
  endif()
  set(readers_held "")
  list(FIND reader_homes "${stem}" home)
  if(home EQUAL -1)
    foreach(name ${reader_names})
      list(FIND storyboard_readers "${name}" own)
      if(own GREATER -1 AND rel STREQUAL "services/storyboard/records/readers.h")
        continue()
      endif()
      string(FIND "${body}" "${name}(" called)
      string(FIND "${body}" "auto ${name} = [" lambda)
      if(called GREATER -1 OR lambda GREATER -1)
        list(APPEND readers_held "${name}")
      endif()
    endforeach()
  endif()
  if(NOT ids_held AND NOT readers_held)
    continue()
  endif()
  file(STRINGS "${f}" lines)
  foreach(line IN LISTS lines)
    # Comments may name a key or a reader.
    string(REGEX REPLACE "^[ \t]*//.*" "" code "${line}")
    string(REGEX REPLACE "[ \t]//[^\"]*$" "" code "${code}")
    foreach(id ${ids_held})
      string(FIND "${code}" "${id}" at)
      if(at GREATER -1)
        string(APPEND id_failures "  src/${rel}: ${line}\n")
        break()
      endif()
    endforeach()
    foreach(name ${readers_held})
      # A function declared or defined at namespace level (no indentation), or a lambda of that name.
      if(code MATCHES "^([a-z]+ )*[A-Za-z_:<>,]+[ &*]+${name}\\(" OR code MATCHES "auto ${name} = \\[")
        string(APPEND reader_failures "  src/${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

set(message "")
if(id_failures)
  string(APPEND message "A provider key or text is written outside the provider catalogue:\n${id_failures}")
endif()
if(reader_failures)
  string(APPEND message "A loose JSON reader is defined outside its home:\n${reader_failures}")
endif()
if(message)
  message(FATAL_ERROR "${message}")
endif()
message(STATUS "The provider catalogue and the loose readers are written once.")
