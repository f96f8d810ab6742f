# The Windows executables are the same bytes from any source or build directory, at any time, by
# any user: no link time in the PE header (which would also change its checksum), and no source
# or build path in what the compiler writes (file names of assertions and debug information).
# The signature, where one is added, comes after (cmake/Release.cmake).
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
  # The build directory last: when it lies inside the source directory, its mapping wins.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
endif()
