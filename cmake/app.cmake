# The windowed program: the process entry with the GTK 3 + WebKitGTK host and the Linux
# desktop pieces that need GLib. Everything else comes from the layer libraries.
# One pkg-config query for the three (see CMakeLists.txt). EGL's device list tells whether the
# machine has a hardware GL device (shell/gtk/egl_devices.cpp).
pkg_check_modules(WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 egl)

file(GLOB_RECURSE CORVANE_APP_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
# The window's objects build against the commands layer, not the shell, which would make them
# wait for the page (its assets); the program links them with the shell.
add_library(corvane_app OBJECT src/main.cpp ${CORVANE_APP_SOURCES})
target_link_libraries(corvane_app PRIVATE corvane_commands PkgConfig::WINDOW)
# In batches, as the layers are: the GTK and WebKit headers, which every one of these files
# includes, are then compiled twice instead of once per file.
set_target_properties(corvane_app PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
add_executable(corvane $<TARGET_OBJECTS:corvane_app>)
target_link_libraries(corvane PRIVATE corvane_shell PkgConfig::WINDOW)
set_target_properties(corvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# End-to-end tests: each tests/e2e/*_test.py drives the real program through
# WebKitWebDriver under its own X server (xvfb-run picks a free display).
find_program(XVFB_RUN xvfb-run)
find_program(WEBKIT_WEBDRIVER WebKitWebDriver)
# The interpreter on the PATH, as the other Python test (layers) runs: FindPython would start
# it half a dozen times to ask for its version and layout, which none of these tests need.
find_program(CORVANE_PYTHON3 python3)
if(XVFB_RUN AND WEBKIT_WEBDRIVER AND CORVANE_PYTHON3)
  file(GLOB CORVANE_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.py)
  foreach(src ${CORVANE_E2E_TESTS})
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME e2e_${name}
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" ${CORVANE_PYTHON3} ${src}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT 600
      ENVIRONMENT "CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR};CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};WEBKIT_WEBDRIVER=${WEBKIT_WEBDRIVER};CORVANE_DEPLOYMENT=${CORVANE_DEPLOYMENT_FILE}")
  endforeach()
  # These listen on the fixed ports of config/deployment.json (the page and the download
  # command carry them), so they run one at a time.
  foreach(name e2e_page_signin_test e2e_run_test e2e_page_download_test e2e_page_large_upload_test
          e2e_page_compress_test e2e_bridge_stress_test e2e_page_first_view_test)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK deployment_ports)
    endif()
  endforeach()
endif()

# `cmake --install`: the program, its desktop entry and its icons in the hicolor theme, all
# under the identifier, which is also the program's name on the desktop (window_host.cpp).
include(GNUInstallDirs)
install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/com.tessalylabs.corvane.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME com.tessalylabs.corvane.png)
endforeach()

include(cmake/package.cmake)
