# brisvane.exe, the desktop app on Windows: a Win32 window around WebView2, the shell's shared
# rules and the page, stored as it is. Taken in by src/CMakeLists.txt when the WebView2 SDK was
# restored (cmake/webview2.cmake).
set(shell_dir "${CMAKE_CURRENT_SOURCE_DIR}/shell")

include(shell/sources.cmake)
list(TRANSFORM shell_rule_sources PREPEND shell/)
list(TRANSFORM shell_platform_sources PREPEND shell/)
add_library(brisvane_shell_rules STATIC ${shell_rule_sources})
target_link_libraries(brisvane_shell_rules PUBLIC brisvane_core nlohmann_json::nlohmann_json)

add_library(brisvane_shell STATIC ${shell_platform_sources})
# The SDK's header; windows/ answers its include of EventToken.h.
target_include_directories(brisvane_shell SYSTEM PUBLIC "${BRISVANE_WEBVIEW2_DIR}/include"
                           "${shell_dir}/windows")
target_link_libraries(brisvane_shell PUBLIC brisvane_shell_rules ole32 shell32 shlwapi user32)

# The page: the UI's build when it is part of this build, else the tests' stand-in page.
if(TARGET ui_dist AND DEFINED BRISVANE_UI_DIST)
  set(shell_page_dir "${BRISVANE_UI_DIST}")
  set(shell_page_files "${BRISVANE_UI_DIST}/index.html")
else()
  set(shell_page_dir "${PROJECT_SOURCE_DIR}/tests/shell/fixtures/dist")
  file(GLOB_RECURSE shell_page_files CONFIGURE_DEPENDS "${shell_page_dir}/*")
endif()
set(shell_assets_cpp "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp")
add_custom_command(OUTPUT "${shell_assets_cpp}"
    COMMAND "${CMAKE_COMMAND}" -DDIST=${shell_page_dir} -DOUT=${shell_assets_cpp}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed-assets-stored.cmake"
    DEPENDS ${shell_page_files} "${PROJECT_SOURCE_DIR}/cmake/embed-assets-stored.cmake"
    COMMENT "Embedding the page from ${shell_page_dir}"
    VERBATIM)
if(TARGET ui_dist)
  add_custom_target(brisvane_page_assets DEPENDS "${shell_assets_cpp}")
  add_dependencies(brisvane_page_assets ui_dist)
endif()

configure_file(shell/windows/brisvane.rc.in brisvane.rc @ONLY)
set(shell_rc "${CMAKE_CURRENT_BINARY_DIR}/brisvane.rc")
set_source_files_properties("${shell_rc}" PROPERTIES OBJECT_DEPENDS
    "${PROJECT_SOURCE_DIR}/icons/icon.ico;${shell_dir}/windows/brisvane.manifest")

add_executable(brisvane WIN32 app/main.cpp "${shell_assets_cpp}" "${shell_rc}")
if(TARGET brisvane_page_assets)
  add_dependencies(brisvane brisvane_page_assets)
endif()
target_link_libraries(brisvane PRIVATE brisvane_run)

# The loader goes beside the executable, as it is installed.
add_custom_command(TARGET brisvane POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${BRISVANE_WEBVIEW2_DIR}/x64/WebView2Loader.dll"
            "$<TARGET_FILE_DIR:brisvane>"
    VERBATIM)
