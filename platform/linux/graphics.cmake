# Graphics on X11 through XCB and on Wayland (wayland.cmake), global memory and files on POSIX.
target_sources(platform_linux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pixel_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/huge_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
target_link_libraries(platform_linux PUBLIC x11_libraries)

# The pixel conversion is the capture's one pass over every pixel. GCC vectorises at -O2 only
# loops whose trip count it knows; the rows' width is known at run time alone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pixel_format.cpp PROPERTIES
    COMPILE_OPTIONS "-fvect-cost-model=dynamic")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/wayland.cmake)
