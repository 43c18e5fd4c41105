# The X11 desktop back end, against real windows: run under scripts/x-session
# (Xvfb + openbox); without DISPLAY the tests skip.
set(x11_tests ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(KALVO_TEST_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)

add_library(kalvo_x_test_window STATIC ${x11_tests}/x_test_window.cpp)
target_include_directories(kalvo_x_test_window PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kalvo_x_test_window PUBLIC PkgConfig::KALVO_TEST_XCB)

add_executable(kalvo_test_window ${x11_tests}/desktop_test_window.cpp)
target_link_libraries(kalvo_test_window PRIVATE kalvo_x_test_window)

add_library(kalvo_x11_test_support STATIC ${x11_tests}/desktop_test_support.cpp)
target_include_directories(kalvo_x11_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(kalvo_x11_test_support PRIVATE KALVO_TEST_WINDOW="$<TARGET_FILE:kalvo_test_window>")
target_link_libraries(kalvo_x11_test_support PUBLIC kalvo_platform PRIVATE kalvo_x_test_window)
add_dependencies(kalvo_x11_test_support kalvo_test_window)

add_executable(desktop_x11_tests ${x11_tests}/desktop_x11_test.cpp)
target_link_libraries(desktop_x11_tests PRIVATE kalvo_x11_test_support GTest::gtest_main)
# Tests that move the keyboard focus take turns on the shared display.
gtest_discover_tests(desktop_x11_tests PROPERTIES RESOURCE_LOCK x11_focus)
