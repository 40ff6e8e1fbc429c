# Packaging: the man pages, the udev rule, the systemd user unit, the AppStream metainfo and
# the package documents, installed by `cmake --install` beside the programs, the desktop
# entry and the icons; and the Debian package (CPack, DEB generator) that
# scripts/package-linux makes from the same install rules, so both hold the same files.
include(GNUInstallDirs)

set(PENDRA_MAINTAINER "Pendra maintainers <maintainers@users.noreply.c-seed-3ecc43a6.example>")
set(PENDRA_APPSTREAM_ID "org.pendra.Pendra" CACHE STRING "AppStream component ID of the metainfo file")
# Relative folders are taken under the install prefix. udev reads rules only from
# /usr/lib/udev/rules.d and /etc/udev/rules.d, so a /usr/local install may want an absolute
# folder here; systemd also reads user units from /usr/local/lib/systemd/user.
set(PENDRA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Folder of the udev rule")
set(PENDRA_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "Folder of the systemd user unit")

set(pendra_packaging_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pendra_packaging_dir})

# Man pages and the changelog are installed compressed (gzip -9n: no name, no time stamp, so
# the same source gives the same bytes).
set(pendra_man_pages pendra-sync vel-sim)
if(PENDRA_BUILD_GUI)
    list(APPEND pendra_man_pages pendra)
endif()
set(pendra_compressed)
foreach(page IN LISTS pendra_man_pages)
    set(source ${PROJECT_SOURCE_DIR}/man/${page}.1)
    set(output ${pendra_packaging_dir}/${page}.1.gz)
    add_custom_command(OUTPUT ${output}
                       COMMAND gzip -9n -c ${source} > ${output}
                       DEPENDS ${source}
                       COMMENT "Compressing the man page ${page}(1)")
    list(APPEND pendra_compressed ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_command(OUTPUT ${pendra_packaging_dir}/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${pendra_packaging_dir}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   COMMENT "Compressing the changelog")
list(APPEND pendra_compressed ${pendra_packaging_dir}/changelog.gz)
add_custom_target(pendra_packaging_files ALL DEPENDS ${pendra_compressed})

# The release date of the metainfo comes from the newest changelog entry
# (" -- name <address>  Wed, 30 Dec 2026 07:50:15 +0000").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog pendra_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT pendra_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry has no readable date")
endif()
set(pendra_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND pendra_month_names "${CMAKE_MATCH_2}" pendra_month)
math(EXPR pendra_month "${pendra_month} + 1")
math(EXPR pendra_day "${CMAKE_MATCH_1}")
set(pendra_year "${CMAKE_MATCH_3}")
string(REGEX REPLACE "^([0-9])$" "0\\1" pendra_month "${pendra_month}")
string(REGEX REPLACE "^([0-9])$" "0\\1" pendra_day "${pendra_day}")
set(PENDRA_RELEASE_DATE "${pendra_year}-${pendra_month}-${pendra_day}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/pendra.metainfo.xml.in
               ${pendra_packaging_dir}/${PENDRA_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${pendra_packaging_dir}/${PENDRA_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-pendra.rules DESTINATION ${PENDRA_UDEV_RULES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${pendra_packaging_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pendra)

# The user unit names pendra-sync by its full path under the prefix of the installation
# itself (cmake --install --prefix, or /usr for the package), so it is written at install
# time, not at configure time.
install(CODE "set(pendra_unit_template [[${PROJECT_SOURCE_DIR}/packaging/pendra-sync-watch.service.in]])
set(pendra_unit_staging [[${pendra_packaging_dir}/unit]])
set(pendra_unit_dir [[${PENDRA_SYSTEMD_USER_UNIT_DIR}]])
set(pendra_bin_dir [[${CMAKE_INSTALL_BINDIR}]])")
install(CODE [[
if(NOT IS_ABSOLUTE "${pendra_bin_dir}")
    set(pendra_bin_dir "${CMAKE_INSTALL_PREFIX}/${pendra_bin_dir}")
endif()
if(NOT IS_ABSOLUTE "${pendra_unit_dir}")
    set(pendra_unit_dir "${CMAKE_INSTALL_PREFIX}/${pendra_unit_dir}")
endif()
set(PENDRA_SYNC_PATH "${pendra_bin_dir}/pendra-sync")
configure_file("${pendra_unit_template}" "${pendra_unit_staging}/pendra-sync-watch.service" @ONLY)
file(INSTALL DESTINATION "${pendra_unit_dir}" TYPE FILE FILES "${pendra_unit_staging}/pendra-sync-watch.service")
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pendra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pendra")
set(CPACK_PACKAGE_CONTACT "${PENDRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "synchronise VEL barcode collectors with files and spreadsheets")
set(CPACK_PACKAGE_DESCRIPTION "Pendra gets the scans off handheld VEL barcode data collectors. It finds
the collectors on USB and Bluetooth serial ports, downloads the records they
store and writes one line of text per record to a file, or types the lines
into LibreOffice Calc or a text editor. It can erase a collector after a
download, set its clock, synchronise it as soon as it connects and accept
records that it sends on its own.

The package holds the window (pendra), the same work without a window
(pendra-sync, also as a systemd user service that watches for collectors),
a simulated collector (vel-sim), and a udev rule that lets the user at the
seat open the maker's USB collectors.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The destinations "Excel" and "NotePad": LibreOffice Calc and the first text editor found.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libreoffice-calc, mousepad | gedit | gnome-text-editor | kate | kwrite | pluma | featherpad")
# On Wayland, Calc's window is a Wayland one only through its GTK 3 plug-in.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libreoffice-gtk3")
# Installed with DESTDIR into the staging folder and /usr as the prefix, so that install-time
# code sees the prefix the package has, whatever the build folder was configured with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
