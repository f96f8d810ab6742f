# cmake -DOUTPUT=<file> -DFILES=<file;...> -P WriteSha256Sums.cmake
# Writes the SHA-256 of each file in the format `sha256sum -c` reads: the digest, two spaces and
# the file name, one line each.
set(_lines "")
foreach(_file IN LISTS FILES)
  file(SHA256 ${_file} _digest)
  get_filename_component(_name ${_file} NAME)
  string(APPEND _lines "${_digest}  ${_name}\n")
endforeach()
file(WRITE ${OUTPUT} "${_lines}")
