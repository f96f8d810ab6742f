# Every target of the project compiles with the same strict warnings on both builds (C++ only:
# the resource compiler of the Windows build takes no such options).
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Werror;-Wshadow;-Wnon-virtual-dtor>"
                    "$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast;-Wcast-align;-Wunused>"
                    "$<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual;-Wformat=2>")
