# The pages: built by Vite from web/ with the generated settings file, into
# build/<preset>/web-dist. The native build embeds them from there.
set(QB_WEB_OUT ${CMAKE_BINARY_DIR}/web-dist)
file(GLOB_RECURSE qb_web_inputs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/web/src/*
  ${PROJECT_SOURCE_DIR}/web/build/*
  ${PROJECT_SOURCE_DIR}/web/public/*
  ${PROJECT_SOURCE_DIR}/web/*.html
  ${PROJECT_SOURCE_DIR}/web/*.ts
  ${PROJECT_SOURCE_DIR}/web/*.json)
list(FILTER qb_web_inputs EXCLUDE REGEX "/node_modules/")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/web-dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env QUENBRASTILE_SETTINGS=${QB_SETTINGS_JSON} QUENBRASTILE_WEB_OUT=${QB_WEB_OUT}
          npm run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/web-dist.stamp
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web
  DEPENDS ${qb_web_inputs} ${QB_SETTINGS_JSON}
  COMMENT "Building the pages"
  USES_TERMINAL)
add_custom_target(qb_web ALL DEPENDS ${CMAKE_BINARY_DIR}/web-dist.stamp)
