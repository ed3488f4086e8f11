# Room icons: chosen pictures are read with libpng, libjpeg-turbo and libwebp (orientation by
# libexif) and icons are written as PNG. The room tests run the product-server stand-in.
pkg_check_modules(FENLA_ROOM_IMAGES REQUIRED IMPORTED_TARGET GLOBAL libpng libjpeg libwebp libwebpdemux
                  libexif)
list(APPEND FENLA_DESKTOP_PRIVATE_DEPS PkgConfig::FENLA_ROOM_IMAGES)
list(APPEND FENLA_DESKTOP_TEST_DEPS sim_product PkgConfig::FENLA_ROOM_IMAGES)
# The tests also write WebP files with an EXIF chunk.
pkg_check_modules(FENLA_ROOM_TEST_IMAGES REQUIRED IMPORTED_TARGET libwebpmux)
list(APPEND FENLA_DESKTOP_TEST_DEPS PkgConfig::FENLA_ROOM_TEST_IMAGES)
