# Packs one per-user Windows installer with makensis; cmake/PackageWindows.cmake runs it with
# cmake -P.
# In: EXE, VERSION, NUMERIC (the same as a Windows file version a.b.c.d, from
#     qb_windows_file_version), APP_ID, ICON, NSI, MAKENSIS, STRIP (may be empty), LOADER
#     (WebView2Loader.dll, may be empty), WORK (a scratch folder of its own), OUT.
foreach(name EXE VERSION NUMERIC APP_ID ICON NSI MAKENSIS WORK OUT)
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "make-installer: ${name} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The program without its debugging information: the installer is what users download.
file(COPY_FILE ${EXE} ${WORK}/quenbrastile.exe)
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-debug ${WORK}/quenbrastile.exe COMMAND_ERROR_IS_FATAL ANY)
endif()
# The loader is Microsoft's file and goes in as it came (it is signed).
set(loader_define "")
if(LOADER)
  if(NOT EXISTS ${LOADER})
    message(FATAL_ERROR "make-installer: ${LOADER} is missing")
  endif()
  set(loader_define -DLOADER=${LOADER})
endif()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
# -WX: a warning (an unused function, a missing file) fails the build as compiler warnings do.
# -NOCD: the script's folder is not the working folder; every path below is absolute.
execute_process(
  COMMAND ${MAKENSIS} -V2 -WX -NOCD -DVERSION=${VERSION} -DVERSION_NUMERIC=${NUMERIC}
          -DPROGRAM=${WORK}/quenbrastile.exe ${loader_define} -DAPP_ID=${APP_ID} -DICON=${ICON}
          -DOUTFILE=${OUT}.tmp ${NSI}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "make-installer: makensis failed (${rc})")
endif()
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE_RECURSE ${WORK})
