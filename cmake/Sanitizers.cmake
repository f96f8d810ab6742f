# QUORVANE_SANITIZERS: a comma-separated -fsanitize= list ("address,undefined", "thread"),
# applied to every target so that the whole test suite runs under it.
set(QUORVANE_SANITIZERS "" CACHE STRING "Sanitizers for all targets, e.g. address,undefined")
if(QUORVANE_SANITIZERS)
  add_compile_options(-fsanitize=${QUORVANE_SANITIZERS} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVANE_SANITIZERS})
endif()
