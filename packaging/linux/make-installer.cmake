# Packs one per-user installer; cmake/Package.cmake runs it with cmake -P.
# In: EXE, VERSION, LABEL, DATE, SHARE, PACKAGING, APP_ID, MAKESELF, HEADER, STRIP (may be empty),
#     WORK (a scratch folder of its own), OUT.
foreach(name EXE VERSION LABEL DATE SHARE PACKAGING APP_ID MAKESELF HEADER WORK OUT)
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

# The extraction folder. makeself names it "$TMPDIR/selfgz$$$RANDOM", and under /bin/sh (dash)
# $RANDOM is empty: another user of a shared /tmp could make that folder first and so stop every
# installation. mktemp makes a folder of its own under a name nobody can guess; with "-p" the
# header's own mkdir accepts the folder that exists, and an empty name (mktemp failed) still
# ends in the header's "Cannot create target directory". The header leaves the folder behind
# when it stops early (a failed checksum, too little space), so it goes on every exit.
set(predictable "\ttmpdir=\"\\$TMPROOT/selfgz\\$\\$\\$RANDOM\"\n\tdashp=\"\"\n")
string(FIND "${header}" "${predictable}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "make-installer: ${HEADER} does not name its extraction folder where expected; check the makeself version")
endif()
string(REPLACE "${predictable}"
       "\ttmpdir=\\`mktemp -d \"\\$TMPROOT/selfgz.XXXXXXXXXX\"\\` || tmpdir=\n\tdashp=\"-p\"\n\ttrap 'rm -rf \"\\$tmpdir\"' EXIT\n"
       header "${header}")

# The update guard goes first, right after the interpreter line. The header is the body of
# makeself's unquoted here-document, so the guard's own \\, $ and ` are escaped for it; only the
# unpacked size ($USIZE, which makeself fills in) is left for makeself to expand.
file(READ ${PACKAGING}/update-guard.sh guard)
string(REPLACE "\\" "\\\\" guard "${guard}")
string(REPLACE "$" "\\$" guard "${guard}")
string(REPLACE "`" "\\`" guard "${guard}")
string(REPLACE "@QB_VERSION@" "${VERSION}" guard "${guard}")
string(REPLACE "@QB_UNPACKED_KB@" "$USIZE" guard "${guard}")
set(shebang "cat << EOF  > \"$archname\"\n#!/bin/sh\n")
string(FIND "${header}" "${shebang}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "make-installer: ${HEADER} does not start with the interpreter line where expected")
endif()
string(REPLACE "${shebang}" "${shebang}${guard}" header "${header}")
file(WRITE ${WORK}/makeself-header.sh "${header}")

# sh runs the script, so a temporary folder mounted noexec does not stop the installation.
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
execute_process(
  COMMAND ${MAKESELF} --header ${WORK}/makeself-header.sh --nox11 --noprogress --sha256 --complevel 6 --quiet
          ${stage} ${OUT}.tmp "${LABEL}" sh ./setup.sh
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "make-installer: makeself failed (${rc})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${WORK})
