target_sources(platform_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp)
