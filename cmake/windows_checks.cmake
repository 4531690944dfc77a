# capture_check_windows_binary(target [EXTRA_DLLS dll...] [EXPORTS name...]): after each link
# of the target, cmake/check_windows_binary.cmake checks what the file imports and exports.
function(capture_check_windows_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 check "" "" "EXTRA_DLLS;EXPORTS")
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "No objdump of the toolchain to check ${target}'s imports and exports with")
  endif()
  list(JOIN check_EXTRA_DLLS "\\;" extra)
  list(JOIN check_EXPORTS "\\;" exports)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DFILE=$<TARGET_FILE:${target}>" "-DOBJDUMP=${CMAKE_OBJDUMP}"
            "-DEXTRA_DLLS=${extra}" "-DEXPORTS=${exports}"
            -P "${PROJECT_SOURCE_DIR}/cmake/check_windows_binary.cmake"
    VERBATIM)
endfunction()
