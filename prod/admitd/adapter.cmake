# Kernel portal adapter of admitd: included from prod/admitd/CMakeLists.txt
# (and by the tests that need it before that file exists).
if(NOT TARGET admitd_adapter)
  # One file per concern; adapter_impl.h says which holds what.
  set(ADMITD_ADAPTER_DIR ${CMAKE_CURRENT_LIST_DIR})
  add_library(admitd_adapter STATIC
              ${ADMITD_ADAPTER_DIR}/adapter_trace.cpp ${ADMITD_ADAPTER_DIR}/adapter_white.cpp
              ${ADMITD_ADAPTER_DIR}/adapter_admit.cpp ${ADMITD_ADAPTER_DIR}/adapter_withdraw.cpp
              ${ADMITD_ADAPTER_DIR}/adapter_batch.cpp ${ADMITD_ADAPTER_DIR}/adapter_global.cpp
              ${ADMITD_ADAPTER_DIR}/adapter_kmsg.cpp ${ADMITD_ADAPTER_DIR}/adapter_backend.cpp)
  # Users see adapter.h through a folder of its own, not this whole folder,
  # so that no header here can stand in for a system header of the same name.
  set(ADMITD_ADAPTER_INC ${CMAKE_CURRENT_BINARY_DIR}/admitd_adapter_inc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/adapter.h ${ADMITD_ADAPTER_INC}/adapter.h COPYONLY)
  target_include_directories(admitd_adapter PUBLIC ${ADMITD_ADAPTER_INC})
  target_link_libraries(admitd_adapter PUBLIC platform_kmod platform_bus platform_sys
                        PkgConfig::CJSON Threads::Threads admitd_events)
endif()
