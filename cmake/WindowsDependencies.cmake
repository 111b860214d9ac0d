# The libraries of the Windows build, from the staging folder scripts/windows-deps.sh fills:
# header-only libraries in include/, static mingw libraries and GoogleTest in prefix/, and
# simdjson's single-file amalgamation, compiled here like one of our own sources. Each gets the
# target name the Linux build uses, so the rest of the build does not tell the two apart.
set(qb_deps ${QB_WINDOWS_DEPS})
if(NOT EXISTS ${qb_deps}/prefix/lib/libsodium.a)
  message(FATAL_ERROR "The Windows dependencies are missing in ${qb_deps}: run scripts/windows-deps.sh")
endif()
set(qb_deps_include ${qb_deps}/include)
set(qb_deps_prefix ${qb_deps}/prefix)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${qb_deps_include})
add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected SYSTEM INTERFACE ${qb_deps_include})
set(ASIO_INCLUDE_DIR ${qb_deps_include})

add_library(simdjson STATIC ${qb_deps_prefix}/simdjson/simdjson.cpp)
target_include_directories(simdjson SYSTEM PUBLIC ${qb_deps_prefix}/simdjson)
# The amalgamation's own code is not held to our warnings.
target_compile_options(simdjson PRIVATE -w)
add_library(simdjson::simdjson ALIAS simdjson)

add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION ${qb_deps_prefix}/lib/libsodium.a)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${qb_deps_prefix}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)

# libcurl with the Schannel backend: TLS and the certificate store are the system's.
add_library(PkgConfig::CURL STATIC IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES IMPORTED_LOCATION ${qb_deps_prefix}/lib/libcurl.a)
target_include_directories(PkgConfig::CURL SYSTEM INTERFACE ${qb_deps_prefix}/include)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE ws2_32 crypt32 secur32 bcrypt advapi32)

add_library(qb_brotli_common STATIC IMPORTED)
set_target_properties(qb_brotli_common PROPERTIES IMPORTED_LOCATION ${qb_deps_prefix}/lib/libbrotlicommon-static.a)
add_library(qb_brotli_enc STATIC IMPORTED)
set_target_properties(qb_brotli_enc PROPERTIES IMPORTED_LOCATION ${qb_deps_prefix}/lib/libbrotlienc-static.a)
add_library(qb_brotli_dec STATIC IMPORTED)
set_target_properties(qb_brotli_dec PROPERTIES IMPORTED_LOCATION ${qb_deps_prefix}/lib/libbrotlidec-static.a)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_include_directories(PkgConfig::BROTLI SYSTEM INTERFACE ${qb_deps_prefix}/include)
target_link_libraries(PkgConfig::BROTLI INTERFACE qb_brotli_enc qb_brotli_dec qb_brotli_common)

list(APPEND CMAKE_PREFIX_PATH ${qb_deps_prefix})

# The WebView2 SDK: its one header (with our mingw-w64 compatibility header beside it) and the
# loader DLL, which ships beside quenbrastile.exe and is loaded at run time; the SDK's static
# loader library is for MSVC and does not link with mingw-w64.
if(NOT EXISTS ${qb_deps}/webview2/include/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK is missing in ${qb_deps}/webview2: run scripts/windows-deps.sh")
endif()
add_library(qb_webview2_sdk INTERFACE IMPORTED)
target_include_directories(qb_webview2_sdk SYSTEM INTERFACE ${qb_deps}/webview2/include
  ${PROJECT_SOURCE_DIR}/cmake/mingw-compat)
target_link_libraries(qb_webview2_sdk INTERFACE ole32 oleaut32 uuid shlwapi)
set(QB_WEBVIEW2_LOADER_DLL ${qb_deps}/webview2/x64/WebView2Loader.dll)
