# The X and compression libraries, as one target each: xcb_libraries (XCB with Xau and
# Xdmcp, which it needs), xcb_shm_library (MIT-SHM) and zlib_library. Linked in as static
# archives or loaded shared, as CAPTURE_LINK_STATIC (cmake/linking.cmake) says.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAPTURE_XCB REQUIRED IMPORTED_TARGET xcb xau)
pkg_check_modules(CAPTURE_XCB_SHM REQUIRED IMPORTED_TARGET xcb-shm)
pkg_check_modules(CAPTURE_ZLIB REQUIRED IMPORTED_TARGET zlib)

add_library(xcb_libraries INTERFACE)
add_library(xcb_shm_library INTERFACE)
add_library(zlib_library INTERFACE)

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
  target_include_directories(xcb_libraries INTERFACE ${CAPTURE_XCB_INCLUDE_DIRS})
  target_link_libraries(xcb_libraries INTERFACE ${CAPTURE_XCB_ARCHIVE} ${CAPTURE_XAU_ARCHIVE}
                        ${CAPTURE_XDMCP_ARCHIVE})
  # Before XCB itself, whose functions it calls.
  target_link_libraries(xcb_shm_library INTERFACE ${CAPTURE_XCB_SHM_ARCHIVE} xcb_libraries)
  target_include_directories(zlib_library INTERFACE ${CAPTURE_ZLIB_INCLUDE_DIRS})
  target_link_libraries(zlib_library INTERFACE ${CAPTURE_Z_ARCHIVE})
else()
  message(STATUS "Linking XCB, Xau, Xdmcp, zlib and C++'s runtime as shared libraries "
                 "(CAPTURE_LINK_STATIC=OFF)")
  target_link_libraries(xcb_libraries INTERFACE PkgConfig::CAPTURE_XCB)
  target_link_libraries(xcb_shm_library INTERFACE PkgConfig::CAPTURE_XCB_SHM xcb_libraries)
  target_link_libraries(zlib_library INTERFACE PkgConfig::CAPTURE_ZLIB)
endif()
