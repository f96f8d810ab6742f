# What a vendor ships from the Windows build: quorvane-fetch.exe, launcher.exe and the MSI
# custom action quorvane-msi-action.dll, signed when signing is set up, the README's sections for
# setup program authors, the release the program is built for, and the SHA-256 of the three,
# installed by `cmake --install` and packed by CPack into one ZIP that names that release.
# Included after every directory that defines one of the three targets.
if(NOT WIN32)
  return()
endif()

# Debug information and the symbol table stay out of the shipped files: they hold nothing of
# ours in a Release build, only the toolchain runtime's own source paths, and double the size.
set(QUORVANE_SHIPPED_TARGETS quorvane-fetch launcher quorvane-msi-action)
foreach(_target IN LISTS QUORVANE_SHIPPED_TARGETS)
  if(NOT TARGET ${_target})
    message(FATAL_ERROR "no target ${_target} yet: include(Release) after its directory")
  endif()
endforeach()
foreach(_target IN LISTS QUORVANE_SHIPPED_TARGETS)
  set_property(TARGET ${_target} APPEND PROPERTY LINK_OPTIONS -s)
  # The name of its file: a program, or the custom action's DLL.
  get_target_property(_type ${_target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(_file_${_target} ${_target}.dll)
  else()
    set(_file_${_target} ${_target}.exe)
  endif()
endforeach()

# Authenticode signing, off unless a certificate is given: either a PKCS#12 file, or a PEM
# certificate (with its chain) and a PEM key; the password of either in a file of its own.
set(QUORVANE_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing key and chain")
set(QUORVANE_SIGN_CERTIFICATE "" CACHE FILEPATH
    "PEM code-signing certificate and its chain (with QUORVANE_SIGN_KEY)")
set(QUORVANE_SIGN_KEY "" CACHE FILEPATH "PEM private key of QUORVANE_SIGN_CERTIFICATE")
set(QUORVANE_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File whose first line is the password of the PKCS#12 file or the key; empty: none")
set(QUORVANE_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server, so the signature outlives the certificate; empty: none")

set(_signing OFF)
if(QUORVANE_SIGN_PKCS12 OR QUORVANE_SIGN_CERTIFICATE OR QUORVANE_SIGN_KEY)
  set(_signing ON)
  if(QUORVANE_SIGN_PKCS12 AND (QUORVANE_SIGN_CERTIFICATE OR QUORVANE_SIGN_KEY))
    message(FATAL_ERROR "QUORVANE_SIGN_PKCS12 and QUORVANE_SIGN_CERTIFICATE/QUORVANE_SIGN_KEY "
                        "are set: give the signing key in one form only")
  endif()
  if(NOT QUORVANE_SIGN_PKCS12 AND NOT (QUORVANE_SIGN_CERTIFICATE AND QUORVANE_SIGN_KEY))
    message(FATAL_ERROR "QUORVANE_SIGN_CERTIFICATE and QUORVANE_SIGN_KEY go together")
  endif()
  foreach(_file QUORVANE_SIGN_PKCS12 QUORVANE_SIGN_CERTIFICATE QUORVANE_SIGN_KEY
                QUORVANE_SIGN_PASSWORD_FILE)
    if(${_file} AND NOT EXISTS ${${_file}})
      message(FATAL_ERROR "${_file} is '${${_file}}': no such file")
    endif()
  endforeach()
  if(QUORVANE_SIGN_TIMESTAMP_URL AND NOT QUORVANE_SIGN_TIMESTAMP_URL MATCHES "^https?://[^ ]+$")
    message(FATAL_ERROR "QUORVANE_SIGN_TIMESTAMP_URL is '${QUORVANE_SIGN_TIMESTAMP_URL}': "
                        "not an http:// or https:// address")
  endif()
endif()
find_program(QUORVANE_OSSLSIGNCODE osslsigncode)
if(_signing AND NOT QUORVANE_OSSLSIGNCODE)
  message(FATAL_ERROR "signing is set up but osslsigncode is not installed")
endif()

set(QUORVANE_RELEASE_DIR ${PROJECT_BINARY_DIR}/release)
if(NOT _signing)
  # Signed copies of an earlier configuration must not pass for this one's.
  foreach(_target IN LISTS QUORVANE_SHIPPED_TARGETS)
    file(REMOVE ${QUORVANE_RELEASE_DIR}/${_file_${_target}})
  endforeach()
endif()
set(_shipped_files)
foreach(_target IN LISTS QUORVANE_SHIPPED_TARGETS)
  if(_signing)
    set(_signed ${QUORVANE_RELEASE_DIR}/${_file_${_target}})
    add_custom_command(
      OUTPUT ${_signed}
      COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:${_target}> -DOUTPUT=${_signed}
              -DOSSLSIGNCODE=${QUORVANE_OSSLSIGNCODE} -DPKCS12=${QUORVANE_SIGN_PKCS12}
              -DCERTIFICATE=${QUORVANE_SIGN_CERTIFICATE} -DKEY=${QUORVANE_SIGN_KEY}
              -DPASSWORD_FILE=${QUORVANE_SIGN_PASSWORD_FILE}
              -DTIMESTAMP_URL=${QUORVANE_SIGN_TIMESTAMP_URL}
              -P ${PROJECT_SOURCE_DIR}/cmake/SignExecutable.cmake
      DEPENDS ${_target} ${PROJECT_SOURCE_DIR}/cmake/SignExecutable.cmake
      COMMENT "Signing ${_file_${_target}}"
      VERBATIM)
    list(APPEND _shipped_files ${_signed})
  else()
    list(APPEND _shipped_files $<TARGET_FILE:${_target}>)
  endif()
endforeach()

add_custom_command(
  OUTPUT ${QUORVANE_RELEASE_DIR}/SHA256SUMS
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QUORVANE_RELEASE_DIR}/SHA256SUMS
          "-DFILES=${_shipped_files}" -P ${PROJECT_SOURCE_DIR}/cmake/WriteSha256Sums.cmake
  DEPENDS ${_shipped_files} ${QUORVANE_SHIPPED_TARGETS}
          ${PROJECT_SOURCE_DIR}/cmake/WriteSha256Sums.cmake
  COMMENT "Writing SHA256SUMS of the shipped executables"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUORVANE_RELEASE_DIR}/INTEGRATION.txt
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
          -DOUTPUT=${QUORVANE_RELEASE_DIR}/INTEGRATION.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/ExtractReadmeSection.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/ExtractReadmeSection.cmake
  COMMENT "Taking the setup program authors' section out of README.md"
  VERBATIM)
# Two builds of one version for different payloads must not pass for each other: the package
# says which release its program fetches, in a file and in its name.
get_target_property(_release_url quorvane_settings QUORVANE_RELEASE_URL)
get_target_property(_release_size quorvane_settings QUORVANE_PAYLOAD_SIZE)
get_target_property(_release_digest quorvane_settings QUORVANE_PAYLOAD_SHA256)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/RELEASE.txt NEWLINE_STYLE CRLF CONTENT "\
quorvane-fetch ${QUORVANE_PRODUCT_VERSION} fetches one release, fixed when it was built:
release URL: ${_release_url}
size: ${_release_size} bytes
SHA-256: ${_release_digest}
cache directory: %ProgramData%\\Quorvane\\InstallerCache\\${_release_digest}
")
add_custom_command(
  OUTPUT ${QUORVANE_RELEASE_DIR}/RELEASE.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVANE_RELEASE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/RELEASE.txt ${QUORVANE_RELEASE_DIR}
  DEPENDS ${PROJECT_BINARY_DIR}/RELEASE.txt
  COMMENT "Writing RELEASE.txt, the release the program fetches"
  VERBATIM)
add_custom_target(release_files ALL
  DEPENDS ${QUORVANE_RELEASE_DIR}/SHA256SUMS ${QUORVANE_RELEASE_DIR}/INTEGRATION.txt
          ${QUORVANE_RELEASE_DIR}/RELEASE.txt)

# The executables as shipped: the signed copies when signing is set up, else the build's own.
set(QUORVANE_SHIPPED_EXECUTABLES ${_shipped_files})
install(PROGRAMS ${_shipped_files} DESTINATION .)
install(FILES ${QUORVANE_RELEASE_DIR}/INTEGRATION.txt ${QUORVANE_RELEASE_DIR}/RELEASE.txt
              ${QUORVANE_RELEASE_DIR}/SHA256SUMS
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quorvane-fetch)
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_VERSION ${QUORVANE_PRODUCT_VERSION})
# The host and the first 12 digits of the digest tell two releases of one version apart.
string(SUBSTRING ${_release_digest} 0 12 _release_digest_start)
get_target_property(_release_host quorvane_settings QUORVANE_RELEASE_HOST)
set(CPACK_PACKAGE_FILE_NAME
    quorvane-fetch-${QUORVANE_PRODUCT_VERSION}-${_release_host}-${_release_digest_start}-win64)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
