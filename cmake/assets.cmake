# The page's files and the configuration become constant data of the program: the page
# (a Vite project in web/) is built into this build folder, then our generator turns that
# output folder into a C++ source compiled into corvane_core.
set(CORVANE_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
file(GLOB_RECURSE CORVANE_WEB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/* ${CMAKE_SOURCE_DIR}/web/public/*)
set(CORVANE_PAGE_STAMP ${CMAKE_BINARY_DIR}/page.stamp)
add_custom_command(
  OUTPUT ${CORVANE_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env CORVANE_PAGE_OUT=${CORVANE_PAGE_DIR} npm run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_PAGE_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${CORVANE_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/package.json
          ${CMAKE_SOURCE_DIR}/web/vite.config.ts ${CMAKE_SOURCE_DIR}/config/deployment.json
  COMMENT "Building the page"
  VERBATIM)

add_executable(corvane-assetgen tools/asset_gen.cpp)
target_link_libraries(corvane-assetgen PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
set_target_properties(corvane-assetgen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

file(GLOB_RECURSE CORVANE_CONFIG_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/*.json)
set(CORVANE_GENERATED_ASSETS ${CMAKE_BINARY_DIR}/generated/assets.cpp)
add_custom_command(
  OUTPUT ${CORVANE_GENERATED_ASSETS}
  COMMAND corvane-assetgen ${CORVANE_PAGE_DIR} ${CMAKE_SOURCE_DIR}/config ${CORVANE_GENERATED_ASSETS}
  DEPENDS corvane-assetgen ${CORVANE_PAGE_STAMP} ${CORVANE_CONFIG_FILES}
  COMMENT "Embedding the page and the configuration"
  VERBATIM)
target_sources(corvane_core PRIVATE ${CORVANE_GENERATED_ASSETS})
