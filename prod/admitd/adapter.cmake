# Kernel portal adapter of admitd: included from prod/admitd/CMakeLists.txt
# (and by the tests that need it before that file exists).
if(NOT TARGET admitd_adapter)
  add_library(admitd_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp)
  target_include_directories(admitd_adapter PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(admitd_adapter PUBLIC platform_kmod platform_bus platform_sys
                        PkgConfig::CJSON Threads::Threads)
endif()
