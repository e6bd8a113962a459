# The Debian package: `cpack -G DEB` in the build folder (scripts/package) makes
# zentrova_<version>_amd64.deb from what `cmake --install` installs, always below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrova)
set(CPACK_PACKAGE_VENDOR "The Zentrova developers")
set(CPACK_PACKAGE_CONTACT "${ZENTROVA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut a very large BMP image into a grid of JPEG segments")
set(CPACK_PACKAGE_DESCRIPTION
  "Zentrova cuts a very large 24-bit BMP image into a square, power-of-two grid of\n"
  "256x256 JPEG segments named Segment_<power>_<column>_<row>.jpg, ready for a later\n"
  "tiled-image assembly step. It streams the source straight from disk, one cell at a\n"
  "time, so the image may be far larger than memory, and it reports the grid exponent\n"
  "that the assembly step needs.\n"
  ".\n"
  "The package holds the window (zentrova) and the same pass for the shell\n"
  "(zentrova-cli). The segments go to a fresh numbered folder under Zentrova in the\n"
  "user's pictures folder.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTROVA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZENTROVA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the Qt platform plugins (the X11 one
# is in libqt6gui6 on Debian 12, Wayland's in qt6-wayland) and the window's font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6gui6, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
