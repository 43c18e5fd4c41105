# One running copy per user: the claim on the data folder and its lock file.
add_executable(instance_x11_tests ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp)
target_include_directories(instance_x11_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(instance_x11_tests PRIVATE kalvo_platform GTest::gtest_main)
gtest_discover_tests(instance_x11_tests)
