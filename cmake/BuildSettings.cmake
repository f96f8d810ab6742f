# The payload is fixed when the program is built. The defaults describe the demo payload that the
# test release server generates from a fixed seed, so the default digest is computed here from the
# same generator rather than pasted by hand.
set(QUORVANE_RELEASE_HOST "release.quorvane.test" CACHE STRING "Host name of the release server")
set(QUORVANE_PAYLOAD_SIZE "33554432" CACHE STRING "Size of the payload in bytes")
set(QUORVANE_PAYLOAD_SHA256 "" CACHE STRING
    "SHA-256 of the payload, 64 lowercase hex digits; empty means the demo payload of that size")

# The generator runs on the build machine, also when cross-compiling, so it is built with the
# host's compiler at configure time.
find_program(QUORVANE_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(_generator_dir ${CMAKE_BINARY_DIR}/host-tools)
set(QUORVANE_MAKE_PAYLOAD ${_generator_dir}/make-payload)
set(_generator_sources ${PROJECT_SOURCE_DIR}/tests/support/tools/make_payload.cpp
                       ${PROJECT_SOURCE_DIR}/tests/support/payload_generator.cpp)
if(NOT EXISTS ${QUORVANE_MAKE_PAYLOAD} OR NOT QUORVANE_MAKE_PAYLOAD_STAMP STREQUAL "3")
  file(MAKE_DIRECTORY ${_generator_dir})
  execute_process(
    COMMAND ${QUORVANE_HOST_CXX} -std=c++20 -O2 -I${PROJECT_SOURCE_DIR}/tests
            ${_generator_sources} -o ${QUORVANE_MAKE_PAYLOAD}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building the payload generator failed")
  endif()
  set(QUORVANE_MAKE_PAYLOAD_STAMP "3" CACHE INTERNAL "")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_generator_sources})

# Sets out_var to the SHA-256 of the demo payload of `size` bytes.
function(quorvane_demo_digest size out_var)
  set(_file ${CMAKE_BINARY_DIR}/payloads/demo-${size}.bin)
  if(NOT EXISTS ${_file})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/payloads)
    execute_process(COMMAND ${QUORVANE_MAKE_PAYLOAD} ${size} ${_file} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "generating the demo payload of ${size} bytes failed")
    endif()
  endif()
  file(SHA256 ${_file} _digest)
  set(${out_var} ${_digest} PARENT_SCOPE)
endfunction()

# quorvane_add_build_settings(<target> HOST <host> SIZE <bytes> [SHA256 <digest>]
#                             [WINE_TEST_ONLY_TRUSTED_SID <sid>]
#                             [WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING] [DIGEST_FILE <path>])
# A static library holding one set of build settings; linking it after quorvane_core gives an
# executable for that payload. WINE_TEST_ONLY_TRUSTED_SID is for tests/ alone: Wine keeps no
# security descriptors and reports its one user as the owner of every directory, so a build
# meant to run the download under Wine must also trust that user. No release build sets it.
# WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING is for tests/ alone too: Wine refuses to switch connection
# pooling off (12009), which sends every download to the single stream; a build with it takes
# that one refusal as accepted, so that the segmented engine runs on Wine's WinHTTP.
# DIGEST_FILE gets the digest as one line, for scripts that need the name of the cache
# directory or the release address of this payload.
function(quorvane_add_build_settings target)
  cmake_parse_arguments(ARG "WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING"
                        "HOST;SIZE;SHA256;WINE_TEST_ONLY_TRUSTED_SID;DIGEST_FILE" "" ${ARGN})
  if(NOT ARG_SIZE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${target}: payload size '${ARG_SIZE}' is not a positive decimal number")
  endif()
  if(NOT ARG_SHA256)
    quorvane_demo_digest(${ARG_SIZE} ARG_SHA256)
  endif()
  string(TOLOWER "${ARG_SHA256}" _lower)
  if(NOT _lower MATCHES "^[0-9a-f]+$" OR NOT _lower STREQUAL ARG_SHA256)
    message(FATAL_ERROR "${target}: the digest must be lowercase hexadecimal")
  endif()
  set(QUORVANE_SETTING_HOST ${ARG_HOST})
  set(QUORVANE_SETTING_SHA256 ${ARG_SHA256})
  set(QUORVANE_SETTING_SIZE ${ARG_SIZE})
  if(ARG_WINE_TEST_ONLY_TRUSTED_SID AND NOT ARG_WINE_TEST_ONLY_TRUSTED_SID MATCHES "^S-1(-[0-9]+)+$")
    message(FATAL_ERROR "${target}: '${ARG_WINE_TEST_ONLY_TRUSTED_SID}' is not a SID string")
  endif()
  set(QUORVANE_SETTING_WINE_TEST_ONLY_TRUSTED_SID "${ARG_WINE_TEST_ONLY_TRUSTED_SID}")
  if(ARG_WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING)
    set(QUORVANE_SETTING_WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING true)
  else()
    set(QUORVANE_SETTING_WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING false)
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/settings/build_settings.cpp.in ${_out} @ONLY)
  add_library(${target} STATIC ${_out})
  target_link_libraries(${target} PRIVATE quorvane_core)
  set_target_properties(${target} PROPERTIES QUORVANE_PAYLOAD_SHA256 ${ARG_SHA256}
                                             QUORVANE_PAYLOAD_SIZE ${ARG_SIZE})
  if(ARG_DIGEST_FILE)
    file(CONFIGURE OUTPUT ${ARG_DIGEST_FILE} CONTENT "${ARG_SHA256}\n")
  endif()
endfunction()

# The product version is the one in the release path, read from there so that the version
# resource of the Windows executable cannot drift from the address it downloads.
set(_descriptor_source ${PROJECT_SOURCE_DIR}/src/common/release_descriptor.cpp)
file(STRINGS ${_descriptor_source} _release_path_line
     REGEX "\"/releases/Quorvane/[0-9]+\\.[0-9]+\\.[0-9]+/\"")
if(NOT _release_path_line MATCHES "/releases/Quorvane/([0-9]+)\\.([0-9]+)\\.([0-9]+)/")
  message(FATAL_ERROR "no release path with a three-part version in ${_descriptor_source}")
endif()
set(QUORVANE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(QUORVANE_VERSION_MINOR ${CMAKE_MATCH_2})
set(QUORVANE_VERSION_PATCH ${CMAKE_MATCH_3})
set(QUORVANE_VERSION ${QUORVANE_VERSION_MAJOR}.${QUORVANE_VERSION_MINOR}.${QUORVANE_VERSION_PATCH})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_descriptor_source})
