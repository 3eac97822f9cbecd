# The Windows build adds checks that use the Win32 API directly.
if(WIN32)
  file(GLOB win_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/*.cc)
  target_sources(test_platform PRIVATE ${win_srcs})
endif()
