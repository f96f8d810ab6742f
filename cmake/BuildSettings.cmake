# The payload is fixed when the program is built. The defaults describe the demo payload that the
# test release server generates from a fixed seed, so the default digest is computed here from the
# same generator rather than pasted by hand.
set(QUORVANE_DEMO_HOST release.quorvane.test)
set(QUORVANE_DEMO_SIZE 33554432)
set(QUORVANE_RELEASE_HOST ${QUORVANE_DEMO_HOST} CACHE STRING "Host name of the release server")
set(QUORVANE_PAYLOAD_SIZE ${QUORVANE_DEMO_SIZE} CACHE STRING "Size of the payload in bytes")
set(QUORVANE_PAYLOAD_SHA256 "" CACHE STRING
    "SHA-256 of the payload, 64 hex digits; empty only for the demo release (the default host and size)")
# A vendor's CI sets the version here rather than patching CMakeLists.txt. Empty follows
# project(VERSION), also after that changes in an existing build directory.
set(QUORVANE_VERSION "" CACHE STRING
    "Product version, three numbers: the release path, the user agent, the version resource and \
the package name; empty: project(VERSION) of CMakeLists.txt")

# A setting that cannot describe a release would build a program that refuses every download or
# its own address, so each is judged here and a wrong one stops the configure step, naming it.
# The program compares the host and the digest code unit by code unit, so both are kept in lower
# case, the form of the address a setup program is told to use.

# Stops unless host is a DNS name alone, as the release URL carries it after "https://": no
# scheme, user information, port or path, and no IP address.
function(quorvane_check_release_host what host)
  if(host MATCHES "://")
    set(_why "it has a scheme; give the host name alone")
  elseif(host MATCHES "@")
    set(_why "it has user information; give the host name alone")
  elseif(host MATCHES "^\\[")
    set(_why "an IP address is not a host name; the certificate names the host")
  elseif(host MATCHES ":")
    set(_why "it has a port; the release host is reached on 443 only")
  elseif(host MATCHES "/")
    set(_why "it has a path; give the host name alone")
  else()
    string(LENGTH "${host}" _length)
    set(_label "[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?")
    if(_length EQUAL 0 OR _length GREATER 253 OR NOT host MATCHES "^${_label}(\\.${_label})*$")
      set(_why "a DNS name is dot-separated labels of letters, digits and inner hyphens")
    else()
      string(REPLACE "." ";" _labels "${host}")
      list(GET _labels -1 _last)
      foreach(_part IN LISTS _labels)
        string(LENGTH "${_part}" _part_length)
        if(_part_length GREATER 63)
          set(_why "the label '${_part}' is longer than 63 characters")
        endif()
      endforeach()
      if(NOT _why AND _last MATCHES "^[0-9]+$")
        set(_why "an IP address is not a host name; the certificate names the host")
      endif()
    endif()
  endif()
  if(_why)
    message(FATAL_ERROR "${what} is '${host}': not a release host name: ${_why}.")
  endif()
endfunction()

# Stops unless size is a whole number of bytes from 1 to 2^63 - 1, the largest file size Windows
# reports, written without sign or leading zeros.
function(quorvane_check_payload_size what size)
  string(LENGTH "${size}" _length)
  if(NOT size MATCHES "^[1-9][0-9]*$" OR _length GREATER 19
     OR (_length EQUAL 19 AND size STRGREATER "9223372036854775807"))
    message(FATAL_ERROR "${what} is '${size}': the payload size is a whole number of bytes from 1"
                        " to 9223372036854775807, without sign or leading zeros.")
  endif()
endfunction()

