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
file(REMOVE ${OUTPUT} ${OUTPUT}.partial)
execute_process(COMMAND ${_command} -in ${INPUT} -out ${OUTPUT}.partial
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT}.partial)
  message(FATAL_ERROR "signing ${INPUT} failed:\n${_out}")
endif()
file(RENAME ${OUTPUT}.partial ${OUTPUT})
