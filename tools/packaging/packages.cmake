# Debian packages, one per install component, made by CPack from the same
# install as `cmake --install` (prefix /usr): `cpack -G DEB` in the build
# tree. tools/package-test.sh builds them, runs lintian on them and installs
# them into a fresh root.
set(CPACK_GENERATOR DEB)
# cpack (like `make install`) builds nothing itself: tools/package-test.sh
# builds the installed targets first, without the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME rx7100)
set(CPACK_PACKAGE_VENDOR "RX7100 project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the packages are not native (the changelog's first
# entry names the same version).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "RX7100 maintainers <rx7100@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Some destinations are absolute (p11-kit's module directory, udev's rules).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev manager vtoken)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The manager links the library of the runtime package, found in the tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${RX_DEB_NAME_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "p11-kit, p11-kit-modules")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gnutls-bin, rx7100-manager, rx7100-vtoken")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${RX_PACKAGING_DIR}/deb/runtime/postinst ${RX_PACKAGING_DIR}/deb/runtime/postrm
  ${RX_PACKAGING_DIR}/deb/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"middleware and PKCS#11 module for RX7100 USB tokens
The librx7100_pkcs11 library talks to RX7100 USB tokens over HID and SCSI
and offers the GM/T 0016 token API (SKF_*, VKF_*) and a PKCS#11 module.
The module is registered with p11-kit, so GnuTLS programs and NSS through
p11-kit-proxy find it. A udev rule gives the logged-in user access to the
tokens. Also contains the X11 fingerprint prompt plug-in libTouchNotice.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${RX_DEB_NAME_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "libp11-kit-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files of the RX7100 token middleware
Headers of the GM/T 0016 token API (SKF_*, VKF_*) and the PKCS#11 vendor
extensions, the linker name of librx7100_pkcs11 and the pkg-config file
rx7100-skf.")

set(CPACK_DEBIAN_MANAGER_PACKAGE_NAME ${RX_DEB_NAME_manager})
set(CPACK_DEBIAN_MANAGER_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_MANAGER_DEPENDS runtime)
set(CPACK_COMPONENT_MANAGER_DESCRIPTION
"token manager for RX7100 USB tokens
RX7100Admin (administrator edition) and RX7100User (user edition) list
tokens with their applications, containers and certificates, change and
unblock PINs, import and export certificates, manage token files and
fingerprints and initialise tokens.")

set(CPACK_DEBIAN_VTOKEN_PACKAGE_NAME ${RX_DEB_NAME_vtoken})
set(CPACK_DEBIAN_VTOKEN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VTOKEN_PACKAGE_SUGGESTS "${RX_DEB_NAME_runtime}")
set(CPACK_COMPONENT_VTOKEN_DESCRIPTION
"virtual RX7100 token service
rx7100-vtoken runs software RX7100 tokens on a virtual USB bus. Programs
that load the RX7100 middleware use them like real tokens, through the
service's directory named by RX7100_VTOKEN or the service's default
directory.")

include(CPack)
