# Warnings are errors for our own targets. Third-party headers come in as SYSTEM includes.
add_library(qb_warnings INTERFACE)
target_compile_options(qb_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
  -Wformat=2)
# -Wnull-dereference is left out: with optimisation GCC 12 reports it inside libstdc++ stream
# buffers for ordinary istreambuf_iterator reads, so it flags correct code.


# Every library of ours: warnings, C++20, include root at src/.
function(qb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose code has not arrived yet still gets its target, so dependents link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qb_warnings)
endfunction()

# Sources of a folder: every .cpp, minus platform files for other systems and, when the
# shell is not built, the shell's files. Windows builds take the *_win32.cpp files and the
# WebView2 shell (*_webview2.cpp) and leave out *_linux.cpp, *_linux_gui.cpp and the GTK shell
# (*_gtk.cpp); every other build does the opposite.
function(qb_folder_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_(linux|linux_gui|gtk)\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_(win32|webview2)\\.cpp$")
  endif()
  if(NOT QB_BUILD_SHELL)
    list(FILTER srcs EXCLUDE REGEX "_(gtk|linux_gui|webview2)\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