# Stops unless digest is 64 hexadecimal digits, in either case.
function(quorvane_check_payload_digest what digest)
  if(NOT digest MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${what} is '${digest}': a SHA-256 digest is 64 hexadecimal digits.")
  endif()
  string(LENGTH "${digest}" _length)
  if(NOT _length EQUAL 64)
    message(FATAL_ERROR "${what} is '${digest}': a SHA-256 digest is 64 hexadecimal digits,"
                        " not ${_length}.")
  endif()
endfunction()

# Stops unless version is three numbers of at most 65535 without leading zeros: the version
# resource holds four such numbers (the fourth is 0), and the release path must have one spelling.
function(quorvane_check_version what version)
  set(_number "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)")
  if(version MATCHES "^${_number}\\.${_number}\\.${_number}$")
    foreach(_part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
      if(_part GREATER 65535)
        set(_wrong ON)
      endif()
    endforeach()
  else()
    set(_wrong ON)
  endif()
  if(_wrong)
    message(FATAL_ERROR "${what} is '${version}': a version is three numbers from 0 to 65535 "
                        "without leading zeros, such as 8.1.0.")
  endif()
endfunction()

# The one version of the product: the release path, the user agent, the Windows version resource
# and the package name.
if(QUORVANE_VERSION STREQUAL "")
  quorvane_check_version("project(VERSION)" "${PROJECT_VERSION}")
  set(QUORVANE_PRODUCT_VERSION ${PROJECT_VERSION})
else()
  quorvane_check_version(QUORVANE_VERSION "${QUORVANE_VERSION}")
  set(QUORVANE_PRODUCT_VERSION ${QUORVANE_VERSION})
endif()
string(REPLACE "." ";" _version_numbers ${QUORVANE_PRODUCT_VERSION})
list(GET _version_numbers 0 QUORVANE_PRODUCT_VERSION_MAJOR)
list(GET _version_numbers 1 QUORVANE_PRODUCT_VERSION_MINOR)
list(GET _version_numbers 2 QUORVANE_PRODUCT_VERSION_PATCH)

# Windows 8.1 (6.3) is the oldest system the program runs on: the first with WinHTTP's automatic
# proxy (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY). The Windows headers, the PE header of the
# executables and the supportedOS list of src/resources/application.manifest all start there.
set(QUORVANE_MINIMUM_WINDOWS_MAJOR 6)
set(QUORVANE_MINIMUM_WINDOWS_MINOR 3)
set(QUORVANE_MINIMUM_WIN32_WINNT 0x0603)

quorvane_check_release_host(QUORVANE_RELEASE_HOST "${QUORVANE_RELEASE_HOST}")
quorvane_check_payload_size(QUORVANE_PAYLOAD_SIZE "${QUORVANE_PAYLOAD_SIZE}")
if(NOT QUORVANE_PAYLOAD_SHA256 STREQUAL "")
  quorvane_check_payload_digest(QUORVANE_PAYLOAD_SHA256 "${QUORVANE_PAYLOAD_SHA256}")
else()
  # The demo payload's digest fits the demo release alone: another host or size would build a
  # program that downloads everything and then refuses it as the wrong payload.
  string(TOLOWER "${QUORVANE_RELEASE_HOST}" _host)
  if(NOT _host STREQUAL QUORVANE_DEMO_HOST OR NOT QUORVANE_PAYLOAD_SIZE STREQUAL QUORVANE_DEMO_SIZE)
    message(FATAL_ERROR "QUORVANE_PAYLOAD_SHA256 is empty: give the SHA-256 of the payload "
                        "(64 hexadecimal digits) for host '${QUORVANE_RELEASE_HOST}' and size "
                        "${QUORVANE_PAYLOAD_SIZE}; only the demo release (${QUORVANE_DEMO_HOST}, "
                        "${QUORVANE_DEMO_SIZE} bytes) builds without it.")
  endif()
endif()

# The generator runs on the build machine, also when cross-compiling, so it is built with the
# host's compiler at configure time; it is rebuilt whenever its sources or that compiler change.
find_program(QUORVANE_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(_generator_dir ${CMAKE_BINARY_DIR}/host-tools)
set(QUORVANE_MAKE_PAYLOAD ${_generator_dir}/make-payload)
set(_generator_sources ${PROJECT_SOURCE_DIR}/tools/payload/make_payload.cpp
                       ${PROJECT_SOURCE_DIR}/tools/payload/payload_generator.cpp)
set(_generator_inputs ${_generator_sources} ${PROJECT_SOURCE_DIR}/tools/payload/payload_generator.h)
set(_generator_stamp ${QUORVANE_HOST_CXX})
foreach(_input IN LISTS _generator_inputs)
  file(SHA256 ${_input} _input_digest)
  string(APPEND _generator_stamp ";${_input_digest}")
endforeach()
string(SHA256 _generator_stamp "${_generator_stamp}")
if(NOT EXISTS ${QUORVANE_MAKE_PAYLOAD} OR NOT QUORVANE_MAKE_PAYLOAD_STAMP STREQUAL _generator_stamp)
  file(MAKE_DIRECTORY ${_generator_dir})
  execute_process(
    COMMAND ${QUORVANE_HOST_CXX} -std=c++20 -O2 -I${PROJECT_SOURCE_DIR}/tools
            ${_generator_sources} -o ${QUORVANE_MAKE_PAYLOAD}
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building the payload generator failed")
  endif()
  set(QUORVANE_MAKE_PAYLOAD_STAMP ${_generator_stamp} CACHE INTERNAL "")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_generator_inputs})

# The one place the release address is spelled: the program, its file properties, the samples,
# the package and the tests all take it from here.
# Sets out_var to the path on the release host of the payload of `digest`.
function(quorvane_release_path digest out_var)
  set(${out_var} /releases/Quorvane/${QUORVANE_PRODUCT_VERSION}/${digest}.7z PARENT_SCOPE)
endfunction()

# Sets out_var to the address a setup program is told to fetch the payload of `digest` from.
function(quorvane_release_url host digest out_var)
  quorvane_release_path(${digest} _path)
  set(${out_var} https://${host}${_path} PARENT_SCOPE)
endfunction()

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
#                             [WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING] [DIGEST_FILE <path>]
#                             [URL_FILE <path>])
# An object library holding one set of build settings; linking it with quorvane_core gives an
# executable for that payload. WINE_TEST_ONLY_TRUSTED_SID is for tests/ alone: Wine keeps no
# security descriptors and reports its one user as the owner of every directory, so a build
# meant to run the download under Wine must also trust that user. No release build sets it.
# WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING is for tests/ alone too: Wine refuses to switch connection
# pooling off (12009), which sends every download to the single stream; a build with it takes
# that one refusal as accepted, so that the segmented engine runs on Wine's WinHTTP.
# DIGEST_FILE gets the digest as one line, for scripts that need the name of the cache
# directory; URL_FILE the release address of this payload, the target's QUORVANE_RELEASE_URL
# (its path alone is QUORVANE_RELEASE_PATH).
function(quorvane_add_build_settings target)
  cmake_parse_arguments(ARG "WINE_TEST_ONLY_ACCEPT_REFUSED_POOLING"
                        "HOST;SIZE;SHA256;WINE_TEST_ONLY_TRUSTED_SID;DIGEST_FILE;URL_FILE" ""
                        ${ARGN})
  quorvane_check_release_host("${target} HOST" "${ARG_HOST}")
  quorvane_check_payload_size("${target} SIZE" "${ARG_SIZE}")
  if(NOT ARG_SHA256)
    quorvane_demo_digest(${ARG_SIZE} ARG_SHA256)
  endif()
  quorvane_check_payload_digest("${target} SHA256" "${ARG_SHA256}")
  string(TOLOWER "${ARG_HOST}" ARG_HOST)
  string(TOLOWER "${ARG_SHA256}" ARG_SHA256)
  set(QUORVANE_SETTING_HOST ${ARG_HOST})
  set(QUORVANE_SETTING_SHA256 ${ARG_SHA256})
  set(QUORVANE_SETTING_SIZE ${ARG_SIZE})
  set(QUORVANE_SETTING_VERSION ${QUORVANE_PRODUCT_VERSION})
  quorvane_release_path(${ARG_SHA256} QUORVANE_SETTING_RELEASE_PATH)
  quorvane_release_url(${ARG_HOST} ${ARG_SHA256} QUORVANE_SETTING_RELEASE_URL)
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
  # Objects, not an archive: CMake lists a program's own libraries before the subsystems they
  # bring, and the subsystems read the settings; an archive of them, listed first, would not be
  # searched again, where objects are part of the program.
  add_library(${target} OBJECT ${_out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set(_url ${QUORVANE_SETTING_RELEASE_URL})
  set_target_properties(${target} PROPERTIES QUORVANE_RELEASE_HOST ${ARG_HOST}
                                             QUORVANE_PAYLOAD_SHA256 ${ARG_SHA256}
                                             QUORVANE_PAYLOAD_SIZE ${ARG_SIZE}
                                             QUORVANE_RELEASE_PATH ${QUORVANE_SETTING_RELEASE_PATH}
                                             QUORVANE_RELEASE_URL ${_url})
  if(ARG_DIGEST_FILE)
    file(CONFIGURE OUTPUT ${ARG_DIGEST_FILE} CONTENT "${ARG_SHA256}\n")
  endif()
  if(ARG_URL_FILE)
    file(CONFIGURE OUTPUT ${ARG_URL_FILE} CONTENT "${_url}\n")
  endif()
endfunction()
