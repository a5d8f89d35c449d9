# The Debian package: `cpack -G DEB` in the Release build folder makes corvane_1.0.0_amd64.deb
# of what `cmake --install` installs (the program, its desktop entry and icons, the default
# deployment file, the README, the changelog and the copyright file).

# The deployment file the build was made with is the packaged default; the program finds it
# under its installation prefix (services/backend/deployment.hpp). An operator overrides it
# with /etc/xdg/corvane/deployment.json.
install(FILES ${CORVANE_DEPLOYMENT_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/corvane RENAME deployment.json)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/config/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)
# The changelog and the manual page are installed compressed, without a time stamp.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
foreach(page "changelog:${CMAKE_INSTALL_DATADIR}/doc/corvane" "corvane.1:${CMAKE_INSTALL_MANDIR}/man1")
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 name)
  list(GET page 1 destination)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/config/debian/${name}
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/debian/${name})
  install(FILES ${CMAKE_BINARY_DIR}/package/${name}.gz DESTINATION ${destination})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaly Labs")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tessaly Labs <corvane@tessalylabs.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo compression, conversion and upload for event photographers")
# The summary is the description's first line; these lines follow it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Corvane compresses a folder of JPEG photos, recording each original's MD5
in the EXIF data and skipping what an earlier run did, converts HEIC and
HEIF photos, uploads folders and large files to an S3-compatible object
store, downloads an event's images, and keeps a local history of every
operation and file with CSV reports.")
# The libraries it links, found by dpkg-shlibdeps (among them libsecret-1-0, the Secret Service
# client of "Remember me"), and what it needs at run time besides: the colour emoji of the page
# and xdg-open to show folders and open links (platform/launcher.cpp).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji, xdg-utils")
# Folder and file names in Chinese, Japanese or Korean need a font that covers them, in the
# page and in the GTK pickers alike; without one they show as boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
