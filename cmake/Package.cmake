# Per-user installers (makeself): quenbrastile_<version>_x86_64-setup.run around the install
# tree of cmake/Install.cmake and packaging/linux/setup.sh.
#   cmake --build build/<preset> --target installer   ->  build/<preset>/package/...setup.run
#
# With the tests, the build also links the program a second time with another version
# (quenbrastile-e2e-b) and packs both, for the end-to-end test of the update road. The second
# program differs only in its version file: every other object, main.o included, is reused.
find_program(QB_MAKESELF makeself REQUIRED)
set(QB_MAKESELF_HEADER /usr/share/makeself/makeself-header.sh CACHE FILEPATH "makeself's header script")

# qb_installer(<target> <executable target> <version> <output folder> [ALL])
function(qb_installer target exe version folder)
  set(out ${folder}/quenbrastile_${version}_x86_64-setup.run)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DEXE=$<TARGET_FILE:${exe}> -DVERSION=${version} -DDATE=${QB_RELEASE_DATE}
            -DSHARE=${QB_SHARE_DIR} -DPACKAGING=${QB_PACKAGING_DIR} -DAPP_ID=${QB_APP_ID}
            -DMAKESELF=${QB_MAKESELF} -DHEADER=${QB_MAKESELF_HEADER} -DSTRIP=${CMAKE_STRIP}
            -DWORK=${CMAKE_BINARY_DIR}/package/work-${target} -DOUT=${out}
            -P ${QB_PACKAGING_DIR}/make-installer.cmake
    DEPENDS ${exe} qb_share ${QB_PACKAGING_DIR}/setup.sh ${QB_PACKAGING_DIR}/make-installer.cmake
            ${QB_PACKAGING_DIR}/${QB_APP_ID}.metainfo.xml.in ${QB_MAKESELF_HEADER}
    COMMENT "Packing ${out}")
  add_custom_target(${target} ${ARGN} DEPENDS ${out})
  set(${target}_FILE ${out} PARENT_SCOPE)
endfunction()

set(qb_update_test OFF)
if(QB_BUILD_TESTS AND QB_ENABLE_AUTOMATION)
  set(qb_update_test ON)
endif()

# The update test installs this installer as version A, so the test build makes it every time.
if(qb_update_test)
  qb_installer(installer quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package ALL)
else()
  qb_installer(installer quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package)
endif()
set(QB_INSTALLER_FILE ${installer_FILE})

if(qb_update_test)
  # Version B must be higher than QB_VERSION.
  set(QB_E2E_VERSION_B "0.2.0" CACHE STRING "Version of the second program the update test installs")
  qb_version_source(qb_e2e_b_version_cpp "${QB_E2E_VERSION_B}" e2e-b)
  add_executable(quenbrastile-e2e-b $<TARGET_OBJECTS:qb_main> ${qb_e2e_b_version_cpp})
  target_link_libraries(quenbrastile-e2e-b PRIVATE qb_lib qb_warnings)
  set_target_properties(quenbrastile-e2e-b PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  qb_installer(installer-e2e-b quenbrastile-e2e-b ${QB_E2E_VERSION_B} ${CMAKE_BINARY_DIR}/package/e2e-b ALL)
  set(QB_E2E_INSTALLER_A ${QB_INSTALLER_FILE})
  set(QB_E2E_INSTALLER_B ${installer-e2e-b_FILE})
endif()
