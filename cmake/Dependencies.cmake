# Third-party libraries, all from Debian packages (see scripts/deps.txt). The Windows build
# (cmake/mingw-w64.cmake) takes the same libraries from build/windows-deps, which
# scripts/windows-deps.sh stages and builds from Debian's packages and source packages.
find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(PkgConfig REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(simdjson REQUIRED)
  find_package(tl-expected REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  # Standalone asio is header-only; C++20 coroutines need nothing more.
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
endif()

add_library(qb_asio INTERFACE)
target_include_directories(qb_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(qb_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qb_asio INTERFACE Threads::Threads)
if(WIN32)
  # Windows 10 is the oldest system the program supports; asio picks its socket calls by it.
  target_compile_definitions(qb_asio INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_libraries(qb_asio INTERFACE ws2_32 mswsock)
endif()

# The Linux shell's toolkit; the Windows shell's WebView2 SDK comes with the Windows libraries.
if(QB_BUILD_SHELL AND NOT WIN32)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()

if(QB_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QB_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
