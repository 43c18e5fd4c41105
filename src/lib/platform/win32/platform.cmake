# Windows back end: the core's UTF conversions (no ICU needed; compiled in when the build of
# the Windows layer alone has no core) and the system libraries.
if(TARGET kalvo_core)
  target_link_libraries(kalvo_platform PUBLIC kalvo_core)
else()
  target_sources(kalvo_platform PRIVATE ${KALVO_SRC}/core/utf.cpp)
endif()
target_link_libraries(kalvo_platform PUBLIC shell32 user32 kernel32 advapi32)
target_compile_definitions(kalvo_platform PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                 _WIN32_WINNT=0x0601)
