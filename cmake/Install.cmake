# The install tree (cmake --install <build> --prefix <P>):
#   bin/quenbrastile
#   share/applications/com.quenbrastile.desktop.desktop
#   share/icons/hicolor/scalable/apps/com.quenbrastile.desktop.svg
#   share/icons/hicolor/<N>x<N>/apps/com.quenbrastile.desktop.png   N = 16 ... 512
#   share/metainfo/com.quenbrastile.desktop.metainfo.xml
# The share part is assembled in the build folder (QB_SHARE_DIR) so the installers of
# cmake/Package.cmake pack exactly what cmake --install installs.
set(QB_APP_ID com.quenbrastile.desktop)
set(QB_SHARE_DIR ${CMAKE_BINARY_DIR}/package/share)
set(QB_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QB_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QB_MARK_SVG ${PROJECT_SOURCE_DIR}/web/assets-src/quenbrastile-mark.svg)

# The release date the metainfo names: the day of the configure run unless SOURCE_DATE_EPOCH
# (which string(TIMESTAMP) honours) or the setting itself fixes it.
string(TIMESTAMP qb_today "%Y-%m-%d" UTC)
set(QB_RELEASE_DATE "${qb_today}" CACHE STRING "Release date in the AppStream metainfo (YYYY-MM-DD)")
if(NOT QB_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]$")
  message(FATAL_ERROR "QB_RELEASE_DATE must be YYYY-MM-DD: '${QB_RELEASE_DATE}'")
endif()

find_program(QB_RSVG_CONVERT rsvg-convert REQUIRED)

set(qb_share_outputs)
foreach(size IN LISTS QB_ICON_SIZES)
  set(png ${QB_SHARE_DIR}/icons/hicolor/${size}x${size}/apps/${QB_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QB_SHARE_DIR}/icons/hicolor/${size}x${size}/apps
    COMMAND ${QB_RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio --format=png
            --output=${png} ${QB_MARK_SVG}
    DEPENDS ${QB_MARK_SVG}
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND qb_share_outputs ${png})
endforeach()

set(qb_svg ${QB_SHARE_DIR}/icons/hicolor/scalable/apps/${QB_APP_ID}.svg)
set(qb_desktop ${QB_SHARE_DIR}/applications/${QB_APP_ID}.desktop)
foreach(pair "${QB_MARK_SVG}|${qb_svg}" "${QB_PACKAGING_DIR}/${QB_APP_ID}.desktop|${qb_desktop}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${to}
    COMMAND ${CMAKE_COMMAND} -E copy ${from} ${to}
    DEPENDS ${from})
  list(APPEND qb_share_outputs ${to})
endforeach()

set(QB_METAINFO_VERSION ${QB_VERSION})
set(QB_METAINFO_DATE ${QB_RELEASE_DATE})
configure_file(${QB_PACKAGING_DIR}/${QB_APP_ID}.metainfo.xml.in
               ${QB_SHARE_DIR}/metainfo/${QB_APP_ID}.metainfo.xml @ONLY)

add_custom_target(qb_share ALL DEPENDS ${qb_share_outputs})

install(TARGETS quenbrastile RUNTIME DESTINATION bin)
install(DIRECTORY ${QB_SHARE_DIR}/ DESTINATION share)
