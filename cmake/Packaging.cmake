# The Debian packages, made by `cpack -G DEB` in a release build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh):
#   vantrel         the window and the command-line tools, their manuals, the completion, desktop entry, icon and
#                   AppStream metadata (component "vantrel", the default one);
#   libvantrel0     the shared libraries (component "libs");
#   libvantrel-dev  headers, static libraries, the .so links, the CMake package and the pkg-config files
#                   (component "dev"): kept apart, as Debian keeps what programs run from what developers build with.
# The programs link the static libraries, so the window needs nothing but the system's libraries.

set(VANTREL_MAINTAINER "Vantrel maintainers <maintainers@users.noreply.c-seed-60e888b5.example>"
  CACHE STRING "Maintainer named in the Debian packages")
set(VANTREL_PACKAGES vantrel libvantrel0 libvantrel-dev)
set(VANTREL_PACKAGE_COMPONENTS vantrel libs dev)
set(VANTREL_PACKAGE_DATE "Thu, 17 Dec 2026 00:00:00 +0000")

# Every package carries its copyright file and a changelog (a native package: changelog.gz).
foreach(package component IN ZIP_LISTS VANTREL_PACKAGES VANTREL_PACKAGE_COMPONENTS)
  set(doc ${PROJECT_BINARY_DIR}/debian-doc/${package})
  file(MAKE_DIRECTORY ${doc})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${doc}/copyright COPYONLY)
  set(VANTREL_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${doc}/changelog failed")
  endif()
  install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vantrel libs dev)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The run-time dependencies are those of the libraries the files link, as dpkg-shlibdeps finds them; our own
# shared libraries link each other and are looked up in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)

set(CPACK_DEBIAN_VANTREL_PACKAGE_NAME vantrel)
set(CPACK_DEBIAN_VANTREL_PACKAGE_SECTION utils)
# A colour emoji font for summaries with emoji; xdg-open opens the sign-in page in the browser.
set(CPACK_DEBIAN_VANTREL_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, xdg-utils")
set(CPACK_DEBIAN_VANTREL_DESCRIPTION "desktop client for the Google Calendar API
Vantrel browses and edits Google calendars and their events: sign in with a
Google account in the browser (OAuth2) or as a service account, filter and
order events, ask for the changes since a sync token, and run any single
Calendar API operation from a console that shows the raw JSON reply.
.
The package also holds the command-line tools: vantrel-api (one Calendar API
operation, with bash completion), vantrel-sandbox (a local stand-in for the
Calendar API and its OAuth2 provider), vantrel-oauth2, vantrel-jwt,
vantrel-fetch and vantrel-hpack.")

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libvantrel0)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
# A shlibs file tells dpkg-shlibdeps of other packages what to depend on; the ldconfig trigger refreshes the
# linker cache once per dpkg run.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_LIBS_DESCRIPTION "Google Calendar API client libraries of Vantrel
The component stack under the Vantrel calendar client, one shared library
per layer: the Calendar service client (calendar), Google Cloud access
(cloud), the OAuth2 authorization-code client (oauth2), JSON Web Tokens
(jwt), an HTTP/2 client (http) over a TCP/TLS transport (transport), a JSON
library (json), foundation helpers (base), and a local stand-in for the
Calendar API to test against (sandbox).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What the CMake package and the pkg-config files name as dependencies, and the headers' own includes.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvantrel0 (= ${PROJECT_VERSION}), libssl-dev, zlib1g-dev, \
libcurl4-openssl-dev | libcurl-dev, libgnutls28-dev, libsecret-1-dev, libnghttp2-dev, libical-dev, \
nlohmann-json3-dev, pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Google Calendar API client libraries of Vantrel (development files)
Headers (include/vantrel/<layer>/), static libraries, the CMake package
(find_package(Vantrel CONFIG) with the targets Vantrel::calendar, cloud,
oauth2, jwt, http, json, base and sandbox) and pkg-config files
(vantrel-calendar, ...) of the Vantrel libraries.")

include(CPack)
