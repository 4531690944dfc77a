# The X and compression libraries, as one target per use: x11_libraries (XCB with MIT-SHM,
# and Xau) for the layer, owner_libraries (XCB and zlib) for the clipboard owner.
#
# They are linked in unless CAPTURE_LINK_STATIC is off: a process then maps none of them at
# start-up, which spares the interpreter's import the load of ten libraries (libstdc++ the
# largest) and the owner, started per capture when none runs, the same at every start
# (bench/RESULTS.md has the figures). The C library stays shared (the static one cannot look
# up host names for a remote display). The sanitizer builds keep everything shared, as their
# runtimes ask. The target cxx_runtime_linked_in takes C++'s runtime in as well, for the
# module and the owner, which outside programs load or start; it does nothing when the
# libraries are shared.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAPTURE_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xau)
pkg_check_modules(CAPTURE_OWNER_XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(CAPTURE_ZLIB REQUIRED IMPORTED_TARGET zlib)

# Linked in by default, as the comment above says why; the sanitizer builds cannot.
set(capture_static_default ON)
if(CAPTURE_SANITIZE OR CAPTURE_SANITIZE_THREAD)
  set(capture_static_default OFF)
endif()
option(CAPTURE_LINK_STATIC
       "Link XCB, Xau, Xdmcp, zlib and C++'s runtime into the module and the clipboard owner"
       ${capture_static_default})
if(CAPTURE_LINK_STATIC AND (CAPTURE_SANITIZE OR CAPTURE_SANITIZE_THREAD))
  message(FATAL_ERROR "CAPTURE_LINK_STATIC cannot go with a sanitizer build: its runtime needs "
                      "the libraries shared")
endif()

if(CAPTURE_LINK_STATIC)
  foreach(archive IN ITEMS xcb xcb-shm Xau Xdmcp z)
    string(MAKE_C_IDENTIFIER "${archive}" key)
    string(TOUPPER "${key}" key)
    find_library(CAPTURE_${key}_ARCHIVE NAMES lib${archive}.a)
    if(NOT CAPTURE_${key}_ARCHIVE)
      message(FATAL_ERROR "CAPTURE_LINK_STATIC: lib${archive}.a not found (Debian: the -dev "
                          "packages in scripts/packages/); or configure with "
                          "-DCAPTURE_LINK_STATIC=OFF")
    endif()
  endforeach()
  message(STATUS "Linking XCB, Xau, Xdmcp, zlib and C++'s runtime in statically "
                 "(CAPTURE_LINK_STATIC=ON)")
else()
  message(STATUS "Linking XCB, Xau, Xdmcp, zlib and C++'s runtime as shared libraries "
                 "(CAPTURE_LINK_STATIC=OFF)")
endif()

add_library(x11_libraries INTERFACE)
add_library(owner_libraries INTERFACE)
add_library(cxx_runtime_linked_in INTERFACE)
if(CAPTURE_LINK_STATIC)
  target_include_directories(x11_libraries INTERFACE ${CAPTURE_XCB_INCLUDE_DIRS})
  target_link_libraries(x11_libraries INTERFACE ${CAPTURE_XCB_SHM_ARCHIVE} ${CAPTURE_XCB_ARCHIVE}
                        ${CAPTURE_XAU_ARCHIVE} ${CAPTURE_XDMCP_ARCHIVE})
  target_include_directories(owner_libraries INTERFACE ${CAPTURE_XCB_INCLUDE_DIRS}
                             ${CAPTURE_ZLIB_INCLUDE_DIRS})
  target_link_libraries(owner_libraries INTERFACE ${CAPTURE_XCB_ARCHIVE} ${CAPTURE_XAU_ARCHIVE}
                        ${CAPTURE_XDMCP_ARCHIVE} ${CAPTURE_Z_ARCHIVE})
  target_link_options(cxx_runtime_linked_in INTERFACE -static-libstdc++ -static-libgcc)
else()
  target_link_libraries(x11_libraries INTERFACE PkgConfig::CAPTURE_XCB)
  target_link_libraries(owner_libraries INTERFACE PkgConfig::CAPTURE_OWNER_XCB PkgConfig::CAPTURE_ZLIB)
endif()
