# The X and compression libraries, as one target per use: x11_libraries (XCB with MIT-SHM,
# and Xau) for the layer, owner_libraries (XCB and zlib) for the clipboard owner.
#
# Where the system has their static archives, they are linked in: a process then maps none of
# them at start-up. Loading the module with them shared took about 2 ms of the interpreter's
# import (ten libraries, libstdc++ the largest), against 0.3 ms linked in; the owner, started
# per capture when none runs, started in 2.3 ms against 0.7 ms. The C library stays shared
# (the static one cannot look up host names for a remote display). The sanitizer builds keep
# everything shared, as their runtimes ask. The target cxx_runtime_linked_in takes C++'s runtime
# in as well, for the module and the owner, which outside programs load or start; it does
# nothing when the archives are not used.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAPTURE_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xau)
pkg_check_modules(CAPTURE_OWNER_XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(CAPTURE_ZLIB REQUIRED IMPORTED_TARGET zlib)

find_library(CAPTURE_XCB_ARCHIVE NAMES libxcb.a)
find_library(CAPTURE_XCB_SHM_ARCHIVE NAMES libxcb-shm.a)
find_library(CAPTURE_XAU_ARCHIVE NAMES libXau.a)
find_library(CAPTURE_XDMCP_ARCHIVE NAMES libXdmcp.a)
find_library(CAPTURE_Z_ARCHIVE NAMES libz.a)

add_library(x11_libraries INTERFACE)
add_library(owner_libraries INTERFACE)
add_library(cxx_runtime_linked_in INTERFACE)
if(NOT CAPTURE_SANITIZE AND NOT CAPTURE_SANITIZE_THREAD AND CAPTURE_XCB_ARCHIVE
   AND CAPTURE_XCB_SHM_ARCHIVE AND CAPTURE_XAU_ARCHIVE AND CAPTURE_XDMCP_ARCHIVE
   AND CAPTURE_Z_ARCHIVE)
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
