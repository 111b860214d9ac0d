# Build settings. Their production values live in config/defaults.json; each becomes a
# cache variable with that default, so a preset or -D can override it. From the resolved
# values we generate one settings file, build/.../generated/settings.json, which both the
# native build (through the generated header) and the page build read. The page build gets
# its path through QUENBRASTILE_SETTINGS, so the two sides cannot drift apart.
file(READ ${PROJECT_SOURCE_DIR}/config/defaults.json qb_defaults_json)

set(QB_SETTING_NAMES
  QB_SERVICE_ORIGIN QB_UPDATE_ENDPOINT QB_UPDATER_PUBLIC_KEY QB_MANIFEST_DOMAIN_LINE
  QB_RELEASE_HOST_SUFFIX QB_IMAGE_HOST_GAME_DATA QB_IMAGE_HOST_COMMUNITY QB_IMAGE_HOST_STATS
  QB_IMAGE_HOST_WEB QB_REALTIME_WS QB_REALTIME_REST QB_SESSION_ENTROPY_LABEL QB_EXTRA_CA_FILE
  QB_CONNECT_TO QB_DEV_SERVER_ORIGIN)

foreach(name IN LISTS QB_SETTING_NAMES)
  string(JSON qb_default GET "${qb_defaults_json}" ${name})
  set(${name} "${qb_default}" CACHE STRING "Build setting ${name}")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/ReleaseGuards.cmake)

set(QB_IPC_ORIGIN "http://ipc.localhost")
# The operating system's name in texts, from the same target choice as the native platform code.
if(WIN32)
  set(QB_PLATFORM_NAME "Windows")
else()
  set(QB_PLATFORM_NAME "Linux")
endif()

# The running version. Unlike the settings above it is not a compile-time constant in the
# shared header: it lives in one generated translation unit (qb_version below), so a build
# can link further executables that differ only in their version and reuse every other object.
set(QB_VERSION "0.2.0-beta.2" CACHE STRING "Running version (Semantic Versioning 2.0.0)")
set(QB_SEMVER_REGEX
    "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?(\\+[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$")
function(qb_check_version value)
  if(NOT value MATCHES "${QB_SEMVER_REGEX}")
    message(FATAL_ERROR "'${value}' is not a Semantic Versioning 2.0.0 version")
  endif()
endfunction()
qb_check_version("${QB_VERSION}")

# Checks that catch a broken configuration at configure time rather than at run time.
string(LENGTH "${QB_MANIFEST_DOMAIN_LINE}" qb_len)
if(NOT qb_len EQUAL 32)
  message(FATAL_ERROR "QB_MANIFEST_DOMAIN_LINE must be 32 printable characters (the line feed is added)")
endif()
string(LENGTH "${QB_SESSION_ENTROPY_LABEL}" qb_len)
if(NOT qb_len EQUAL 34)
  message(FATAL_ERROR "QB_SESSION_ENTROPY_LABEL must be 34 ASCII characters")
endif()
if(NOT QB_RELEASE_HOST_SUFFIX MATCHES "^\\.[a-z0-9.-]+$")
  message(FATAL_ERROR "QB_RELEASE_HOST_SUFFIX must start with a dot")
endif()
foreach(name QB_SERVICE_ORIGIN QB_IMAGE_HOST_GAME_DATA QB_IMAGE_HOST_COMMUNITY QB_IMAGE_HOST_STATS
             QB_IMAGE_HOST_WEB QB_REALTIME_REST)
  if(NOT ${name} MATCHES "^https://[^/?#]+$")
    message(FATAL_ERROR "${name} must be an https origin without a path: '${${name}}'")
  endif()
endforeach()
if(NOT QB_REALTIME_WS MATCHES "^wss://[^/?#]+$")
  message(FATAL_ERROR "QB_REALTIME_WS must be a wss origin")
endif()
# The realtime client derives its WebSocket and its REST (token exchange) address from one
# endpoint, a host and a port, so the two settings can only work when they differ in the scheme.
string(REGEX REPLACE "^wss://" "" qb_realtime_ws_authority "${QB_REALTIME_WS}")
string(REGEX REPLACE "^https://" "" qb_realtime_rest_authority "${QB_REALTIME_REST}")
if(NOT qb_realtime_ws_authority STREQUAL qb_realtime_rest_authority)
  message(FATAL_ERROR
    "QB_REALTIME_WS and QB_REALTIME_REST must name the same host and port (they may differ only in "
    "the scheme): '${QB_REALTIME_WS}' and '${QB_REALTIME_REST}'. The realtime client reaches both "
    "through one endpoint.")
