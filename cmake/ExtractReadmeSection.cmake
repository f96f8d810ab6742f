# cmake -DREADME=<README.md> -DOUTPUT=<file> -P ExtractReadmeSection.cmake
# Writes INTEGRATION.txt, the one document the package carries, from the README's sections that a
# setup program author needs, so that it reads on its own: each section from its "## " heading to
# the next one (a "## " line inside a code block would end it too), in this order.
cmake_minimum_required(VERSION 3.25)
set(REQUIRED_SECTIONS
    "Command line"
    "Exit statuses"
    "Status record"
    "Cache layout"
    "Integrating quorvane-fetch into a setup program"
    "Shipping quorvane-fetch in an MSI")
set(SECTIONS ${REQUIRED_SECTIONS})

file(READ ${README} _text)
set(_text "\n${_text}")

# Sets out_var to the README's section under "## <heading>", its heading line included; empty
# when the README has no such heading.
function(readme_section heading out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(FIND "${_text}" "\n## ${heading}\n" _start)
  if(_start LESS 0)
    return()
  endif()
  math(EXPR _start "${_start} + 1")
  string(SUBSTRING "${_text}" ${_start} -1 _section)
  # The next heading of the same level ends it (the heading's own line is skipped).
  string(FIND "${_section}" "\n" _first_line_end)
  string(SUBSTRING "${_section}" ${_first_line_end} -1 _body)
  string(FIND "${_body}" "\n## " _end)
  if(_end GREATER_EQUAL 0)
    math(EXPR _length "${_first_line_end} + ${_end} + 1")
    string(SUBSTRING "${_section}" 0 ${_length} _section)
    string(SUBSTRING "${_body}" 0 ${_end} _body)
  endif()
  string(STRIP "${_body}" _stripped)
  if(_stripped STREQUAL "")
    message(FATAL_ERROR "${README}: the section '## ${heading}' is empty: the package carries it "
                        "for setup program authors")
  endif()
  string(STRIP "${_section}" _section)
  set(${out_var} "${_section}\n" PARENT_SCOPE)
endfunction()

string(CONCAT _document "# quorvane-fetch: running it from a setup program\n\n"
              "RELEASE.txt beside this file names the release that this package's "
              "quorvane-fetch.exe fetches: its URL, size, SHA-256 and cache directory.\n")
set(_missing)
foreach(_heading IN LISTS SECTIONS)
  readme_section("${_heading}" _section)
  if(_section STREQUAL "")
    if(_heading IN_LIST REQUIRED_SECTIONS)
      list(APPEND _missing "## ${_heading}")
    endif()
  else()
    string(APPEND _document "\n${_section}")
  endif()
endforeach()
if(_missing)
  string(REPLACE ";" "', '" _names "${_missing}")
  message(FATAL_ERROR "${README} lacks the sections '${_names}': the package carries them for "
                      "setup program authors")
endif()
# Windows line ends: Notepad before Windows 10 shows a file with bare line feeds as one line.
string(REPLACE "\n" "\r\n" _document "${_document}")
file(WRITE ${OUTPUT} "${_document}")
