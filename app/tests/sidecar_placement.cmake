# What the build placed beside the program is what it was asked to place there: the stand-in,
# app/binaries/ollama, or nothing at all.
#   cmake -Dsidecar=<file beside the program> -Dexpected=<file it must equal, or empty> -P this
if(expected STREQUAL "")
  if(EXISTS "${sidecar}")
    message(FATAL_ERROR "${sidecar} exists, but this build places no Ollama beside the program")
  endif()
  return()
endif()
if(NOT EXISTS "${sidecar}")
  message(FATAL_ERROR "${sidecar} is missing; expected a copy of ${expected}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${sidecar}" "${expected}"
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${sidecar} is not a copy of ${expected}")
endif()
