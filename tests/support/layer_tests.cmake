# capture_layer_tests(AREA SOURCE...): the GoogleTest program AREA_tests of a folder of the
# Linux layer, on the real layer and the private Xvfb (x11_test_support), with the native demo
# beside it (CAPTURE_DEMO), its tests named AREA/... A forked child that captures starts threads
# of its own (the watchdog's), which the thread sanitizer refuses in the child of a process with
# threads unless told otherwise.
function(capture_layer_tests area)
  add_executable(${area}_tests ${ARGN})
  target_link_libraries(${area}_tests PRIVATE capture x11_test_support GTest::gtest_main)
  target_compile_definitions(${area}_tests PRIVATE CAPTURE_DEMO="$<TARGET_FILE:capture_demo>")
  add_dependencies(${area}_tests capture_demo)
  set(properties TIMEOUT 300)
  if(CAPTURE_SANITIZE_THREAD)
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
  endif()
  gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "${area}/"
                       PROPERTIES ${properties})
endfunction()
