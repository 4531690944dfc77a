# The display on Wayland compositors: wlroots' screencopy, xdg-output for the layout, and the
# client code for both, generated at build time from the installed protocol descriptions; on
# compositors without screencopy, the desktop portal's screenshot over D-Bus (sd-bus) as a PNG
# (libspng).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAPTURE_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(CAPTURE_SD_BUS REQUIRED libsystemd)
pkg_check_modules(CAPTURE_SPNG REQUIRED spng)
pkg_get_variable(CAPTURE_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(CAPTURE_WAYLAND_SCANNER_PROGRAM wayland-scanner wayland_scanner)
if(NOT CAPTURE_WAYLAND_PROTOCOLS_DIR OR NOT CAPTURE_WAYLAND_SCANNER_PROGRAM)
  message(FATAL_ERROR "wayland-protocols and wayland-scanner are needed (scripts/packages/module.txt)")
endif()

# Debian ships wlroots' protocols only with the Rust crate's sources, under its version: the
# newest one found there, unless a folder is given.
set(CAPTURE_WLR_PROTOCOLS_DIR "" CACHE PATH "Folder with wlr-screencopy-unstable-v1.xml")
if(NOT CAPTURE_WLR_PROTOCOLS_DIR)
  file(GLOB wlr_protocol_dirs
       /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable)
  if(wlr_protocol_dirs)
    list(SORT wlr_protocol_dirs COMPARE NATURAL ORDER DESCENDING)
    list(GET wlr_protocol_dirs 0 wlr_default_dir)
    set_property(CACHE CAPTURE_WLR_PROTOCOLS_DIR PROPERTY VALUE "${wlr_default_dir}")
  endif()
endif()
if(NOT EXISTS "${CAPTURE_WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml")
  message(FATAL_ERROR "wlr-screencopy-unstable-v1.xml not found; set CAPTURE_WLR_PROTOCOLS_DIR "
                      "(Debian: librust-wayland-protocols-dev), or build for X11 alone with "
                      "-DCAPTURE_WAYLAND=OFF")
endif()

set(wayland_generated ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${wayland_generated})
foreach(protocol
        "${CAPTURE_WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml"
        "${CAPTURE_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml")
  get_filename_component(name ${protocol} NAME_WE)
  add_custom_command(
    OUTPUT ${wayland_generated}/${name}-client-protocol.h ${wayland_generated}/${name}-protocol.c
    COMMAND ${CAPTURE_WAYLAND_SCANNER_PROGRAM} client-header ${protocol}
            ${wayland_generated}/${name}-client-protocol.h
    COMMAND ${CAPTURE_WAYLAND_SCANNER_PROGRAM} private-code ${protocol}
            ${wayland_generated}/${name}-protocol.c
    DEPENDS ${protocol}
    COMMENT "Generating the client code of ${name}")
  target_sources(display PRIVATE ${wayland_generated}/${name}-client-protocol.h
                 ${wayland_generated}/${name}-protocol.c)
endforeach()

# wlroots' data control, for the clipboard on Wayland: its own library, which the clipboard
# client and the owner program that serves the selection both link.
set(data_control wlr-data-control-unstable-v1)
if(NOT EXISTS "${CAPTURE_WLR_PROTOCOLS_DIR}/${data_control}.xml")
  message(FATAL_ERROR "${data_control}.xml not found in ${CAPTURE_WLR_PROTOCOLS_DIR}")
endif()
add_custom_command(
  OUTPUT ${wayland_generated}/${data_control}-client-protocol.h
         ${wayland_generated}/${data_control}-protocol.c
  COMMAND ${CAPTURE_WAYLAND_SCANNER_PROGRAM} client-header
          "${CAPTURE_WLR_PROTOCOLS_DIR}/${data_control}.xml"
          ${wayland_generated}/${data_control}-client-protocol.h
  COMMAND ${CAPTURE_WAYLAND_SCANNER_PROGRAM} private-code
          "${CAPTURE_WLR_PROTOCOLS_DIR}/${data_control}.xml"
          ${wayland_generated}/${data_control}-protocol.c
  DEPENDS "${CAPTURE_WLR_PROTOCOLS_DIR}/${data_control}.xml"
  COMMENT "Generating the client code of ${data_control}")
add_library(wayland_data_control STATIC ${wayland_generated}/${data_control}-client-protocol.h
            ${wayland_generated}/${data_control}-protocol.c)
target_include_directories(wayland_data_control PUBLIC ${wayland_generated})
target_link_libraries(wayland_data_control PUBLIC PkgConfig::CAPTURE_WAYLAND_CLIENT)

target_sources(display PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wayland_compositor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_kept_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_screencopy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland_shm_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portal_screenshot.cpp)
target_include_directories(display PUBLIC ${wayland_generated})
target_link_libraries(display PUBLIC PkgConfig::CAPTURE_WAYLAND_CLIENT)
# The headers of sd-bus and libspng only: the libraries are loaded when a capture first goes
# through the portal (portal_screenshot.cpp).
target_include_directories(display PRIVATE ${CAPTURE_SD_BUS_INCLUDE_DIRS}
                           ${CAPTURE_SPNG_INCLUDE_DIRS})
target_link_libraries(display PRIVATE ${CMAKE_DL_LIBS})
