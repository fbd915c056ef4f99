# Copies the built page from SOURCE to DESTINATION, replacing what an earlier build left
# there; says so when the page has not been built.
if(NOT EXISTS "${SOURCE}/index.html")
  message(STATUS "The window's page is not built (run config-gui/page/test.sh): ${SOURCE}")
  return()
endif()
file(REMOVE_RECURSE "${DESTINATION}")
file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
