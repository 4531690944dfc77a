# What a cross-build needs to make the interpreter module for Windows on a Debian machine,
# where no Windows interpreter is installed. The stable ABI makes any CPython 3 release's
# headers serve: Include/ and the Windows PC/pyconfig.h come from Debian's upstream tarball
# of one interpreter, fetched once with apt-get through a configuration of our own and kept
# in the build folder; cffi's table header comes from Debian's python3-cffi. The import
# library of python3.dll is made from the project's own list of the names the module imports
# (binding/python3.def), so no Windows file is needed to link.
#
# Sets CAPTURE_WINDOWS_PYTHON_INCLUDE_DIRS and CAPTURE_CFFI_HEADERS, and defines the target
# python3_import_library with the variable CAPTURE_PYTHON3_IMPORT_LIBRARY naming its file.
# Any piece that cannot be had stops the configure with the reason.

set(CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE "python3.11" CACHE STRING
    "Debian source package whose upstream tarball gives the headers of the Windows module")
set(CAPTURE_WINDOWS_PYTHON_HEADERS "${CMAKE_BINARY_DIR}/python-headers" CACHE PATH
    "Folder holding Include/ and PC/pyconfig.h of a CPython 3 release (fetched when missing)")

function(capture_fail_windows_python reason)
  message(FATAL_ERROR "${reason}: the Windows module _CaptureScreenshot cannot be built. "
                      "Set CAPTURE_WINDOWS_PYTHON_HEADERS to a folder with Include/ and "
                      "PC/pyconfig.h of any CPython 3 release to build without fetching.")
endfunction()

