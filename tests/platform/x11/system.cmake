# Autostart entry and address opener of the X11 back end, also through the commands
# that use them.
add_executable(kalvo_autostart_probe ${CMAKE_CURRENT_LIST_DIR}/autostart_probe.cpp)
target_link_libraries(kalvo_autostart_probe PRIVATE kalvo_platform)

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(GIO gio)
add_executable(system_x11_test ${CMAKE_CURRENT_LIST_DIR}/system_test.cpp)
target_include_directories(system_x11_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(system_x11_test PRIVATE kalvo_commands GTest::gtest_main)
target_compile_definitions(system_x11_test PRIVATE
  AUTOSTART_PROBE="$<TARGET_FILE:kalvo_autostart_probe>"
  DESKTOP_FILE_VALIDATE="$<$<BOOL:${DESKTOP_FILE_VALIDATE}>:${DESKTOP_FILE_VALIDATE}>"
  GIO="$<$<BOOL:${GIO}>:${GIO}>")
add_dependencies(system_x11_test kalvo_autostart_probe)
gtest_discover_tests(system_x11_test)
