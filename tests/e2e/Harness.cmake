# The harness that starts the real programs and reads their state, built
# once for the end-to-end tests, the fault tests and the benchmarks.
include(${CMAKE_CURRENT_LIST_DIR}/../support/ChildProcess.cmake)
if(NOT TARGET settool_e2e_harness)
  add_library(settool_e2e_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/Harness.cpp)
  target_link_libraries(settool_e2e_harness PUBLIC settool_headers settool_child_process)
  target_compile_definitions(settool_e2e_harness PRIVATE SETTOOL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
endif()
