# Guards that keep test trust out of what we ship. The development key's private half is in the
# repository for anyone to read, and QB_EXTRA_CA_FILE / QB_CONNECT_TO let a build trust a CA of
# our own and send the update hosts elsewhere: a release built with any of them could be given
# any "update" by whoever has the repository. So configuring a production build fails unless the
# updater key is a real minisign Ed25519 public key other than the development key, and unless
# both test-only settings are empty. Each failure says which setting is wrong and why.
#
# A production build is one that talks to the production service (its service origin or its
# update endpoint is the production one of config/defaults.json), whatever its build type is
# called, and every Release build. What a build trusts decides, not its type's name: a
# RelWithDebInfo or MinSizeRel build with production settings gets the same guards.
#
# Included from Settings.cmake once the setting cache variables exist.

# The signed domain line opens every manifest: exactly 32 printable ASCII characters (the line
# feed is added). Checked for every build type, since the client compares it byte for byte.
string(LENGTH "${QB_MANIFEST_DOMAIN_LINE}" qb_guard_len)
if(NOT qb_guard_len EQUAL 32 OR NOT QB_MANIFEST_DOMAIN_LINE MATCHES "^[ -~]+$")
  message(FATAL_ERROR
    "QB_MANIFEST_DOMAIN_LINE must be exactly 32 printable ASCII characters (it has ${qb_guard_len}): "
    "the client compares the first line of every signed manifest with it byte for byte.")
endif()

