# Tests of the Windows layer, cross-compiled and run under Wine by wine-run.
set(KALVO_WINEPREFIX ${PROJECT_SOURCE_DIR}/build/wineprefix CACHE PATH "Wine prefix of the Windows tests")
set(win32_tests ${CMAKE_CURRENT_LIST_DIR})
set(win32_emulator ${win32_tests}/wine-run ${KALVO_WINEPREFIX})

# A child that records its arguments; its copy powershell.exe, beside the tests, is found
# before any real PowerShell.
add_executable(kalvo_test_child ${win32_tests}/child.cpp)
target_compile_definitions(kalvo_test_child PRIVATE UNICODE _UNICODE)
target_link_options(kalvo_test_child PRIVATE -municode)
add_custom_command(TARGET kalvo_test_child POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kalvo_test_child> $<TARGET_FILE_DIR:kalvo_test_child>/powershell.exe)

add_executable(kalvo_platform_win32_tests
  ${win32_tests}/command_line_test.cpp
  ${win32_tests}/process_test.cpp
  ${win32_tests}/powershell_test.cpp
  ${win32_tests}/desktop_test.cpp
  ${win32_tests}/system_test.cpp)
target_include_directories(kalvo_platform_win32_tests PRIVATE ${win32_tests})
target_link_libraries(kalvo_platform_win32_tests PRIVATE kalvo_platform GTest::gtest_main)
add_dependencies(kalvo_platform_win32_tests kalvo_test_child)
set_target_properties(kalvo_platform_win32_tests PROPERTIES CROSSCOMPILING_EMULATOR "${win32_emulator}")
# Listing the tests may have to make the Wine prefix first.
gtest_discover_tests(kalvo_platform_win32_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
