# Redirect servers of admitd and the client-to-portal lookup: included from
# prod/admitd/CMakeLists.txt (and by tools/rdserver when that file does not
# include it yet).
if(NOT TARGET admitd_redirect)
  add_library(admitd_redirect STATIC ${CMAKE_CURRENT_LIST_DIR}/redirect.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/portal_lookup.cpp)
  target_include_directories(admitd_redirect PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(admitd_redirect PUBLIC platform_https prod_tables platform_cfm
                        platform_db platform_sys Threads::Threads)
endif()
