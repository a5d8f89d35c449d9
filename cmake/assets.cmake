# The page's files and the configuration become constant data of the program: the page
# (a Vite project in web/) is built into this build folder, then our generator turns that
# output folder into a C++ source, the one source of corvane_assets. It is a library of its
# own so that nothing else waits for the page: the shell's and the window's objects compile
# while the page's packages install and the page builds.
add_executable(corvane-assetgen tools/asset_gen.cpp)
target_link_libraries(corvane-assetgen PRIVATE OpenSSL::Crypto PkgConfig::BROTLI nlohmann_json::nlohmann_json)
set_target_properties(corvane-assetgen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(CORVANE_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
# The deployment file given at build time: the loopback stand-ins unless a release build names
# its own file (CORVANE_DEPLOYMENT when configuring). The page's built-in security policy admits
# its hosts, and the package installs it as the default deployment file. The program reads its
# deployment at run time (services/backend/deployment.hpp) and refuses one whose hosts this
# policy does not allow; nothing of the file or its path is compiled in.
if(DEFINED ENV{CORVANE_DEPLOYMENT})
  set(CORVANE_DEPLOYMENT_FILE $ENV{CORVANE_DEPLOYMENT})
else()
  set(CORVANE_DEPLOYMENT_FILE ${CMAKE_SOURCE_DIR}/config/deployment.json)
endif()
file(GLOB_RECURSE CORVANE_WEB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/* ${CMAKE_SOURCE_DIR}/web/public/*)
set(CORVANE_PAGE_STAMP ${CMAKE_BINARY_DIR}/page.stamp)

# The page's command types, generated from the command registry into the source tree (where
# the page's type check reads them). The generator rewrites the file only when its text
# changes. The file holds types alone, which the page's build erases, so the page does not
# wait for the native code that the generator links: it builds while that compiles.
add_executable(corvane-gen-commands-ts tools/gen_commands_ts.cpp)
target_link_libraries(corvane-gen-commands-ts PRIVATE corvane_commands)
set_target_properties(corvane-gen-commands-ts PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CORVANE_COMMANDS_TS ${CMAKE_SOURCE_DIR}/web/src/generated/commands.ts)
add_custom_command(
  OUTPUT ${CORVANE_COMMANDS_TS}
  COMMAND corvane-gen-commands-ts ${CORVANE_COMMANDS_TS}
  DEPENDS corvane-gen-commands-ts
  COMMENT "Writing the page's command types"
  VERBATIM)
add_custom_target(corvane-commands-ts ALL DEPENDS ${CORVANE_COMMANDS_TS})
list(REMOVE_ITEM CORVANE_WEB_SOURCES ${CORVANE_COMMANDS_TS})
add_custom_command(
  OUTPUT ${CORVANE_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env CORVANE_PAGE_OUT=${CORVANE_PAGE_DIR} CORVANE_DEPLOYMENT=${CORVANE_DEPLOYMENT_FILE} npm run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_PAGE_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${CORVANE_WEB_SOURCES} ${CORVANE_PAGE_PACKAGES} ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/package.json
          ${CMAKE_SOURCE_DIR}/web/vite.config.ts ${CORVANE_DEPLOYMENT_FILE}
  COMMENT "Building the page"
  VERBATIM)


file(GLOB_RECURSE CORVANE_CONFIG_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/*.json)
set(CORVANE_GENERATED_ASSETS ${CMAKE_BINARY_DIR}/generated/assets.cpp)
add_custom_command(
  OUTPUT ${CORVANE_GENERATED_ASSETS}
  COMMAND corvane-assetgen ${CORVANE_PAGE_DIR} ${CMAKE_SOURCE_DIR}/config ${CORVANE_GENERATED_ASSETS} ${CORVANE_DEPLOYMENT_FILE}
  DEPENDS corvane-assetgen ${CORVANE_PAGE_STAMP} ${CORVANE_CONFIG_FILES} ${CORVANE_DEPLOYMENT_FILE}
          ${CMAKE_SOURCE_DIR}/config/icons/icon.ico
  COMMENT "Embedding the page and the configuration"
  VERBATIM)
add_library(corvane_assets STATIC ${CORVANE_GENERATED_ASSETS})
target_include_directories(corvane_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
