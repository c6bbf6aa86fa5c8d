# Builds the public root certificates of the system's CA bundle into the sign-in's HTTP client,
# so that it trusts this list and not whatever store the machine has at run time.
set(TESSELIN_PUBLIC_ROOTS "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public root certificates built into the sign-in")
set(roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/auth_public_roots.cpp)
add_custom_command(
  OUTPUT ${roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${TESSELIN_PUBLIC_ROOTS} -DOUT=${roots_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/auth/embed_roots.cmake
  DEPENDS ${TESSELIN_PUBLIC_ROOTS} ${CMAKE_CURRENT_SOURCE_DIR}/src/auth/embed_roots.cmake
  COMMENT "Embedding the public root certificates"
  VERBATIM)
target_sources(core_auth PRIVATE ${roots_cpp})

# Hosts of redirect targets go through IDNA processing.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
target_link_libraries(core_auth PRIVATE PkgConfig::IDN2)

# GCC 12 reports asio's recycled coroutine frames as a new/delete mismatch; they are not.
target_compile_options(core_auth PRIVATE -Wno-mismatched-new-delete)
if(TARGET core_auth_tests)
  target_compile_options(core_auth_tests PRIVATE -Wno-mismatched-new-delete -Wno-deprecated-declarations)
endif()

# The sign-in tests open the browser through xdg-open with the stand-in browser as $BROWSER.
if(TARGET core_auth_tests)
  add_dependencies(core_auth_tests tesselin-stand-in-browser)
  target_compile_definitions(core_auth_tests PRIVATE
    TESSELIN_STAND_IN_BROWSER="$<TARGET_FILE:tesselin-stand-in-browser>")
endif()