# qb_minisign_key_hex(<out> <base64 text> <what>): the 32-byte Ed25519 key (64 hex digits) of a
# minisign public key file given as its canonical Base64, or a reason in <out>_ERROR. Decoding
# goes through coreutils' base64, which every build machine has at configure time.
function(qb_minisign_key_hex out text what)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/qb-release-guards)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/key.b64 "${text}")
  execute_process(COMMAND base64 -d ${dir}/key.b64 OUTPUT_FILE ${dir}/key.pub
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(${out}_ERROR "${what} is not Base64" PARENT_SCOPE)
    return()
  endif()
  # Canonical: encoding the decoded bytes again gives the same text (no line breaks, no
  # stray padding bits), as the client's own decoder requires.
  execute_process(COMMAND base64 -w0 ${dir}/key.pub OUTPUT_VARIABLE again RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT again STREQUAL text)
    set(${out}_ERROR "${what} is not canonical Base64" PARENT_SCOPE)
    return()
  endif()
  file(READ ${dir}/key.pub content)
  if(NOT content MATCHES "^untrusted comment: [^\n]*\n([A-Za-z0-9+/]+=*)\n?$")
    set(${out}_ERROR "${what} does not decode to a minisign public key file (a comment line and a key line)"
        PARENT_SCOPE)
    return()
  endif()
  file(WRITE ${dir}/line.b64 "${CMAKE_MATCH_1}")
  execute_process(COMMAND base64 -d ${dir}/line.b64 OUTPUT_FILE ${dir}/line.bin
                  RESULT_VARIABLE rc ERROR_QUIET)
  file(READ ${dir}/line.bin hex HEX)
  string(LENGTH "${hex}" hex_len)
  # "Ed" (0x45 0x64), an 8-byte key id, the 32-byte Ed25519 public key.
  if(NOT rc EQUAL 0 OR NOT hex_len EQUAL 84 OR NOT hex MATCHES "^4564")
    set(${out}_ERROR "${what} is not a minisign Ed25519 public key (\"Ed\", key id, 32-byte key)" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${hex}" 20 64 key)
  set(${out} "${key}" PARENT_SCOPE)
  set(${out}_ERROR "" PARENT_SCOPE)
endfunction()

# The origin (scheme and host) an HTTPS URL or URL template starts with.
function(qb_url_origin out url)
  if(url MATCHES "^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]*)")
    string(TOLOWER "${CMAKE_MATCH_1}" origin)
    set(${out} "${origin}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# What a build trusts besides the production release key and the system's CAs, as a list of
# readable items (empty for a release build). Such a build accepts updates signed with the
# development key, whose secret half is in the repository, or talks TLS to whoever holds the test
# CA: the installer targets of both systems refuse to pack it.
function(qb_test_trust out)
  set(trust "")
  string(STRIP "${QB_UPDATER_PUBLIC_KEY}" key)
  if(NOT key STREQUAL "")
    qb_minisign_key_hex(key_hex "${key}" "QB_UPDATER_PUBLIC_KEY")
    if(NOT key_hex_ERROR AND key_hex STREQUAL QB_DEVELOPMENT_KEY_HEX)
      list(APPEND trust "the development signing key (QB_UPDATER_PUBLIC_KEY)")
    endif()
  endif()
  if(NOT QB_EXTRA_CA_FILE STREQUAL "")
    list(APPEND trust "a test CA (QB_EXTRA_CA_FILE)")
  endif()
  if(NOT QB_CONNECT_TO STREQUAL "")
    list(APPEND trust "update hosts mapped elsewhere (QB_CONNECT_TO)")
  endif()
  set(${out} "${trust}" PARENT_SCOPE)
endfunction()

string(JSON qb_guard_production_service GET "${qb_defaults_json}" QB_SERVICE_ORIGIN)
string(JSON qb_guard_production_endpoint GET "${qb_defaults_json}" QB_UPDATE_ENDPOINT)
qb_url_origin(qb_guard_production_service "${qb_guard_production_service}")
qb_url_origin(qb_guard_production_endpoint "${qb_guard_production_endpoint}")
qb_url_origin(qb_guard_service "${QB_SERVICE_ORIGIN}")
qb_url_origin(qb_guard_endpoint "${QB_UPDATE_ENDPOINT}")
set(QB_PRODUCTION_BUILD OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR qb_guard_service STREQUAL qb_guard_production_service OR
   qb_guard_endpoint STREQUAL qb_guard_production_endpoint)
  set(QB_PRODUCTION_BUILD ON)
endif()

# The development key as the 32 key bytes, for the guards here and the installer target's own
# (cmake/Package.cmake), which compare keys rather than texts.
execute_process(COMMAND base64 -w0 ${PROJECT_SOURCE_DIR}/tools/dev-service/keys/test-signing.pub
                OUTPUT_VARIABLE qb_guard_dev_b64)
qb_minisign_key_hex(QB_DEVELOPMENT_KEY_HEX "${qb_guard_dev_b64}" "the development key")

if(QB_PRODUCTION_BUILD)
  string(STRIP "${QB_UPDATER_PUBLIC_KEY}" qb_guard_key)
  if(qb_guard_key STREQUAL "")
    message(FATAL_ERROR
      "QB_UPDATER_PUBLIC_KEY is empty: a release build without the production updater key could never "
      "update. Pass -DQB_UPDATER_PUBLIC_KEY=<canonical Base64 of the minisign public key file> "
      "(for example \"$(base64 -w0 release.pub)\").")
  endif()
  string(LENGTH "${qb_guard_key}" qb_guard_len)
  if(NOT qb_guard_len EQUAL 152)
    message(FATAL_ERROR
      "QB_UPDATER_PUBLIC_KEY must be the 152-character canonical Base64 of a minisign public key file "
      "(it has ${qb_guard_len} characters).")
  endif()
  qb_minisign_key_hex(qb_guard_release_key "${qb_guard_key}" "QB_UPDATER_PUBLIC_KEY")
  if(qb_guard_release_key_ERROR)
    message(FATAL_ERROR "${qb_guard_release_key_ERROR}.")
  endif()
  # The key itself is compared, so a new comment or key id on the development key changes nothing.
  if(qb_guard_release_key STREQUAL QB_DEVELOPMENT_KEY_HEX)
    message(FATAL_ERROR
      "QB_UPDATER_PUBLIC_KEY is the development key (tools/dev-service/keys/test-signing.pub), whose "
      "private half is in the repository: a release must trust the production release key.")
  endif()
  foreach(qb_guard_name QB_EXTRA_CA_FILE QB_CONNECT_TO)
    if(NOT "${${qb_guard_name}}" STREQUAL "")
      message(FATAL_ERROR
        "${qb_guard_name} is set ('${${qb_guard_name}}'): it is for dev and test builds only and a release "
        "build must leave it empty, or it would trust a test CA or send update downloads to another host.")
    endif()
  endforeach()
  # QB_ENABLE_AUTOMATION is refused for these builds in CMakeLists.txt, where the option is made.
  # The native code leaves out the paths that read the test-only settings. Only the files that
  # read them get the mark (src/api, src/updates), so every other file compiles exactly as in
  # the dev build and the compiler cache can reuse it.
  set(QB_RELEASE_BUILD ON)
endif()
