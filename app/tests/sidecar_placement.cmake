# What the build placed beside the program is what it was asked to place there: the stand-in or
# app/binaries/ollama; without either, never the stand-in.
#   cmake -Dsidecar=<file beside the program> -Dexpected=<file it must equal, or empty>
#         -Dstandin=<the stand-in program> -P this
function(same a b out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${a}" "${b}" RESULT_VARIABLE differs
                  OUTPUT_QUIET ERROR_QUIET)
  if(differs EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(expected STREQUAL "")
  if(EXISTS "${sidecar}")
    same("${sidecar}" "${standin}" is_standin)
    if(is_standin)
      message(FATAL_ERROR "${sidecar} is the Ollama stand-in, which this build must not place")
    endif()
  endif()
  return()
endif()
if(NOT EXISTS "${sidecar}")
  message(FATAL_ERROR "${sidecar} is missing; expected a copy of ${expected}")
endif()
same("${sidecar}" "${expected}" is_copy)
if(NOT is_copy)
  message(FATAL_ERROR "${sidecar} is not a copy of ${expected}")
endif()
