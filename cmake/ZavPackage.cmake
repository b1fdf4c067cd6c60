# Install rules and the two Debian packages that scripts/package makes with CPack: "zavchat" (the client programs,
# their resources under share/zavchat, the desktop entry and icons) and "zavserver" (the server, its systemd
# unit and settings file).  Included last by the top-level CMakeLists, when every program target exists.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/resources/ZavResources.cmake)
set(pkg "${PROJECT_SOURCE_DIR}/packaging")
set(ZAV_SHARE_DIR "${CMAKE_INSTALL_DATADIR}/zavchat")
# Installing builds nothing by itself: scripts/package builds the programs it needs, not the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# ---- manual pages, from the programs' usage texts
set(man_dir "${CMAKE_BINARY_DIR}/man")
set(manpages)
foreach(page "zavchat;1;headless client of the ZAV chat system;client"
             "zavserver;8;ZAV chat server: token server, IM server and relays;server")
  list(GET page 0 name)
  list(GET page 1 section)
  list(GET page 2 summary)
  list(GET page 3 component)
  if(NOT TARGET ${name})
    continue()
  endif()
  set(out "${man_dir}/${name}.${section}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${pkg}/make-manpage.sh" $<TARGET_FILE:${name}> ${name} ${section} "${summary}" "${PROJECT_VERSION}"
            "${out}"
    DEPENDS ${name} "${pkg}/make-manpage.sh"
    COMMENT "Manual page ${name}(${section})" VERBATIM)
  list(APPEND manpages "${out}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT ${component})
endforeach()
add_custom_target(zav_manpages ALL DEPENDS ${manpages})

# ---- per package: copyright and a change log (a native package: "changelog.gz")
string(TIMESTAMP zav_date "%a, %d %b %Y 00:00:00 +0000" UTC)
foreach(package zavchat zavserver)
  set(log "${CMAKE_BINARY_DIR}/packaging/${package}/changelog")
  file(WRITE "${log}"
       "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Built from the zavChat sources.\n\n"
       " -- zavChat developers <dev@zavio.com>  ${zav_date}\n")
  add_custom_command(OUTPUT "${log}.gz" COMMAND gzip -9nf -k "${log}" DEPENDS "${log}" VERBATIM)
endforeach()
add_custom_target(zav_package_docs ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/zavchat/changelog.gz"
                                               "${CMAKE_BINARY_DIR}/packaging/zavserver/changelog.gz")
install(FILES "${pkg}/copyright" "${CMAKE_BINARY_DIR}/packaging/zavchat/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/zavchat" COMPONENT client)
install(FILES "${pkg}/copyright" "${CMAKE_BINARY_DIR}/packaging/zavserver/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/zavserver" COMPONENT server)

# ---- the client
foreach(program ChatZAV zavchat zavpost zavroomhall)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client)
  endif()
endforeach()
foreach(folder ${ZAV_RUNTIME_FOLDERS})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/${folder}" DESTINATION "${ZAV_SHARE_DIR}" COMPONENT client)
endforeach()
# Files laid beside ChatZAV by other parts of the build go to share/zavchat with the resources, under the same
# names: the Flash player for magic emoticons ("ruffle", from npm @ruffle-rs/ruffle) belongs here.  A missing one is
# skipped.
set(ZAV_CLIENT_EXTRA_FOLDERS ruffle)
if(TARGET ChatZAV)
  foreach(folder ${ZAV_CLIENT_EXTRA_FOLDERS})
    install(DIRECTORY "$<TARGET_FILE_DIR:ChatZAV>/${folder}" DESTINATION "${ZAV_SHARE_DIR}" COMPONENT client
            OPTIONAL)
  endforeach()
endif()
install(FILES "${pkg}/client/zavchat.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT client)
foreach(size 16 32 48 64 128 256)
  install(FILES "${pkg}/icons/zavchat-${size}.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME zavchat.png COMPONENT client)
endforeach()

# ---- the server
if(TARGET zavserver)
  install(TARGETS zavserver RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
  install(FILES "${pkg}/server/zavserver.service" DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES "${pkg}/server/zavserver.conf" DESTINATION /etc/zavserver COMPONENT server)
endif()

# Everything the two packages carry, for scripts/package to build.
add_custom_target(zav_package_programs)
add_dependencies(zav_package_programs zav_manpages zav_package_docs)
foreach(program ChatZAV zavchat zavpost zavroomhall zavserver)
  if(TARGET ${program})
    add_dependencies(zav_package_programs ${program})
  endif()
endforeach()

# ---- CPack: two Debian packages, their library dependencies found by dpkg-shlibdeps
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zavchat)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "zavChat developers <dev@zavio.com>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.zavio.com/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zavchat)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# The Chinese texts need a CJK font, which no library of the program names.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "Chinese instant-messaging client\nChatZAV signs in to a ZAV chat server, shows friends, crowds and rooms, and\nexchanges messages, calls and files.  zavchat is the same client without\nwindows, for scripts.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zavserver)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "server of the ZAV chat system\nzavserver runs the token server, the IM server, the media relay and the\npeer-link relay of the ZAV chat system as one systemd service.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${pkg}/server/conffiles;${pkg}/server/postinst;${pkg}/server/prerm;${pkg}/server/postrm")
include(CPack)
