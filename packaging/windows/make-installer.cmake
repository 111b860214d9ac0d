# Packs one per-user Windows installer with makensis; cmake/PackageWindows.cmake runs it with
# cmake -P.
# In: EXE, VERSION, APP_ID, ICON, NSI, MAKENSIS, STRIP (may be empty), WORK (a scratch folder
#     of its own), OUT.
foreach(name EXE VERSION APP_ID ICON NSI MAKENSIS WORK OUT)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "make-installer: ${name} is not set")
  endif()
endforeach()

# The file's version resource holds four numbers of at most 65535 each: the release's major,
# minor and patch, then 0 (pre-release and build parts have no place there; the full text is
# in the product version string).
if(NOT VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)([-+].*)?$")
  message(FATAL_ERROR "make-installer: '${VERSION}' is not a version")
endif()
set(numeric "")
foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  string(LENGTH "${part}" digits)
  if(digits GREATER 5 OR part GREATER 65535)
    message(FATAL_ERROR "make-installer: '${VERSION}' does not fit a Windows file version")
  endif()
  string(APPEND numeric "${part}.")
endforeach()
string(APPEND numeric "0")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The program without its debugging information: the installer is what users download.
file(COPY_FILE ${EXE} ${WORK}/quenbrastile.exe)
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-debug ${WORK}/quenbrastile.exe COMMAND_ERROR_IS_FATAL ANY)
endif()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
# -WX: a warning (an unused function, a missing file) fails the build as compiler warnings do.
# -NOCD: the script's folder is not the working folder; every path below is absolute.
execute_process(
  COMMAND ${MAKENSIS} -V2 -WX -NOCD -DVERSION=${VERSION} -DVERSION_NUMERIC=${numeric}
          -DPROGRAM=${WORK}/quenbrastile.exe -DAPP_ID=${APP_ID} -DICON=${ICON} -DOUTFILE=${OUT}.tmp ${NSI}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "make-installer: makensis failed (${rc})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${WORK})
