# cmake -DREADME=<README.md> -DOUTPUT=<file> -P ExtractReadmeSection.cmake
# Writes the README's section for setup program authors, from its "## " heading to the next one,
# as the text file that the package carries (a "## " line inside a code block would end it too). The first heading found of HEADINGS names it.
set(HEADINGS "## Integrating quorvane-fetch into a setup program"
             "## Launching it from a setup program")
file(READ ${README} _text)
set(_text "\n${_text}")
foreach(_heading IN LISTS HEADINGS)
  string(FIND "${_text}" "\n${_heading}\n" _start)
  if(_start GREATER_EQUAL 0)
    break()
  endif()
endforeach()
if(_start LESS 0)
  string(REPLACE ";" "', '" _names "${HEADINGS}")
  message(FATAL_ERROR "${README} has none of the sections '${_names}': the package carries "
                      "that section for setup program authors")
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
endif()
string(STRIP "${_body}" _stripped)
if(_stripped STREQUAL "")
  message(FATAL_ERROR "${README}: the section for setup program authors is empty")
endif()
# Windows line ends: Notepad before Windows 10 shows a file with bare line feeds as one line.
string(REPLACE "\n" "\r\n" _section "${_section}")
file(WRITE ${OUTPUT} "${_section}")
