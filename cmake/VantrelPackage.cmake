# What users install besides the programs: the CMake package and the libraries' exports, the manual pages, the
# bash completion of vantrel-api, the AppStream metadata, and the Debian packages made from all of it by CPack.

include(CMakePackageConfigHelpers)

# ---- the CMake package: find_package(Vantrel CONFIG) ----
install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_CMAKE_INSTALL_DIR} COMPONENT dev)
install(EXPORT VantrelStaticTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_CMAKE_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/VantrelConfig.cmake
  INSTALL_DESTINATION ${VANTREL_CMAKE_INSTALL_DIR})
# The libraries' interfaces change between major versions only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/VantrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/VantrelConfig.cmake ${PROJECT_BINARY_DIR}/cmake/VantrelConfigVersion.cmake
  DESTINATION ${VANTREL_CMAKE_INSTALL_DIR} COMPONENT dev)

# ---- manual pages, from each program's --help and --version ----
# Debian and the man-db both read them gzip-compressed; -n keeps the archive free of a time stamp.
find_program(VANTREL_HELP2MAN help2man)
find_program(VANTREL_GZIP gzip)
set(VANTREL_COMMANDS
  "vantrel|desktop client for the Google Calendar API"
  "vantrel-api|call one Google Calendar API operation from the command line"
  "vantrel-sandbox|local stand-in for the Google Calendar API and its OAuth2 provider"
  "vantrel-fetch|send one HTTP/2 request with Vantrel's HTTP client"
  "vantrel-hpack|encode and decode HPACK header blocks"
  "vantrel-jwt|sign a JSON Web Token"
  "vantrel-oauth2|run the OAuth2 authorization-code sign-in once")
foreach(entry IN LISTS VANTREL_COMMANDS)
  string(REGEX REPLACE "\\|.*" "" program "${entry}")
  if(TARGET ${program})
    target_compile_definitions(${program} PRIVATE VANTREL_VERSION="${PROJECT_VERSION}")
  endif()
endforeach()
if(VANTREL_HELP2MAN AND VANTREL_GZIP)
  set(pages)
  foreach(entry IN LISTS VANTREL_COMMANDS)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 what)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # Offscreen: the desktop program must not need a display to print its help.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${VANTREL_HELP2MAN} --no-info --section=1 --name=${what} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${VANTREL_GZIP} -9nf ${page}
      DEPENDS ${program}
      VERBATIM)
    list(APPEND pages ${page}.gz)
  endforeach()
  add_custom_target(vantrel_manuals ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man or gzip not found: no manual pages (scripts/deps.sh installs help2man)")
endif()

# ---- bash completion of vantrel-api, from the tool's own method table ----
set(VANTREL_API_COMPLETION ${PROJECT_BINARY_DIR}/completions/vantrel-api)
add_custom_command(OUTPUT ${VANTREL_API_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:vantrel-api> -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/vantrel-api.bash.in
          -DOUTPUT=${VANTREL_API_COMPLETION} -P ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
  DEPENDS vantrel-api ${PROJECT_SOURCE_DIR}/cmake/vantrel-api.bash.in ${PROJECT_SOURCE_DIR}/cmake/BashCompletion.cmake
  VERBATIM)
add_custom_target(vantrel_completion ALL DEPENDS ${VANTREL_API_COMPLETION})
install(FILES ${VANTREL_API_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# ---- AppStream metadata of the desktop program ----
set(VANTREL_METAINFO ${PROJECT_BINARY_DIR}/metainfo/io.github.vantrel.vantrel.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/app/desktop/io.github.vantrel.vantrel.metainfo.xml.in ${VANTREL_METAINFO} @ONLY)
install(FILES ${VANTREL_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

include(cmake/Packaging.cmake)
