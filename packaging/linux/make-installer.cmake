# Packs one per-user installer; cmake/Package.cmake runs it with cmake -P.
# In: EXE, VERSION, DATE, SHARE, PACKAGING, APP_ID, MAKESELF, HEADER, STRIP (may be empty),
#     WORK (a scratch folder of its own), OUT.
foreach(name EXE VERSION DATE SHARE PACKAGING APP_ID MAKESELF HEADER WORK OUT)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "make-installer: ${name} is not set")
  endif()
endforeach()

set(stage ${WORK}/stage)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${stage}/tree/bin ${stage}/tree/share)

# The program, without its debugging information: the installer is what users download.
file(COPY_FILE ${EXE} ${stage}/tree/bin/quenbrastile)
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-debug ${stage}/tree/bin/quenbrastile COMMAND_ERROR_IS_FATAL ANY)
endif()
file(CHMOD ${stage}/tree/bin/quenbrastile PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(COPY ${SHARE}/ DESTINATION ${stage}/tree/share)
set(QB_METAINFO_VERSION ${VERSION})
set(QB_METAINFO_DATE ${DATE})
configure_file(${PACKAGING}/${APP_ID}.metainfo.xml.in ${stage}/tree/share/metainfo/${APP_ID}.metainfo.xml @ONLY)
file(WRITE ${stage}/version "${VERSION}")
file(COPY_FILE ${PACKAGING}/setup.sh ${stage}/setup.sh)

# makeself's own header stops at the first option it does not know. The installer's own
# options (--passive, --update, --pid=N, --uninstall) come without a "--" before them, as the
# updater starts it, so this copy of the header hands unknown options to setup.sh instead.
file(READ ${HEADER} header)
set(refuse "    -*)\n\techo Unrecognized flag : \"\\$1\" >&2\n\tMS_Help\n\texit 1\n\t;;\n")
string(FIND "${header}" "${refuse}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "make-installer: ${HEADER} has no unknown-option branch where expected; check the makeself version")
endif()
string(REPLACE "${refuse}" "    -*)\n\tbreak ;;\n" header "${header}")
file(WRITE ${WORK}/makeself-header.sh "${header}")

# sh runs the script, so a temporary folder mounted noexec does not stop the installation.
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(
  COMMAND ${MAKESELF} --header ${WORK}/makeself-header.sh --nox11 --noprogress --sha256 --complevel 6 --quiet
          ${stage} ${OUT}.tmp "Quenbrastile ${VERSION}" sh ./setup.sh
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "make-installer: makeself failed (${rc})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${WORK})
