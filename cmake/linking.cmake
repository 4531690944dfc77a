# Whether the libraries the module and the clipboard owner use are linked into them or loaded
# at start-up. Linked in, a process maps none of them at start-up: the interpreter's import of
# the module and the owner's start, paid per capture when no owner runs, are spared the load
# (docs/design.md has the figures). The C library stays shared: the static one cannot look up
# host names for a remote display. The sanitizer builds link everything shared, as their
# runtimes ask.
set(capture_static_default ON)
if(CAPTURE_SANITIZE OR CAPTURE_SANITIZE_THREAD OR WIN32)
  set(capture_static_default OFF)
endif()
option(CAPTURE_LINK_STATIC
       "Link XCB, Xau, Xdmcp, zlib and C++'s runtime into the module and the clipboard owner"
       ${capture_static_default})
if(CAPTURE_LINK_STATIC AND (CAPTURE_SANITIZE OR CAPTURE_SANITIZE_THREAD))
  message(FATAL_ERROR "CAPTURE_LINK_STATIC cannot go with a sanitizer build: its runtime needs "
                      "the libraries shared")
endif()

# C++'s runtime, for what outside programs load or start: the module and the owner.
add_library(cxx_runtime_linked_in INTERFACE)
if(CAPTURE_LINK_STATIC)
  target_link_options(cxx_runtime_linked_in INTERFACE -static-libstdc++ -static-libgcc)
endif()
