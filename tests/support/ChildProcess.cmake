# The tests' runner of other programs (ChildProcess.h), built once for
# whoever asks first: the tests, the end-to-end harness or the benchmarks,
# which a build without the tests still has.
if(NOT TARGET settool_child_process AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(settool_child_process STATIC ${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp)
  target_link_libraries(settool_child_process PUBLIC settool_headers)
endif()
