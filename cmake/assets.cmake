# The page's files and the configuration become constant data of the program: our
# generator turns the page's build output folder into a C++ source compiled into
# corvane_core. CORVANE_PAGE_DIR is that folder (the page's build output once the page is
# a Vite project: ${CMAKE_SOURCE_DIR}/web/dist).
set(CORVANE_PAGE_DIR ${CMAKE_SOURCE_DIR}/web CACHE PATH "The page's build output folder")

add_executable(corvane-assetgen tools/asset_gen.cpp)
target_link_libraries(corvane-assetgen PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
set_target_properties(corvane-assetgen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

file(GLOB_RECURSE CORVANE_PAGE_FILES CONFIGURE_DEPENDS ${CORVANE_PAGE_DIR}/*)
file(GLOB_RECURSE CORVANE_CONFIG_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/*.json)
set(CORVANE_GENERATED_ASSETS ${CMAKE_BINARY_DIR}/generated/assets.cpp)
add_custom_command(
  OUTPUT ${CORVANE_GENERATED_ASSETS}
  COMMAND corvane-assetgen ${CORVANE_PAGE_DIR} ${CMAKE_SOURCE_DIR}/config ${CORVANE_GENERATED_ASSETS}
  DEPENDS corvane-assetgen ${CORVANE_PAGE_FILES} ${CORVANE_CONFIG_FILES}
  COMMENT "Embedding the page and the configuration"
  VERBATIM)
target_sources(corvane_core PRIVATE ${CORVANE_GENERATED_ASSETS})
