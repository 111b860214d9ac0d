# Per-user Windows installers (NSIS): quenbrastile_<version>_x64-setup.exe around one program
# file, made by packaging/windows/make-installer.cmake from packaging/windows/installer.nsi.
#   cmake --build build/<preset> --target installer   ->  build/<preset>/package/...setup.exe
#
# The program of a Windows build is the WebView2 shell, which these machines cannot build yet;
# until it exists the build packs, for the tests only, a stand-in program
# (tests/windows/installed_program.cpp) twice: as version A (QB_VERSION) and as version B
# (QB_WINDOWS_TEST_VERSION_B), the pair the installer tests and the updater road install.
find_program(QB_MAKENSIS makensis REQUIRED)
find_program(QB_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QB_MAGICK_CONVERT convert REQUIRED)

set(QB_APP_ID com.quenbrastile.desktop)
set(QB_WINDOWS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
set(qb_mark_svg ${PROJECT_SOURCE_DIR}/web/assets-src/quenbrastile-mark.svg)

# The installer's icon: the product mark at the sizes Windows shows (the largest as PNG).
set(qb_icon_dir ${CMAKE_BINARY_DIR}/package/windows-icon)
set(QB_WINDOWS_ICON ${qb_icon_dir}/quenbrastile.ico)
set(qb_icon_pngs)
foreach(size 16 24 32 48 64 256)
  list(APPEND qb_icon_pngs ${qb_icon_dir}/mark-${size}.png)
endforeach()
add_custom_command(OUTPUT ${QB_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qb_icon_dir}
  COMMAND ${QB_RSVG_CONVERT} --width=16 --height=16 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-16.png ${qb_mark_svg}
  COMMAND ${QB_RSVG_CONVERT} --width=24 --height=24 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-24.png ${qb_mark_svg}
  COMMAND ${QB_RSVG_CONVERT} --width=32 --height=32 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-32.png ${qb_mark_svg}
  COMMAND ${QB_RSVG_CONVERT} --width=48 --height=48 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-48.png ${qb_mark_svg}
  COMMAND ${QB_RSVG_CONVERT} --width=64 --height=64 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-64.png ${qb_mark_svg}
  COMMAND ${QB_RSVG_CONVERT} --width=256 --height=256 --keep-aspect-ratio --format=png --output=${qb_icon_dir}/mark-256.png ${qb_mark_svg}
  COMMAND ${QB_MAGICK_CONVERT} ${qb_icon_pngs} ${QB_WINDOWS_ICON}
  DEPENDS ${qb_mark_svg}
  COMMENT "Rendering the installer icon")
add_custom_target(qb_windows_icon DEPENDS ${QB_WINDOWS_ICON})

# qb_windows_installer(<target> <executable target> <version> <output folder> [ALL])
function(qb_windows_installer target exe version folder)
  set(out ${folder}/quenbrastile_${version}_x64-setup.exe)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DEXE=$<TARGET_FILE:${exe}> -DVERSION=${version} -DAPP_ID=${QB_APP_ID} -DICON=${QB_WINDOWS_ICON}
            -DNSI=${QB_WINDOWS_PACKAGING_DIR}/installer.nsi -DMAKENSIS=${QB_MAKENSIS} -DSTRIP=${CMAKE_STRIP}
            -DWORK=${CMAKE_BINARY_DIR}/package/work-${target} -DOUT=${out}
            -P ${QB_WINDOWS_PACKAGING_DIR}/make-installer.cmake
    DEPENDS ${exe} ${QB_WINDOWS_ICON} ${QB_WINDOWS_PACKAGING_DIR}/installer.nsi
            ${QB_WINDOWS_PACKAGING_DIR}/make-installer.cmake
    COMMENT "Packing ${out}")
  add_custom_target(${target} ${ARGN} DEPENDS ${out})
  set(${target}_FILE ${out} PARENT_SCOPE)
endfunction()

if(TARGET quenbrastile)
  qb_windows_installer(installer quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package)
endif()

if(QB_BUILD_TESTS)
  set(QB_WINDOWS_TEST_VERSION_B "0.2.0" CACHE STRING "Version of the second program the Windows installer tests install")
  foreach(pair "a|${QB_VERSION}" "b|${QB_WINDOWS_TEST_VERSION_B}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 which)
    list(GET pair 1 version)
    qb_version_source(qb_stand_in_${which}_version_cpp "${version}" windows-test-${which})
    add_executable(qb_installed_program_${which} ${PROJECT_SOURCE_DIR}/tests/windows/installed_program.cpp
                   ${qb_stand_in_${which}_version_cpp})
    target_include_directories(qb_installed_program_${which} PRIVATE ${QB_GENERATED_DIR})
    target_link_libraries(qb_installed_program_${which} PRIVATE shell32 qb_warnings)
    # A program of the window subsystem, as the real one is: starting it opens no console.
    set_target_properties(qb_installed_program_${which} PROPERTIES WIN32_EXECUTABLE ON)
    qb_windows_installer(installer-test-${which} qb_installed_program_${which} ${version}
                         ${CMAKE_BINARY_DIR}/package/test-${which} ALL)
  endforeach()
  set(QB_WINDOWS_INSTALLER_A ${installer-test-a_FILE})
  set(QB_WINDOWS_INSTALLER_B ${installer-test-b_FILE})

  # The updater's road without a shell (tests/windows/test_update_road.py): the real updates
  # library of this build, running as version A.
  add_executable(qb_update_driver ${PROJECT_SOURCE_DIR}/tests/windows/update_driver.cpp)
  target_link_libraries(qb_update_driver PRIVATE qb_updates qb_api qb_platform qb_version shell32 qb_warnings)

  # scripts/windows-installer-test.sh runs tests/windows (pytest on the host, the programs under
  # Wine) with the paths and versions of this build, read from this file.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/windows-installer-test.env CONTENT
"QB_WINDOWS_INSTALLER_A=${QB_WINDOWS_INSTALLER_A}
QB_WINDOWS_INSTALLER_B=${QB_WINDOWS_INSTALLER_B}
QB_WINDOWS_VERSION_A=${QB_VERSION}
QB_WINDOWS_VERSION_B=${QB_WINDOWS_TEST_VERSION_B}
QB_WINDOWS_UPDATE_DRIVER=$<TARGET_FILE:qb_update_driver>
")
endif()
