# Every target of the project compiles with the same strict warnings on both builds (C++ only:
# the resource compiler of the Windows build takes no such options). They become errors only
# where the test command asks for it: a user's or packager's own build must not stop on a
# warning that a newer compiler adds.
option(QUORVANE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the test command)" OFF)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wshadow;-Wnon-virtual-dtor>"
                    "$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast;-Wcast-align;-Wunused>"
                    "$<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual;-Wformat=2>")
if(QUORVANE_WARNINGS_AS_ERRORS)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Werror>")
endif()
