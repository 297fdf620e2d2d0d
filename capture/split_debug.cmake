# Splits a built shared object into the file that is loaded (stripped: every
# process of a build maps it) and its debug information, kept apart as
# LIB.debug beside it (found through the debug link) and as
# DEBUG_DIR/.build-id/xx/rest.debug (found by its build id, as debuggers look
# under /usr/lib/debug), which the install step copies.
#   cmake -DLIB=... -DDEBUG_DIR=... -DOBJCOPY=... -DREADELF=... -P split_debug.cmake
foreach(v LIB DEBUG_DIR OBJCOPY READELF)
  if(NOT ${v})
    message(FATAL_ERROR "split_debug.cmake: ${v} not set")
  endif()
endforeach()
get_filename_component(dir "${LIB}" DIRECTORY)
get_filename_component(name "${LIB}" NAME)

execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${name}" "${name}.debug"
                WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "split_debug.cmake: objcopy --only-keep-debug failed on ${LIB}")
endif()
execute_process(COMMAND "${OBJCOPY}" --strip-unneeded --remove-section=.comment
                        "--add-gnu-debuglink=${name}.debug" "${name}"
                WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "split_debug.cmake: stripping ${LIB} failed")
endif()

execute_process(COMMAND "${READELF}" -n "${LIB}" OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
file(REMOVE_RECURSE "${DEBUG_DIR}")
if(found)
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 2 head)
  string(SUBSTRING "${CMAKE_MATCH_1}" 2 -1 rest)
  file(MAKE_DIRECTORY "${DEBUG_DIR}/.build-id/${head}")
  file(COPY_FILE "${LIB}.debug" "${DEBUG_DIR}/.build-id/${head}/${rest}.debug")
endif()
