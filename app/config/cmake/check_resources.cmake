# Compiles tesselin.rc with windres and checks what the compiled resources hold.
set(res ${OUT_DIR}/tesselin.res)
execute_process(
  COMMAND ${WINDRES} --preprocessor=cpp --preprocessor-arg=-DRC_INVOKED -I ${SOURCE_DIR}
          -i ${SOURCE_DIR}/tesselin.rc -O res -o ${res}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres failed to compile tesselin.rc: ${err}")
endif()
execute_process(COMMAND ${WINDRES} -i ${res} -O rc OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres failed to read back ${res}")
endif()

# Each pattern must appear in the decompiled resources.
set(expected
  "32512 14 /\\* RT_GROUP_ICON \\*/"
  "Has 4 elements"
  "\"\\\\020\\\\020\\\\000\\\\000\", 1, 32,"
  "\"\\\\040\\\\040\\\\000\\\\000\", 1, 32,"
  "\"\\\\200\\\\200\\\\000\\\\000\", 1, 32,"
  "\"\\\\000\\\\000\\\\000\\\\000\", 1, 32,"
  "1 24 /\\* RT_MANIFEST \\*/"
  "FILEVERSION 0, 1, 0, 0"
  "PRODUCTVERSION 0, 1, 0, 0"
  "BLOCK \"000004b0\""
  "VALUE \"CompanyName\", \"orvek\""
  "VALUE \"FileDescription\", \"tesselin\""
  "VALUE \"ProductName\", \"tesselin\""
  "VALUE \"FileVersion\", \"0.1.0\""
  "VALUE \"ProductVersion\", \"0.1.0\""
  "LANGUAGE 0, 0")
foreach(pattern IN LISTS expected)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "compiled resources lack ${pattern}\n${text}")
  endif()
endforeach()

# The manifest asks for common controls 6.0.0.0.
file(READ ${SOURCE_DIR}/tesselin.manifest manifest)
if(NOT manifest MATCHES "name=\"Microsoft.Windows.Common-Controls\"[^>]*version=\"6.0.0.0\"")
  message(FATAL_ERROR "tesselin.manifest does not depend on common controls 6.0.0.0")
endif()
message(STATUS "resources compiled: icon group 32512 (16, 32, 128, 256), version 0.1.0, manifest")
