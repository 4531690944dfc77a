# The interpreters that tests run under: each candidate given and each python3 on PATH that
# starts, once each however many names reach it (/bin is /usr/bin on merged systems; a pyenv
# shim is a script that starts another), named by the interpreter's own path.
function(capture_find_pythons out)
  set(candidates ${ARGN})
  cmake_path(CONVERT "$ENV{PATH}" TO_CMAKE_PATH_LIST search_path NORMALIZE)
  foreach(folder IN LISTS search_path)
    list(APPEND candidates "${folder}/python3")
  endforeach()
  set(found "")
  set(identities "")
  foreach(candidate IN LISTS candidates)
    if(NOT EXISTS "${candidate}" OR IS_DIRECTORY "${candidate}")
      continue()
    endif()
    execute_process(COMMAND "${candidate}" -c "import sys; print(sys.executable)"
      RESULT_VARIABLE failed OUTPUT_VARIABLE executable ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed OR NOT executable)
      continue()
    endif()
    file(REAL_PATH "${executable}" identity)
    if(NOT identity IN_LIST identities)
      list(APPEND identities "${identity}")
      list(APPEND found "${executable}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
