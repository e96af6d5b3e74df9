# With SETTOOL_TEST_HOOKS, bin/settool links the test hooks, and the same
# program is linked a second time without them into shipped/settool: that one
# is what cmake --install and the package take (cmake/Packaging.cmake), so
# the tests and the package come from one build and what is installed never
# reads a hook's variable.
if(SETTOOL_TEST_HOOKS AND TARGET settool)
  set(_settool_hooks)
  foreach(_lib IN ITEMS settool_qt_hooks settool_win32_hooks)
    if(TARGET ${_lib})
      list(APPEND _settool_hooks ${_lib})
    endif()
  endforeach()

  # The sources and libraries of settool as app/ declares them.
  get_target_property(_settool_dir settool SOURCE_DIR)
  get_target_property(_settool_sources settool SOURCES)
  get_target_property(_settool_libs settool LINK_LIBRARIES)
  get_target_property(_settool_win32 settool WIN32_EXECUTABLE)
  set(_settool_paths)
  foreach(_src IN LISTS _settool_sources)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_settool_dir} OUTPUT_VARIABLE _abs)
    list(APPEND _settool_paths ${_abs})
  endforeach()
  add_executable(settool_shipped ${_settool_paths})
  target_link_libraries(settool_shipped PRIVATE ${_settool_libs})
  set_target_properties(settool_shipped PROPERTIES
    OUTPUT_NAME settool
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shipped
    WIN32_EXECUTABLE "${_settool_win32}")

  target_link_libraries(settool PRIVATE ${_settool_hooks})
endif()
