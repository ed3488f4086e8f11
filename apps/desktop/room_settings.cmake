# Room icons: chosen pictures are read with libpng, libjpeg-turbo and libwebp (orientation by
# libexif) and icons are written as PNG. libwebp and libexif are loaded by the first picture read
# (room_images_lazy.cpp). The room tests run the product-server stand-in.
pkg_check_modules(FENLA_ROOM_IMAGES REQUIRED IMPORTED_TARGET GLOBAL libpng libjpeg)
pkg_check_modules(FENLA_ROOM_LAZY_IMAGES REQUIRED IMPORTED_TARGET GLOBAL libwebp libwebpdemux
                  libexif)
fenla_lazy_library(fenla_room_images STUBS ${CMAKE_CURRENT_LIST_DIR}/room_images_lazy.cpp
                   PACKAGE PkgConfig::FENLA_ROOM_LAZY_IMAGES)
list(APPEND FENLA_DESKTOP_PRIVATE_DEPS PkgConfig::FENLA_ROOM_IMAGES fenla_room_images)
list(APPEND FENLA_DESKTOP_TEST_DEPS sim_product PkgConfig::FENLA_ROOM_IMAGES)
# The tests also write WebP files with an EXIF chunk.
pkg_check_modules(FENLA_ROOM_TEST_IMAGES REQUIRED IMPORTED_TARGET libwebp libwebpmux)
list(APPEND FENLA_DESKTOP_TEST_DEPS PkgConfig::FENLA_ROOM_TEST_IMAGES)
