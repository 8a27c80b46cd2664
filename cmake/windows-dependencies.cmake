# The Windows build's two libraries: nlohmann-json (header-only, taken from the host's Debian
# package) and GoogleTest, built from Debian's sources with the cross compiler.
#
# Only nlohmann's own folder is put on the include path, through a folder of its own: the host's
# /usr/include as a whole would hand glibc's headers to the Windows compiler.
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
if(NOT EXISTS "${host_headers}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${host_headers}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${host_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

if(BRISVANE_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # (its own CMake files name the GTest::gtest and GTest::gtest_main targets)
endif()
