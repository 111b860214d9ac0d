# Per-user Windows installers (NSIS): quenbrastile_<version>_x64-setup.exe around the program,
# WebView2Loader.dll and the uninstaller, made by packaging/windows/make-installer.cmake from
# packaging/windows/installer.nsi.
#   cmake --build build/<preset> --target installer   ->  build/<preset>/package/...setup.exe
# (refused for a build that trusts test material, below, and until the build has the program).
#
# With the tests, the build also packs the real program with the scripted web view in place of
# the WebView2 loader (tests/windows/scripted_program.cpp; the runtime cannot run under Wine)
# twice: as version A (QB_VERSION) and as version B (QB_WINDOWS_TEST_VERSION_B), the pair the
# installer tests and the updater's road install. The pair carries the real loader DLL, so the
# tests install the same set of files a release does.
find_program(QB_MAKENSIS makensis REQUIRED)

set(QB_APP_ID com.quenbrastile.desktop)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)

# qb_windows_installer(<target> <executable target> <version> <output folder> [ALL])
function(qb_windows_installer target exe version folder)
  set(out ${folder}/quenbrastile_${version}_x64-setup.exe)
  qb_windows_file_version(numeric "${version}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DEXE=$<TARGET_FILE:${exe}> -DVERSION=${version} -DNUMERIC=${numeric} -DAPP_ID=${QB_APP_ID}
            -DICON=${QB_WINDOWS_ICON} -DLOADER=${QB_WEBVIEW2_LOADER_DLL}
            -DNSI=${QB_WINDOWS_PACKAGING_DIR}/installer.nsi -DMAKENSIS=${QB_MAKENSIS} -DSTRIP=${CMAKE_STRIP}
            -DWORK=${CMAKE_BINARY_DIR}/package/work-${target} -DOUT=${out}
            -P ${QB_WINDOWS_PACKAGING_DIR}/make-installer.cmake
    DEPENDS ${exe} ${QB_WINDOWS_ICON} ${QB_WEBVIEW2_LOADER_DLL} ${QB_WINDOWS_PACKAGING_DIR}/installer.nsi
            ${QB_WINDOWS_PACKAGING_DIR}/make-installer.cmake
    COMMENT "Packing ${out}"
    VERBATIM)
  add_custom_target(${target} ${ARGN} DEPENDS ${out})
  set(${target}_FILE ${out} PARENT_SCOPE)
endfunction()

# What this build trusts besides the production release key and the system's CAs
# (cmake/ReleaseGuards.cmake): an installer of such a build must never reach a user.
qb_test_trust(qb_windows_test_trust)

# The program (src/lib) gets its manifest, icon and version resource here, where the resource
# step is defined.
if(TARGET quenbrastile)
  qb_windows_program_resources(quenbrastile)
endif()

if(qb_windows_test_trust)
  list(JOIN qb_windows_test_trust ", " qb_trusts)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo
            "installer: refused: this build trusts ${qb_trusts}, so an installer made from it would accept updates from whoever has the repository. Pack installers from a release configuration; the Windows tests use the test installers (targets installer-test-a and installer-test-b)."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
elseif(TARGET quenbrastile)
  qb_windows_installer(installer quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package)
  set(QB_WINDOWS_INSTALLER_FILE ${installer_FILE})
else()
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo
            "installer: this build has no Windows program (target quenbrastile) to pack."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

if(QB_BUILD_TESTS)
  set(QB_WINDOWS_TEST_VERSION_B "0.2.0" CACHE STRING "Version of the second program the Windows installer tests install")
  foreach(pair "a|${QB_VERSION}" "b|${QB_WINDOWS_TEST_VERSION_B}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 which)
    list(GET pair 1 version)
    qb_version_source(qb_scripted_program_${which}_version_cpp "${version}" windows-test-${which})
    add_executable(qb_scripted_program_${which} ${PROJECT_SOURCE_DIR}/tests/windows/scripted_program.cpp
                   ${qb_scripted_program_${which}_version_cpp})
    # The real program's code with the scripted web view; the entry point also reads the
    # installer's failure note with the real updates library.
    target_link_libraries(qb_scripted_program_${which} PRIVATE qb_lib qb_scripted_webview2 shell32 qb_warnings)
    # A program of the window subsystem, as the real one is: starting it opens no console.
    set_target_properties(qb_scripted_program_${which} PROPERTIES WIN32_EXECUTABLE ON)
    qb_windows_program_resources(qb_scripted_program_${which} VERSION ${version})
    qb_windows_installer(installer-test-${which} qb_scripted_program_${which} ${version}
                         ${CMAKE_BINARY_DIR}/package/test-${which} ALL)
  endforeach()
  set(QB_WINDOWS_INSTALLER_A ${installer-test-a_FILE})
  set(QB_WINDOWS_INSTALLER_B ${installer-test-b_FILE})

  # Holds a file open as a virus scanner may, and reads the dialogs an installer shows
  # (tests/windows/test_installer.py).
  add_executable(qb_file_holder ${PROJECT_SOURCE_DIR}/tests/windows/file_holder.cpp)
  target_link_libraries(qb_file_holder PRIVATE shell32 qb_warnings)
  add_executable(qb_window_probe ${PROJECT_SOURCE_DIR}/tests/windows/window_probe.cpp)
  target_link_libraries(qb_window_probe PRIVATE shell32 qb_warnings)

  # scripts/windows-installer-test.sh runs tests/windows (pytest on the host, the programs under
  # Wine) with the paths and versions of this build, read from this file.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/windows-installer-test.env CONTENT
"QB_WINDOWS_INSTALLER_A=${QB_WINDOWS_INSTALLER_A}
QB_WINDOWS_INSTALLER_B=${QB_WINDOWS_INSTALLER_B}
QB_WINDOWS_VERSION_A=${QB_VERSION}
QB_WINDOWS_VERSION_B=${QB_WINDOWS_TEST_VERSION_B}
QB_WINDOWS_FILE_HOLDER=$<TARGET_FILE:qb_file_holder>
QB_WINDOWS_WINDOW_PROBE=$<TARGET_FILE:qb_window_probe>
")
endif()
