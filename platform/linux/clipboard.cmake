# The clipboard on X11 (the CLIPBOARD selection), and the owner process that serves it.
target_sources(platform_linux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/owner_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/running_owner.cpp)
target_link_libraries(platform_linux PUBLIC x11_libraries ${CMAKE_DL_LIBS})

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/clipboard_helper
                 ${CMAKE_CURRENT_BINARY_DIR}/clipboard_helper)
# Whatever links the layer gets the owner program built beside it.
add_dependencies(platform_linux clipboard-owner)
