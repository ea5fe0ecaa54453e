# vantrel_library(<name> SOURCES ... DEPS ...)
#
# One library per folder; a layer links only to the layers below it. The in-tree programs and tests link the
# static library <name>. A layer of VANTREL_INSTALLED_LAYERS is also built as a shared library <name>_shared
# (libvantrel-<name>.so.<major>) from the same objects, and both are installed with the folder's headers under
# include/vantrel/<folder>/ and exported as Vantrel::<name> (shared) and Vantrel::<name>_static.
#
# The headers include each other by bare name ("duxJSON.h"), so a consumer's include path holds each folder it
# uses (include/vantrel/<folder>, carried by the targets and the pkg-config files) besides include/, where
# <vantrel/<folder>/<header>> names them unambiguously. The build tree offers the same two forms.

# A build with a sanitizer makes libraries that need its run-time in the program that loads them, and the
# run-time must come first in that program: installed consumers link it through the exported targets.
set(VANTREL_SANITIZER_LINK_OPTIONS)
if(VANTREL_SANITIZE)
  set(VANTREL_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
elseif(VANTREL_TSAN)
  set(VANTREL_SANITIZER_LINK_OPTIONS -fsanitize=thread)
endif()

# The pkg-config modules behind the imported targets the layers link (Threads: -pthread in Libs.private).
set(VANTREL_PC_OpenSSL::SSL openssl)
set(VANTREL_PC_OpenSSL::Crypto libcrypto)
set(VANTREL_PC_ZLIB::ZLIB zlib)
set(VANTREL_PC_CURL::libcurl libcurl)
set(VANTREL_PC_PkgConfig::GNUTLS gnutls)
set(VANTREL_PC_PkgConfig::LIBSECRET libsecret-1)
set(VANTREL_PC_PkgConfig::NGHTTP2 libnghttp2)
set(VANTREL_PC_PkgConfig::LIBICAL libical)
set(VANTREL_PC_nlohmann_json::nlohmann_json nlohmann_json)

# A program's RUNPATH reaches only the libraries it links itself, not what those link in turn: installed into a
# prefix the loader does not search (~/.local, /opt/...), the libraries find each other beside themselves. The
# Debian packages install into the system's library folder and go without (scripts/package.sh).
option(VANTREL_LIBRARY_RPATH "Installed shared libraries look for each other in their own folder (\$ORIGIN)" ON)

set(VANTREL_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(VANTREL_INSTALL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vantrel)
set(VANTREL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

function(vantrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)

  if(NOT name IN_LIST VANTREL_INSTALLED_LAYERS)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    vantrel_defaults(${name})
    return()
  endif()

  # <vantrel/<folder>/...> in the build tree: a link to the source folder.
  file(MAKE_DIRECTORY ${VANTREL_BUILD_INCLUDE_DIR}/vantrel)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${VANTREL_BUILD_INCLUDE_DIR}/vantrel/${folder} SYMBOLIC)

  # Compiled once for both libraries (position-independent code is on for the whole build).
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_objects PRIVATE ${ARG_DEPS})
  vantrel_defaults(${name}_objects)

  set(shared_deps)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep IN_LIST VANTREL_INSTALLED_LAYERS)
      list(APPEND shared_deps ${dep}_shared)
    else()
      list(APPEND shared_deps ${dep})
    endif()
  endforeach()

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(${name}_shared PUBLIC ${shared_deps})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME vantrel-${name} EXPORT_NAME ${name}_static)
  set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME vantrel-${name} EXPORT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(VANTREL_LIBRARY_RPATH)
    set_target_properties(${name}_shared PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  foreach(target ${name} ${name}_shared)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${VANTREL_BUILD_INCLUDE_DIR}>
      $<INSTALL_INTERFACE:${VANTREL_INSTALL_INCLUDE_DIR}/${folder}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    if(VANTREL_SANITIZER_LINK_OPTIONS)
      target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:${VANTREL_SANITIZER_LINK_OPTIONS}>)
    endif()
  endforeach()

  install(TARGETS ${name}_shared EXPORT VantrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev)
  install(TARGETS ${name} EXPORT VantrelStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${headers} DESTINATION ${VANTREL_INSTALL_INCLUDE_DIR}/${folder} COMPONENT dev)

  # pkg-config: vantrel-<name>; the layers below are public (their headers are included), the rest private.
  set(requires)
  set(requires_private)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep IN_LIST VANTREL_INSTALLED_LAYERS)
      list(APPEND requires vantrel-${dep})
    elseif(DEFINED VANTREL_PC_${dep})
      list(APPEND requires_private ${VANTREL_PC_${dep}})
    elseif(NOT dep STREQUAL "Threads::Threads")
      message(FATAL_ERROR "vantrel_library(${name}): no pkg-config module known for ${dep}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires_private)
  list(JOIN requires ", " VANTREL_PC_REQUIRES)
  list(JOIN requires_private ", " VANTREL_PC_REQUIRES_PRIVATE)
  list(JOIN VANTREL_SANITIZER_LINK_OPTIONS " " VANTREL_PC_LINK_OPTIONS)
  # Relocatable: the prefix is found from the file's own place, so a copied or --prefix install works too.
  file(RELATIVE_PATH VANTREL_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VANTREL_PC_PREFIX_FROM_PCDIR "${VANTREL_PC_PREFIX_FROM_PCDIR}")
  set(VANTREL_PC_NAME ${name})
  set(VANTREL_PC_FOLDER ${folder})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/vantrel-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vantrel-${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
