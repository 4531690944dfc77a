# Checks what a Windows program or module built here needs and offers, run after its link:
#   cmake -DFILE=... -DOBJDUMP=... [-DEXTRA_DLLS=python3.dll] [-DEXPORTS=name;...] -P this
# It may import only the system's own libraries (the compiler's runtime is linked in) and
# those named in EXTRA_DLLS, and must export exactly the names in EXPORTS. A file that fails
# is removed, so that the next build makes it again rather than keeping it.

cmake_minimum_required(VERSION 3.22)

set(system_dlls kernel32 user32 gdi32 msvcrt advapi32)

function(fail message)
  file(REMOVE "${FILE}")
  get_filename_component(name "${FILE}" NAME)
  message(FATAL_ERROR "${name}: ${message}")
endfunction()

execute_process(COMMAND "${OBJDUMP}" -p "${FILE}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(failed)
  fail("${OBJDUMP} cannot read it: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(allowed "")
foreach(dll IN LISTS system_dlls EXTRA_DLLS)
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" dll "${dll}")
  list(APPEND allowed "${dll}.dll")
endforeach()
set(foreign "")
set(section "")
set(addresses 0)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    string(TOLOWER "${dll}" lower)
    # The API sets are the system's too, whatever their version.
    if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
      list(APPEND foreign "${dll}")
    endif()
  elseif(line MATCHES "^Export Address Table -- ")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line MATCHES "^[ \t]*$" OR NOT line MATCHES "^[ \t]")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\]")
    math(EXPR addresses "${addresses} + 1")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" name)
    list(APPEND names "${name}")
  endif()
endforeach()

if(foreign)
  list(JOIN foreign ", " foreign)
  fail("imports ${foreign}, which Windows does not provide")
endif()
list(LENGTH EXPORTS expected)
if(NOT names STREQUAL EXPORTS OR NOT addresses EQUAL expected)
  list(JOIN names ", " names)
  list(JOIN EXPORTS ", " EXPORTS)
  fail("exports ${addresses} entries named [${names}], not exactly [${EXPORTS}]")
endif()
