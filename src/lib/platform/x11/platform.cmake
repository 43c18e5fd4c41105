# The X11 back end speaks to the server through XCB and its XTest extension.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KALVO_XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)
target_link_libraries(kalvo_platform PRIVATE PkgConfig::KALVO_XCB kalvo_core)
