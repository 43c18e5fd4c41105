# The MinGW-w64 build of the Windows program: where the libraries that scripts/windows-deps
# builds are found, and the build-time tools that must run on this machine.
set(KALVO_MINGW_PREFIXES "" CACHE STRING "prefixes of ICU and brotli built for MinGW-w64")
set(KALVO_WEBVIEW2_SDK "" CACHE PATH "the restored Microsoft.Web.WebView2 package")
set(KALVO_WEBVIEW2_SHIM "" CACHE PATH "headers that WebView2.h names under another case")
if(NOT EXISTS "${KALVO_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "KALVO_WEBVIEW2_SDK does not hold the WebView2 SDK: run scripts/windows-deps")
endif()

# The prefixes hold target libraries: searched as the sysroot is (wxWidgets' too, where
# FindwxWidgets checks the libraries that wx-config names).
get_filename_component(wx_prefix ${wxWidgets_CONFIG_EXECUTABLE} DIRECTORY)
get_filename_component(wx_prefix ${wx_prefix} DIRECTORY)
list(APPEND CMAKE_FIND_ROOT_PATH ${KALVO_MINGW_PREFIXES} ${wx_prefix})
list(APPEND CMAKE_PREFIX_PATH ${KALVO_MINGW_PREFIXES})
set(pkg_config_dirs "")
foreach(prefix IN LISTS KALVO_MINGW_PREFIXES)
  list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# ICU is linked statically; its headers would otherwise ask for DLL imports.
add_compile_definitions(U_STATIC_IMPLEMENTATION)

# nlohmann/json is header-only and the same for every target; its Debian package sits among
# the build machine's headers, which the cross compiler must not see, so only its own folder
# is offered.
set(json_shim ${CMAKE_BINARY_DIR}/header-shims)
file(MAKE_DIRECTORY ${json_shim}/include ${json_shim}/cmake)
file(CREATE_LINK /usr/include/nlohmann ${json_shim}/include/nlohmann SYMBOLIC)
file(WRITE ${json_shim}/cmake/nlohmann_jsonConfig.cmake "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${json_shim}/include)
endif()
")
list(APPEND CMAKE_FIND_ROOT_PATH ${json_shim})
set(nlohmann_json_DIR ${json_shim}/cmake CACHE PATH "" FORCE)

# tools/embed_assets compresses the page at build time, so it is built for this machine.
include(ExternalProject)
set(host_tools ${CMAKE_BINARY_DIR}/host-tools)
ExternalProject_Add(host_embed_assets
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/embed_assets
  BINARY_DIR ${host_tools}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${host_tools}/embed_assets)
add_executable(embed_assets IMPORTED)
set_target_properties(embed_assets PROPERTIES IMPORTED_LOCATION ${host_tools}/embed_assets)
add_dependencies(embed_assets host_embed_assets)
