# The Debian package: `cpack -G DEB` in the build folder writes vantrel_VERSION_ARCH.deb, which
# installs everything `cmake --install` does, under /usr. Its dependencies on shared libraries
# are worked out by dpkg-shlibdeps (dpkg-dev) from the programs themselves.
set(VANTREL_PACKAGE_MAINTAINER "The Vantrel developers <maintainers@vantrel.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vantrel developers")
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replace one colour by another across BMP, JPEG and PNG pictures")
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrel recolours a batch of pictures at once: every pixel within a tolerance of a FROM
colour becomes exactly a TO colour, in every listed BMP, JPEG and PNG file, written over the file or
beside it as an edited_ copy. It has a window program, vantrel, and a command for scripts and
many files, vantrel-batch.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VANTREL_BUILD_UI)
  # Qt's libraries only recommend the platform plugins, without which no window opens.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()

include(CPack)
