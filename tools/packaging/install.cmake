# What `cmake --install` puts where, in four components:
#   runtime  the middleware library, the prompt plug-in it loads, the p11-kit
#            module file, the PKCS#11 module link and the udev rule
#   dev      the public headers, the linker name and the pkg-config file
#   manager  both editions of the token manager (manager/CMakeLists.txt),
#            their desktop entries and icons
#   vtoken   the virtual token service and its systemd user unit
# Files that name installed paths (module file, desktop entries, pkg-config
# file, unit) are written at install time, so they name the prefix actually
# installed to (`cmake --install --prefix`, or /usr in the packages).

set(RX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/tools/packaging)

# Package names (also the names of the documentation directories).
set(RX_DEB_NAME_runtime librx7100-pkcs11-1)
set(RX_DEB_NAME_dev librx7100-pkcs11-dev)
set(RX_DEB_NAME_manager rx7100-manager)
set(RX_DEB_NAME_vtoken rx7100-vtoken)

pkg_get_variable(RX_P11KIT_CONFIGS p11-kit-1 p11_module_configs)
if(NOT RX_P11KIT_CONFIGS)
  set(RX_P11KIT_CONFIGS ${CMAKE_INSTALL_FULL_DATADIR}/p11-kit/modules)
endif()
set(RX_P11KIT_MODULE_DIR ${RX_P11KIT_CONFIGS} CACHE PATH "Where rx7100.module is installed")
pkg_get_variable(RX_UDEVDIR udev udevdir)
if(NOT RX_UDEVDIR)
  set(RX_UDEVDIR /lib/udev)
endif()
set(RX_UDEV_RULES_DIR ${RX_UDEVDIR}/rules.d CACHE PATH "Where the udev rule is installed")

# Installs TEMPLATE (without its .in) into DEST (absolute, or relative to the
# prefix) with @RX_*@ replaced at install time: RX_PREFIX, RX_LIBDIR,
# RX_BINDIR, RX_INCLUDEDIR and RX_MANAGER_DIR are the full installed paths.
function(rx_install_configured template dest component)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(out ${CMAKE_BINARY_DIR}/install-time/${component}/${name})
  install(CODE "
    set(RX_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair \"LIBDIR;${CMAKE_INSTALL_LIBDIR}\" \"BINDIR;${CMAKE_INSTALL_BINDIR}\"
                 \"INCLUDEDIR;${CMAKE_INSTALL_INCLUDEDIR}\" \"MANAGER_DIR;${RX_MANAGER_ROOT}\"
                 \"DEST;${dest}\")
      list(GET pair 0 key)
      list(GET pair 1 value)
      if(IS_ABSOLUTE \"\${value}\")
        set(RX_\${key} \"\${value}\")
      else()
        set(RX_\${key} \"\${CMAKE_INSTALL_PREFIX}/\${value}\")
      endif()
    endforeach()
    set(RX_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${template}\" \"${out}\" @ONLY)
    file(INSTALL DESTINATION \"\${RX_DEST}\" TYPE FILE FILES \"${out}\")
  " COMPONENT ${component})
endfunction()

# Compresses SRC into OUT as Debian wants it (best, no name or time stamp).
function(rx_gzip src out)
  execute_process(COMMAND gzip -9nc ${src} OUTPUT_FILE ${out} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip of ${src} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)

# ---- runtime ----
install(TARGETS rx7100_pkcs11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime NAMELINK_COMPONENT dev)
# The middleware loads the prompt plug-in by file name, from the loader's
# path or from its own directory.
install(TARGETS TouchNotice LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
# PKCS#11 modules live in LIBDIR/pkcs11 (p11-kit's module path); the link
# there names the library by its soname, so the module needs no -dev package.
get_target_property(RX_P11_SOVERSION rx7100_pkcs11 SOVERSION)
set(RX_P11_SONAME librx7100_pkcs11.so.${RX_P11_SOVERSION})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/pkcs11)
file(CREATE_LINK ../${RX_P11_SONAME} ${CMAKE_BINARY_DIR}/packaging/pkcs11/librx7100_pkcs11.so SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/pkcs11/librx7100_pkcs11.so
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkcs11 COMPONENT runtime)
rx_install_configured(${RX_PACKAGING_DIR}/rx7100.module.in ${RX_P11KIT_MODULE_DIR} runtime)
install(FILES ${RX_PACKAGING_DIR}/70-rx7100.rules DESTINATION ${RX_UDEV_RULES_DIR} COMPONENT runtime)
# The devices the package serves, for software centres.
install(FILES ${RX_PACKAGING_DIR}/org.rx7100.librx7100_pkcs11.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT runtime)

# ---- dev ----
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rx7100
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
rx_install_configured(${RX_PACKAGING_DIR}/rx7100-skf.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)

# ---- manager: desktop entries and icons of both editions ----
foreach(edition admin user)
  rx_install_configured(${RX_PACKAGING_DIR}/rx7100-${edition}.desktop.in
                        ${CMAKE_INSTALL_DATADIR}/applications manager)
  install(FILES ${CMAKE_BINARY_DIR}/manager/artwork/image/app.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
          RENAME rx7100-${edition}.png COMPONENT manager)
endforeach()

# ---- vtoken ----
if(TARGET rx7100-vtoken)
  install(TARGETS rx7100-vtoken RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vtoken)
  rx_install_configured(${RX_PACKAGING_DIR}/rx7100-vtoken.service.in lib/systemd/user vtoken)
  rx_gzip(${RX_PACKAGING_DIR}/rx7100-vtoken.1 ${CMAKE_BINARY_DIR}/packaging/rx7100-vtoken.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/rx7100-vtoken.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT vtoken)
endif()

# ---- the copyright and changelog every package carries ----
set(RX_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
rx_gzip(${RX_PACKAGING_DIR}/changelog ${RX_CHANGELOG})
# lintian: the packages are not uploads to Debian (no bugs to close), and
# the prompt plug-in is loaded by its unversioned file name on purpose.
set(RX_LINTIAN_OVERRIDE_runtime "shared-library-lacks-version *libTouchNotice.so*")
foreach(component runtime dev manager vtoken)
  set(pkg ${RX_DEB_NAME_${component}})
  install(FILES ${RX_PACKAGING_DIR}/copyright ${RX_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
  set(overrides "${pkg}: initial-upload-closes-no-bugs\n")
  if(RX_LINTIAN_OVERRIDE_${component})
    string(APPEND overrides "${pkg}: ${RX_LINTIAN_OVERRIDE_${component}}\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/lintian/${pkg} "${overrides}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian/${pkg}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endforeach()
