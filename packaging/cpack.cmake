# The Debian package: `cpack -G DEB` in the build folder (scripts/package) makes
# zentrova_<version>_amd64.deb from what `cmake --install` installs, always below /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrova)
set(CPACK_PACKAGE_VENDOR "The Zentrova developers")
set(CPACK_PACKAGE_CONTACT "${ZENTROVA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut a very large BMP, TIFF, JPEG, PNG or JPEG 2000 image into a grid of JPEG segments")
set(CPACK_PACKAGE_DESCRIPTION
  "Zentrova cuts a very large image (a 24-bit BMP, a TIFF or BigTIFF, a JPEG\n"
  "or a PNG) into a square, power-of-two grid of 256x256 JPEG segments named\n"
  "Segment_<power>_<column>_<row>.jpg,\n"
  "ready for a later tiled-image assembly step. It streams the source straight\n"
  "from disk, one cell at a time, so the image may be far larger than memory,\n"
  "and it reports the grid exponent that the assembly step needs.\n"
  ".\n"
  "From the shell it can also make a zoomable tile pyramid: every lower level\n"
  "of the grid, each tile the average of four above, in the same folder (a\n"
  "standard XYZ tile layout) or as a Deep Zoom (.dzi) or static IIIF Image\n"
  "API 3.0 level 0 pyramid of the image's own extent, and an offline\n"
  "viewer page, index.html, to pan and zoom the image in a web browser.\n"
  ".\n"
  "The package holds the window (zentrova) and the same pass for the shell\n"
  "(zentrova-cli). The segments go to a fresh numbered folder under Zentrova\n"
  "in the user's pictures folder.\n"
  ".\n"
  "On a cluster, zentrova-slurm cuts one image as the tasks of a Slurm job\n"
  "array and gathers them, byte for byte the files of one run.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTROVA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZENTROVA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the window's font and the Qt platform
# plugins. On Debian 12 the X11 plugin comes with libqt6gui6, which dpkg-shlibdeps finds
# anyway; Wayland's is in qt6-wayland.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
