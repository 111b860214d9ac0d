# Per-user installers (makeself): quenbrastile_<version>_x86_64-setup.run around the install
# tree of cmake/Install.cmake and packaging/linux/setup.sh.
#   cmake --build build/<preset> --target installer   ->  build/<preset>/package/...setup.run
# (refused for a build that trusts test material, below).
#
# With the tests, the build also links the program a second time with another version
# (quenbrastile-e2e-b) and packs both as test installers, for the end-to-end test of the update
# road. The second
# program differs only in its version file: every other object, main.o included, is reused.
find_program(QB_MAKESELF makeself REQUIRED)
set(QB_MAKESELF_HEADER /usr/share/makeself/makeself-header.sh CACHE FILEPATH "makeself's header script")

# qb_installer(<target> <executable target> <version> <output folder> <label> [ALL])
function(qb_installer target exe version folder label)
  set(out ${folder}/quenbrastile_${version}_x86_64-setup.run)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DEXE=$<TARGET_FILE:${exe}> -DVERSION=${version} -DDATE=${QB_RELEASE_DATE} "-DLABEL=${label}"
            -DSHARE=${QB_SHARE_DIR} -DPACKAGING=${QB_PACKAGING_DIR} -DAPP_ID=${QB_APP_ID}
            -DMAKESELF=${QB_MAKESELF} -DHEADER=${QB_MAKESELF_HEADER} -DSTRIP=${CMAKE_STRIP}
            -DWORK=${CMAKE_BINARY_DIR}/package/work-${target} -DOUT=${out}
            -P ${QB_PACKAGING_DIR}/make-installer.cmake
    DEPENDS ${exe} qb_share ${QB_PACKAGING_DIR}/setup.sh ${QB_PACKAGING_DIR}/make-installer.cmake
            ${QB_PACKAGING_DIR}/${QB_APP_ID}.metainfo.xml.in ${QB_MAKESELF_HEADER}
    COMMENT "Packing ${out}"
    VERBATIM)
  add_custom_target(${target} ${ARGN} DEPENDS ${out})
  set(${target}_FILE ${out} PARENT_SCOPE)
endfunction()

set(qb_update_test OFF)
if(QB_BUILD_TESTS AND QB_ENABLE_AUTOMATION)
  set(qb_update_test ON)
endif()

# What this build trusts besides the production release key and the system's CAs. Such a build
# accepts updates signed with the development key, whose secret half is in the repository, or
# talks TLS to whoever holds the test CA: an installer of it must never reach a user. The
# installer target refuses it; only the end-to-end test's installers (installer-e2e-a and
# installer-e2e-b, labelled as test builds) are made from it.
qb_test_trust(qb_test_trust)

if(qb_test_trust)
  list(JOIN qb_test_trust ", " qb_trusts)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo
            "installer: refused: this build trusts ${qb_trusts}, so an installer made from it would accept updates from whoever has the repository. Pack installers from a release configuration; the end-to-end tests use the test installers (targets installer-e2e-a and installer-e2e-b)."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
else()
  qb_installer(installer quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package "Quenbrastile ${QB_VERSION}")
  set(QB_INSTALLER_FILE ${installer_FILE})
endif()

if(qb_update_test)
  # The update test installs A and lets it update itself to B, so the test build makes both.
  # Version B must be higher than QB_VERSION.
  set(QB_E2E_VERSION_B "0.2.0" CACHE STRING "Version of the second program the update test installs")
  qb_installer(installer-e2e-a quenbrastile ${QB_VERSION} ${CMAKE_BINARY_DIR}/package/e2e-a
               "Quenbrastile ${QB_VERSION} (test build)" ALL)
  qb_version_source(qb_e2e_b_version_cpp "${QB_E2E_VERSION_B}" e2e-b)
  add_executable(quenbrastile-e2e-b $<TARGET_OBJECTS:qb_main> ${qb_e2e_b_version_cpp})
  target_link_libraries(quenbrastile-e2e-b PRIVATE qb_lib qb_warnings)
  set_target_properties(quenbrastile-e2e-b PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  qb_installer(installer-e2e-b quenbrastile-e2e-b ${QB_E2E_VERSION_B} ${CMAKE_BINARY_DIR}/package/e2e-b
               "Quenbrastile ${QB_E2E_VERSION_B} (test build)" ALL)
  set(QB_E2E_INSTALLER_A ${installer-e2e-a_FILE})
  set(QB_E2E_INSTALLER_B ${installer-e2e-b_FILE})
endif()
