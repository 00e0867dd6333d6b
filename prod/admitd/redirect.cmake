# Redirect servers of admitd and the client-to-portal lookup: included from
# prod/admitd/CMakeLists.txt (and by tools/rdserver when that file does not
# include it yet).
if(NOT TARGET admitd_redirect)
  add_library(admitd_redirect STATIC ${CMAKE_CURRENT_LIST_DIR}/redirect.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/portal_lookup.cpp)
  # -iquote, not -I: prod/admitd holds a limits.h that must not stand in for
  # the system's <limits.h>.
  target_compile_options(admitd_redirect PUBLIC "SHELL:-iquote ${CMAKE_CURRENT_LIST_DIR}")
  target_link_libraries(admitd_redirect PUBLIC platform_https prod_tables platform_cfm
                        platform_db platform_sys Threads::Threads admitd_events)
endif()
