# What the launcher, the software-centre description and the Debian package say about the
# product beyond product.json: where it lives, its licence, who packages it, and its releases.
string(JSON CORVANTA_PRODUCT_NAME GET "${CORVANTA_PRODUCT_JSON}" name)
set(CORVANTA_HOMEPAGE "https://corvanta.com" CACHE STRING "Product home page (screenshots live under it)")
set(CORVANTA_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING "SPDX licence of the product")
set(CORVANTA_PACKAGE_MAINTAINER "Corvanta developers <dev@corvanta.com>"
    CACHE STRING "Maintainer named in the Debian package")

# Newest first: "version|date|what changed". A package for shipping (scripts/package.sh) needs
# a row for product.json's version, so a version bump cannot ship without its date and its
# changelog line; other builds of a version without one are dated today as a development build.
option(CORVANTA_REQUIRE_RELEASE "Refuse a product.json version without a release row" OFF)
set(CORVANTA_RELEASES
  "0.9.18|2026-12-16|Linux 桌面版：安装包、应用菜单与图标、开机自启。")

set(CORVANTA_RELEASE_DATE "")
set(CORVANTA_METAINFO_RELEASES "")
set(CORVANTA_DEBIAN_CHANGELOG "")
foreach(row IN LISTS CORVANTA_RELEASES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 version)
  list(GET fields 1 date)
  list(GET fields 2 change)
  if(NOT date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    message(FATAL_ERROR "cmake/release.cmake: release ${version} needs a date as YYYY-MM-DD")
  endif()
  if(version STREQUAL CORVANTA_PRODUCT_VERSION)
    set(CORVANTA_RELEASE_DATE ${date})
  endif()
  string(APPEND CORVANTA_METAINFO_RELEASES
         "    <release version=\"${version}\" date=\"${date}\"/>\n")
  execute_process(COMMAND date -u -R -d "${date} 12:00"
                  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND CORVANTA_DEBIAN_CHANGELOG
         "corvanta (${version}) stable; urgency=medium\n\n  * ${change}\n\n"
         " -- ${CORVANTA_PACKAGE_MAINTAINER}  ${stamp}\n\n")
endforeach()
if(NOT CORVANTA_RELEASE_DATE)
  if(CORVANTA_REQUIRE_RELEASE)
    message(FATAL_ERROR "cmake/release.cmake: product.json's version ${CORVANTA_PRODUCT_VERSION} "
                        "has no row in CORVANTA_RELEASES")
  endif()
  message(WARNING "product.json's version ${CORVANTA_PRODUCT_VERSION} has no release row: "
                  "a development build, dated today")
  string(TIMESTAMP CORVANTA_RELEASE_DATE "%Y-%m-%d" UTC)
  execute_process(COMMAND date -u -R
                  OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(PREPEND CORVANTA_METAINFO_RELEASES
         "    <release version=\"${CORVANTA_PRODUCT_VERSION}\" date=\"${CORVANTA_RELEASE_DATE}\"/>\n")
  string(PREPEND CORVANTA_DEBIAN_CHANGELOG
         "corvanta (${CORVANTA_PRODUCT_VERSION}) stable; urgency=medium\n\n  * 开发版本。\n\n"
         " -- ${CORVANTA_PACKAGE_MAINTAINER}  ${stamp}\n\n")
endif()
string(STRIP "${CORVANTA_METAINFO_RELEASES}" CORVANTA_METAINFO_RELEASES)