endif()
string(STRIP "${QB_UPDATER_PUBLIC_KEY}" QB_UPDATER_PUBLIC_KEY_STRIPPED)
# The dev presets name a test CA under build/dev-certs, made on first configure.
if(QB_EXTRA_CA_FILE MATCHES "/build/dev-certs/ca\\.pem$" AND NOT EXISTS "${QB_EXTRA_CA_FILE}")
  get_filename_component(qb_cert_dir "${QB_EXTRA_CA_FILE}" DIRECTORY)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/tools/dev-service/make-certs.sh ${qb_cert_dir}
                  RESULT_VARIABLE qb_rc)
  if(NOT qb_rc EQUAL 0)
    message(FATAL_ERROR "could not create the dev-service test certificates")
  endif()
endif()
if(QB_EXTRA_CA_FILE AND NOT EXISTS "${QB_EXTRA_CA_FILE}")
  message(FATAL_ERROR "QB_EXTRA_CA_FILE does not exist: ${QB_EXTRA_CA_FILE}")
endif()

# settings.json: JSON strings built with string(JSON) so every value is escaped correctly.
set(qb_json "{}")
string(JSON qb_json SET "${qb_json}" version "\"${QB_VERSION}\"")
string(JSON qb_json SET "${qb_json}" ipcOrigin "\"${QB_IPC_ORIGIN}\"")
string(JSON qb_json SET "${qb_json}" platformName "\"${QB_PLATFORM_NAME}\"")
foreach(name IN LISTS QB_SETTING_NAMES)
  string(REPLACE "\\" "\\\\" qb_v "${${name}}")
  string(REPLACE "\"" "\\\"" qb_v "${qb_v}")
  string(JSON qb_json SET "${qb_json}" ${name} "\"${qb_v}\"")
endforeach()
set(QB_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QB_SETTINGS_JSON ${QB_GENERATED_DIR}/settings.json)
file(CONFIGURE OUTPUT ${QB_SETTINGS_JSON} CONTENT "${qb_json}\n" @ONLY)

# The native side gets the same values as constants.
function(qb_cxx_literal out value)
  string(REPLACE "\\" "\\\\" v "${value}")
  string(REPLACE "\"" "\\\"" v "${v}")
  set(${out} "\"${v}\"" PARENT_SCOPE)
endfunction()
set(qb_header "// Generated from the build settings; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace qb::settings {\n")
# Defined in the generated version file of the executable (qb_version_source below).
string(APPEND qb_header "extern const std::string_view kVersion;\n")
string(APPEND qb_header "inline constexpr std::string_view kIpcOrigin = \"${QB_IPC_ORIGIN}\";\n")
string(APPEND qb_header "inline constexpr std::string_view kSettingsJsonPath = \"${QB_SETTINGS_JSON}\";\n")
foreach(name IN LISTS QB_SETTING_NAMES)
  string(REGEX REPLACE "^QB_" "" short "${name}")
  string(TOLOWER "${short}" short)
  string(REPLACE "_" ";" parts "${short}")
  set(camel "k")
  foreach(p IN LISTS parts)
    string(SUBSTRING "${p}" 0 1 first)
    string(TOUPPER "${first}" first)
    string(SUBSTRING "${p}" 1 -1 rest)
    string(APPEND camel "${first}${rest}")
  endforeach()
  qb_cxx_literal(lit "${${name}}")
  string(APPEND qb_header "inline constexpr std::string_view ${camel} = ${lit};\n")
endforeach()
string(APPEND qb_header "} // namespace qb::settings\n")
file(CONFIGURE OUTPUT ${QB_GENERATED_DIR}/qb/settings.h CONTENT "${qb_header}" @ONLY)

# qb_version_source(<out-var> <version> <name>) writes the one file that defines kVersion for
# one version and names it in <out-var>. The file changes only when the version does.
function(qb_version_source out version name)
  qb_check_version("${version}")
  set(file ${QB_GENERATED_DIR}/version/${name}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT
"// Generated from the build setting QB_VERSION (or a test variant's version); do not edit.
#include <qb/settings.h>

namespace qb::settings {
const std::string_view kVersion = \"@version@\";
} // namespace qb::settings
" @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

qb_version_source(qb_version_cpp "${QB_VERSION}" default)
add_library(qb_version STATIC ${qb_version_cpp})
target_include_directories(qb_version PUBLIC ${QB_GENERATED_DIR})
target_link_libraries(qb_version PRIVATE qb_warnings)

# Everything that reads the settings links the version archive last. An executable that carries
# its own version file already defines kVersion, so the linker never takes the archive's copy:
# that is what lets a variant replace just this one object.
add_library(qb_settings INTERFACE)
target_include_directories(qb_settings INTERFACE ${QB_GENERATED_DIR})
target_link_libraries(qb_settings INTERFACE qb_version)