# Runs apt-get with the private configuration; the output goes to `out_output`.
function(capture_apt out_result out_output)
  execute_process(
    COMMAND "${apt_get}"
            -o "Dir::Etc::SourceList=${apt_folder}/sources.list"
            -o "Dir::Etc::SourceParts=${apt_folder}/parts"
            -o "Dir::State::Lists=${apt_folder}/lists"
            -o "Dir::Cache=${apt_folder}/cache"
            -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq ${ARGN}
    WORKING_DIRECTORY "${fetch_folder}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# Fetches the upstream tarball of the source package and unpacks its headers into `into`.
function(capture_fetch_python_headers into)
  find_program(apt_get apt-get)
  if(NOT apt_get)
    capture_fail_windows_python("No apt-get to fetch ${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE}'s source with")
  endif()
  set(work "${into}.fetch")
  set(apt_folder "${work}/apt")
  set(fetch_folder "${work}/download")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${apt_folder}/parts" "${apt_folder}/lists/partial"
       "${apt_folder}/cache/archives/partial" "${fetch_folder}")

  # A source entry for each archive the machine installs from, signed as those are.
  execute_process(
    COMMAND "${apt_get}" indextargets --format "$(REPO_URI) $(RELEASE) $(COMPONENT)"
            "Identifier: Packages"
    RESULT_VARIABLE failed OUTPUT_VARIABLE targets ERROR_QUIET)
  string(REPLACE "\n" ";" targets "${targets}")
  set(keyring /usr/share/keyrings/debian-archive-keyring.gpg)
  set(signed "")
  if(EXISTS "${keyring}")
    set(signed " [signed-by=${keyring}]")
  endif()
  set(entries "")
  foreach(target IN LISTS targets)
    string(STRIP "${target}" target)
    if(target)
      list(APPEND entries "deb-src${signed} ${target}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES entries)
  if(failed OR NOT entries)
    capture_fail_windows_python("apt knows no archive to fetch ${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE}'s source from")
  endif()
  list(JOIN entries "\n" listing)
  file(WRITE "${apt_folder}/sources.list" "${listing}\n")

  message(STATUS "Fetching the headers of ${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE} with apt-get")
  capture_apt(failed output update)
  if(failed)
    capture_fail_windows_python("apt-get update of the source lists failed: ${output}")
  endif()
  # The upstream tarball's name and checksum, as the archive's index gives them.
  capture_apt(failed uris --print-uris source "${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE}")
  string(REGEX MATCH "'[^']+' ([^ ]+\\.orig\\.tar\\.(gz|xz)) [0-9]+ SHA256:([0-9a-f]+)" found "${uris}")
  if(NOT found)
    capture_fail_windows_python("Debian's archive has no upstream tarball of ${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE}: ${uris}")
  endif()
  set(tarball "${CMAKE_MATCH_1}")
  set(checksum "${CMAKE_MATCH_3}")
  # The package's other files (its .dsc among them) may fail to download; the tarball is
  # all that is used, and its checksum says whether it came whole.
  capture_apt(failed output source --download-only "${CAPTURE_WINDOWS_PYTHON_SOURCE_PACKAGE}")
  set(downloaded "${fetch_folder}/${tarball}")
  if(NOT EXISTS "${downloaded}")
    capture_fail_windows_python("apt-get did not download ${tarball}: ${output}")
  endif()
  file(SHA256 "${downloaded}" got)
  if(NOT got STREQUAL checksum)
    capture_fail_windows_python("${tarball} has the SHA-256 ${got}, the archive says ${checksum}")
  endif()

  set(unpacked "${work}/unpacked")
  file(ARCHIVE_EXTRACT INPUT "${downloaded}" DESTINATION "${unpacked}"
       PATTERNS "*/Include/*" "*/PC/pyconfig.h")
  file(GLOB top "${unpacked}/*")
  list(LENGTH top count)
  if(NOT count EQUAL 1 OR NOT EXISTS "${top}/Include/Python.h" OR NOT EXISTS "${top}/PC/pyconfig.h")
    capture_fail_windows_python("${tarball} holds no Include/Python.h and PC/pyconfig.h")
  endif()
  file(REMOVE_RECURSE "${into}")
  file(RENAME "${top}" "${into}")
  file(REMOVE_RECURSE "${work}")
endfunction()

if(NOT EXISTS "${CAPTURE_WINDOWS_PYTHON_HEADERS}/Include/Python.h" OR
   NOT EXISTS "${CAPTURE_WINDOWS_PYTHON_HEADERS}/PC/pyconfig.h")
  # Both cross-builds may share one folder: one fetch at a time.
  file(LOCK "${CAPTURE_WINDOWS_PYTHON_HEADERS}.lock" GUARD FILE)
  if(NOT EXISTS "${CAPTURE_WINDOWS_PYTHON_HEADERS}/Include/Python.h" OR
     NOT EXISTS "${CAPTURE_WINDOWS_PYTHON_HEADERS}/PC/pyconfig.h")
    capture_fetch_python_headers("${CAPTURE_WINDOWS_PYTHON_HEADERS}")
  endif()
  file(LOCK "${CAPTURE_WINDOWS_PYTHON_HEADERS}.lock" RELEASE)
endif()
# pyconfig.h first: Python.h includes it by that name.
set(CAPTURE_WINDOWS_PYTHON_INCLUDE_DIRS
    "${CAPTURE_WINDOWS_PYTHON_HEADERS}/PC" "${CAPTURE_WINDOWS_PYTHON_HEADERS}/Include")

# cffi's table header, from Debian's package of cffi for the build machine's interpreter.
if(NOT CAPTURE_CFFI_HEADERS)
  execute_process(COMMAND dpkg-query -L python3-cffi
                  RESULT_VARIABLE failed OUTPUT_VARIABLE listing ERROR_QUIET)
  string(REGEX MATCH "[^\n]*/cffi/parse_c_type\\.h" header "${listing}")
  if(failed OR NOT header OR NOT EXISTS "${header}")
    capture_fail_windows_python("No cffi table header parse_c_type.h (Debian: python3-cffi; or set CAPTURE_CFFI_HEADERS)")
  endif()
  get_filename_component(folder "${header}" DIRECTORY)
  set(CAPTURE_CFFI_HEADERS "${folder}" CACHE PATH "Folder of cffi's parse_c_type.h" FORCE)
endif()
if(NOT EXISTS "${CAPTURE_CFFI_HEADERS}/parse_c_type.h")
  capture_fail_windows_python("${CAPTURE_CFFI_HEADERS} holds no parse_c_type.h")
endif()

# The import library, from the names the module imports. dlltool is the toolchain's.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CAPTURE_MINGW_TRIPLE}-dlltool dlltool)
endif()
if(NOT CMAKE_DLLTOOL)
  capture_fail_windows_python("No dlltool to make the import library of python3.dll")
endif()
set(CAPTURE_PYTHON3_IMPORT_LIBRARY "${CMAKE_BINARY_DIR}/lib/libpython3.dll.a")
set(python3_def "${PROJECT_SOURCE_DIR}/binding/python3.def")
add_custom_command(
  OUTPUT "${CAPTURE_PYTHON3_IMPORT_LIBRARY}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/lib"
  COMMAND "${CMAKE_DLLTOOL}" --input-def "${python3_def}" --dllname python3.dll
          --output-lib "${CAPTURE_PYTHON3_IMPORT_LIBRARY}"
  DEPENDS "${python3_def}"
  COMMENT "Making the import library of python3.dll"
  VERBATIM)
add_custom_target(python3_import_library DEPENDS "${CAPTURE_PYTHON3_IMPORT_LIBRARY}")
