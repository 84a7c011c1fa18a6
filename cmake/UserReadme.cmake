# linesort_user_readme(<output> <LF|CRLF>): the README that the packages
# carry, made at configure time from README.md: every section but those
# for people who build, test or measure linesort and its cluster program,
# whose material a user of an installed program has no use for (and whose
# files are not installed). Configuring again after README.md changes
# remakes it.
set(LINESORT_BUILDER_SECTIONS "Installing" "The cluster program from the source tree"
  "Performance" "Building" "Tests" "Layout")

function(linesort_user_readme output line_end)
  set(source ${PROJECT_SOURCE_DIR}/README.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  # CMake's lists split at semicolons, keep bracketed runs together and
  # take a backslash before a semicolon as an escape; none of that may
  # shape the lines of a document.
  string(REPLACE "\\" "<backslash>" text "${text}")
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(kept "")
  set(keep TRUE)
  set(fenced FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^```")
      if(fenced)
        set(fenced FALSE)
      else()
        set(fenced TRUE)
      endif()
    elseif(NOT fenced AND line MATCHES "^## (.*)$")
      if(CMAKE_MATCH_1 IN_LIST LINESORT_BUILDER_SECTIONS)
        set(keep FALSE)
      else()
        set(keep TRUE)
      endif()
    endif()
    if(keep)
      string(APPEND kept "${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n+$" "\n" kept "${kept}")
  string(REPLACE "<semicolon>" ";" kept "${kept}")
  string(REPLACE "<open>" "[" kept "${kept}")
  string(REPLACE "<close>" "]" kept "${kept}")
  string(REPLACE "<backslash>" "\\" kept "${kept}")
  if(line_end STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" kept "${kept}")
  endif()
  # Written only when it changes, so that what is made of it is not
  # made again for nothing.
  set(old "")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  if(NOT old STREQUAL kept)
    file(WRITE ${output} "${kept}")
  endif()
endfunction()
