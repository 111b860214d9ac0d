# What makes a Windows program of ours a proper one besides its code: the application manifest,
# the product icon and the version resource, compiled by windres from
# packaging/windows/program.rc.in and program.manifest.in into each program that calls
#   qb_windows_program_resources(<target> [VERSION <version>])
# (VERSION defaults to QB_VERSION; the installer tests' stand-in programs carry their own).
#
# The icon is the product mark rendered at the sizes Windows shows, the same file the installer
# shows (QB_WINDOWS_ICON). It is resource 1 and the program's only icon, so the Start-menu
# shortcut's icon index 0 and LoadIconW(instance, MAKEINTRESOURCEW(1)) both find it.
enable_language(RC)
find_program(QB_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QB_MAGICK_CONVERT convert REQUIRED)

set(QB_WINDOWS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
set(qb_mark_svg ${PROJECT_SOURCE_DIR}/web/assets-src/quenbrastile-mark.svg)

# The icon: the product mark at 16 to 256 pixels (the largest stored as PNG).
set(qb_icon_dir ${CMAKE_BINARY_DIR}/package/windows-icon)
set(QB_WINDOWS_ICON ${qb_icon_dir}/quenbrastile.ico)
set(qb_icon_pngs)
set(qb_icon_commands)
foreach(size 16 24 32 48 64 256)
  list(APPEND qb_icon_pngs ${qb_icon_dir}/mark-${size}.png)
  list(APPEND qb_icon_commands COMMAND ${QB_RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio
       --format=png --output=${qb_icon_dir}/mark-${size}.png ${qb_mark_svg})
endforeach()
add_custom_command(OUTPUT ${QB_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qb_icon_dir}
  ${qb_icon_commands}
  COMMAND ${QB_MAGICK_CONVERT} ${qb_icon_pngs} ${QB_WINDOWS_ICON}
  DEPENDS ${qb_mark_svg}
  COMMENT "Rendering the Windows icon")
add_custom_target(qb_windows_icon DEPENDS ${QB_WINDOWS_ICON})

# qb_windows_file_version(<out> <version>): a Windows file version "a.b.c.0" from the release
# part of a Semantic Versioning text. Each of the four numbers holds at most 65535, and the
# pre-release and build parts have no place there: the full text goes into the string tables.
function(qb_windows_file_version out version)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)([-+].*)?$")
    message(FATAL_ERROR "'${version}' is not a version")
  endif()
  set(numbers "")
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "'${version}' does not fit a Windows file version (each part at most 65535)")
    endif()
    string(APPEND numbers "${part}.")
  endforeach()
  set(${out} "${numbers}0" PARENT_SCOPE)
endfunction()

# qb_windows_program_resources(<target> [VERSION <version>])
function(qb_windows_program_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION" "")
  if(NOT arg_VERSION)
    set(arg_VERSION ${QB_VERSION})
  endif()
  qb_check_version("${arg_VERSION}")
  qb_windows_file_version(numeric "${arg_VERSION}")
  string(REPLACE "." "," QB_RC_NUMBERS "${numeric}")
  set(QB_RC_NUMERIC "${numeric}")
  set(QB_RC_VERSION "${arg_VERSION}")
  # A version with a pre-release part is marked as one (VS_FF_PRERELEASE), which the file's
  # properties show.
  if(arg_VERSION MATCHES "^[0-9.]+-")
    set(QB_RC_FLAGS "0x2L")
  else()
    set(QB_RC_FLAGS "0x0L")
  endif()
  set(QB_RC_APP_ID ${QB_APP_ID})
  set(QB_RC_ICON ${QB_WINDOWS_ICON})
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(QB_RC_MANIFEST ${dir}/program.manifest)
  configure_file(${QB_WINDOWS_PACKAGING_DIR}/program.manifest.in ${QB_RC_MANIFEST} @ONLY)
  configure_file(${QB_WINDOWS_PACKAGING_DIR}/program.rc.in ${dir}/program.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/program.rc)
  # windres reads the icon and the manifest by name: they are dependencies of the object, not
  # of the script's text.
  set_source_files_properties(${dir}/program.rc TARGET_DIRECTORY ${target} PROPERTIES
                              OBJECT_DEPENDS "${QB_WINDOWS_ICON};${QB_RC_MANIFEST}")
  add_dependencies(${target} qb_windows_icon)
endfunction()
