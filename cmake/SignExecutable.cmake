# cmake -DINPUT=<exe> -DOUTPUT=<signed exe> -DOSSLSIGNCODE=<tool>
#       (-DPKCS12=<file> | -DCERTIFICATE=<pem> -DKEY=<pem>) [-DPASSWORD_FILE=<file>]
#       [-DTIMESTAMP_URL=<url>] -P SignExecutable.cmake
# Adds an Authenticode signature (SHA-256) to a copy of INPUT, which stays as it was: the
# reproducible image is the unsigned one, and the signature, which carries the signing time, is
# added to a copy. The password is read from a file so that it appears on no command line.
foreach(_required INPUT OUTPUT OSSLSIGNCODE)
  if(NOT ${_required})
    message(FATAL_ERROR "SignExecutable.cmake: ${_required} is not set")
  endif()
endforeach()
set(_command ${OSSLSIGNCODE} sign -h sha256)
if(PKCS12)
  list(APPEND _command -pkcs12 ${PKCS12})
else()
  list(APPEND _command -certs ${CERTIFICATE} -key ${KEY})
endif()
if(PASSWORD_FILE)
  list(APPEND _command -readpass ${PASSWORD_FILE})
endif()
if(TIMESTAMP_URL)
  list(APPEND _command -ts ${TIMESTAMP_URL})
endif()
# Written beside the output and renamed, so that a failed signing leaves no half-signed file
# under the name that is shipped.
set(_partial ${OUTPUT}.partial)
file(REMOVE ${OUTPUT} ${_partial})
# The folder is made here, by the step that writes into it, so that a build directory whose
# release folder was removed signs again. The tool reports an output it cannot open as a page
# of key decoder errors, so whether the file can be written at all is tried first, and said.
get_filename_component(_folder ${OUTPUT} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory ${_folder} RESULT_VARIABLE _rc
                OUTPUT_QUIET ERROR_QUIET)
if(_rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E touch ${_partial} RESULT_VARIABLE _rc
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "signing ${INPUT}: cannot write ${_partial}: make sure that ${_folder} "
                      "is a folder this build may write into")
endif()
file(REMOVE ${_partial})
execute_process(COMMAND ${_command} -in ${INPUT} -out ${_partial}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  file(REMOVE ${_partial})
  message(FATAL_ERROR "signing ${INPUT} into ${_partial} failed (osslsigncode exit ${_rc}):\n"
                      "${_out}")
endif()
file(RENAME ${_partial} ${OUTPUT})
