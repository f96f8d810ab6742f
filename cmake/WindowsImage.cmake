# quorvane_windows_api: what all our code compiled against the Windows headers takes, a library
# or an image: the wide-character API, and nothing newer than the oldest system it runs on. Off
# Windows it is empty; the layer that stands in for the headers has no such switches.
add_library(quorvane_windows_api INTERFACE)
if(WIN32)
  target_compile_definitions(quorvane_windows_api INTERFACE
                             UNICODE _UNICODE _WIN32_WINNT=${QUORVANE_MINIMUM_WIN32_WINNT})
endif()

# quorvane_windows_image(<target> DESCRIPTION <text> [COMMENTS <text>]): what every Windows image
# of ours carries, a program or a DLL. A version resource that names its own file (and, with
# COMMENTS, says more in its Comments value); for a program, the manifest (supported systems,
# asInvoker) and the wide-character entry point; quorvane_windows_api, and a PE header that
# declares the oldest system, so that an older one refuses to load it. A DLL takes the C and C++
# runtimes in as well, as the programs do (the toolchain links programs statically), so that it
# needs system DLLs only.
function(quorvane_windows_image target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;COMMENTS" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(QUORVANE_FILE_DESCRIPTION ${ARG_DESCRIPTION})
  set(QUORVANE_EXE_NAME ${target})
  set(QUORVANE_RELEASE_VERSION_VALUE "")
  if(ARG_COMMENTS)
    set(QUORVANE_RELEASE_VERSION_VALUE "            VALUE \"Comments\", \"${ARG_COMMENTS}\"")
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(QUORVANE_IMAGE_FILE_NAME ${target}.dll)
    set(QUORVANE_IMAGE_FILE_TYPE VFT_DLL)
    set(QUORVANE_IMAGE_MANIFEST_LINE "")
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set(QUORVANE_IMAGE_FILE_NAME ${target}.exe)
    set(QUORVANE_IMAGE_FILE_TYPE VFT_APP)
    set(manifest ${PROJECT_SOURCE_DIR}/src/resources/application.manifest)
    set(QUORVANE_IMAGE_MANIFEST_LINE
        "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
    target_link_options(${target} PRIVATE -municode)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/resources/executable.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  if(manifest)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${manifest})
  endif()
  target_link_libraries(${target} PRIVATE quorvane_windows_api)
  target_link_options(${target} PRIVATE
    LINKER:--major-subsystem-version,${QUORVANE_MINIMUM_WINDOWS_MAJOR}
    LINKER:--minor-subsystem-version,${QUORVANE_MINIMUM_WINDOWS_MINOR}
    LINKER:--major-os-version,${QUORVANE_MINIMUM_WINDOWS_MAJOR}
    LINKER:--minor-os-version,${QUORVANE_MINIMUM_WINDOWS_MINOR})
endfunction()
