# The kit: builders over kiln, the text input, pixel buffers, and the icons and logo compiled into
# the program. Run as a script (cmake -P) this file writes the embedded asset source instead.
set(FENLA_ICON_NAMES
    bell-ring captions check chevron-left chevron-right circle-dot copy download ellipsis house
    link log-in log-out mail panel-right pause play pencil phone phone-down trash-2 upload user
    users maximize-2 mic monitor app-window move-diagonal-2 mic-off minimize-2 monitor-off
    monitor-up moon phone-off plus settings user-plus video video-off x zap)

# The icon set's version the table was made from; another one fails the build.
set(FENLA_ICON_SET_VERSION 0.469.0)

# `path` as a C character list; with ENSURE_NEWLINE a final line break is added where missing.
function(fenla_embed_file out_var path)
  cmake_parse_arguments(A "ENSURE_NEWLINE" "" "" ${ARGN})
  file(READ "${path}" hex HEX)
  if(A_ENSURE_NEWLINE AND NOT hex MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${out_var}_SIZE ${size} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Inputs: ICON_DIR (the icon set), OWN_DIR (our own files), OUT.
  file(READ "${ICON_DIR}/../package.json" package)
  string(JSON version ERROR_VARIABLE no_version GET "${package}" version)
  if(no_version OR NOT version STREQUAL FENLA_ICON_SET_VERSION)
    message(FATAL_ERROR "lucide-static ${FENLA_ICON_SET_VERSION} is needed, found '${version}'; "
                        "run scripts/setup (npm ci)")
  endif()
  set(body "// Generated from the icon set and assets/; do not edit.\n#include \"fenla_desktop/kit/assets.h\"\n\nnamespace fenla_desktop::assets_data {\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(name ${FENLA_ICON_NAMES})
    if(EXISTS "${OWN_DIR}/${name}.svg")
      set(src "${OWN_DIR}/${name}.svg")
    else()
      set(src "${ICON_DIR}/${name}.svg")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "icon ${name} not found at ${src}; run scripts/setup (npm ci)")
    endif()
    fenla_embed_file(bytes "${src}" ENSURE_NEWLINE)
    string(APPEND body "const char kIcon${i}[] = {${bytes}};\n")
    string(APPEND table "    {\"icons/${name}.svg\", {kIcon${i}, ${bytes_SIZE}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  fenla_embed_file(logo "${OWN_DIR}/fenla-logo.svg")
  string(APPEND body "const char kLogoBytes[] = {${logo}};\n}  // namespace\n\n")
  string(APPEND body "const EmbeddedFile kIcons[kIconCount] = {\n${table}};\n")
  string(APPEND body "const std::string_view kLogo = {kLogoBytes, ${logo_SIZE}};\n")
  string(APPEND body "}  // namespace fenla_desktop::assets_data\n")
  file(WRITE "${OUT}.tmp" "${body}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(FENLA_ICON_DIR ${CMAKE_SOURCE_DIR}/node_modules/lucide-static/icons)
set(FENLA_OWN_ASSETS ${CMAKE_SOURCE_DIR}/assets)
set(FENLA_ASSETS_OUT ${CMAKE_CURRENT_BINARY_DIR}/assets_data.cpp)
set(FENLA_ICON_FILES "")
foreach(name ${FENLA_ICON_NAMES})
  if(EXISTS ${FENLA_OWN_ASSETS}/${name}.svg)
    list(APPEND FENLA_ICON_FILES ${FENLA_OWN_ASSETS}/${name}.svg)
  else()
    list(APPEND FENLA_ICON_FILES ${FENLA_ICON_DIR}/${name}.svg)
  endif()
endforeach()
add_custom_command(
  OUTPUT ${FENLA_ASSETS_OUT}
  COMMAND ${CMAKE_COMMAND} -DICON_DIR=${FENLA_ICON_DIR} -DOWN_DIR=${FENLA_OWN_ASSETS}
          -DOUT=${FENLA_ASSETS_OUT} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${FENLA_ICON_FILES} ${FENLA_OWN_ASSETS}/fenla-logo.svg
          ${FENLA_ICON_DIR}/../package.json
  COMMENT "Embedding icons and logo"
  VERBATIM)
list(APPEND FENLA_DESKTOP_SOURCES ${FENLA_ASSETS_OUT})

# The same assets drawn at build time as coverage masks, at these point sizes and scales 1 and 2
# (every icon), and at the sizes of their own the sign-in window draws them at: its first frame
# then never loads librsvg, nor does a call (the capsule's controls at 17 points, its badges at 9
# and 10), which would keep librsvg, libxml2 and GdkPixbuf in memory, about 8 MB, for the rest of
# the process. Any other size is drawn at run time.
set(FENLA_ICON_MASK_POINTS 8 9 10 11 12 13 14 15 16 17 18 22)
set(FENLA_OWN_MASK_POINTS "icons/mail.svg=34" "fenla-logo.svg=84")
add_executable(fenla_icon_masks ${CMAKE_CURRENT_LIST_DIR}/tools/icon_masks.cpp)
target_link_libraries(fenla_icon_masks PRIVATE kiln)
fenla_warnings(fenla_icon_masks)
set(FENLA_MASKS_OUT ${CMAKE_CURRENT_BINARY_DIR}/prebuilt_masks.cpp)
set(FENLA_MASK_ARGS "")
set(i 0)
foreach(name ${FENLA_ICON_NAMES})
  list(GET FENLA_ICON_FILES ${i} file)
  set(pixels "")
  foreach(points ${FENLA_ICON_MASK_POINTS})
    math(EXPR double "${points} * 2")
    list(APPEND pixels ${points} ${double})
  endforeach()
  list(JOIN pixels "," pixels)
  list(APPEND FENLA_MASK_ARGS "icons/${name}.svg=${file}=${pixels}")
  math(EXPR i "${i} + 1")
endforeach()
foreach(own ${FENLA_OWN_MASK_POINTS})
  string(REPLACE "=" ";" own "${own}")
  list(GET own 0 path)
  list(GET own 1 points)
  math(EXPR double "${points} * 2")
  if(path STREQUAL "fenla-logo.svg")
    set(file ${FENLA_OWN_ASSETS}/fenla-logo.svg)
  else()
    string(REGEX REPLACE "^icons/(.*)\\.svg$" "\\1" name "${path}")
    list(FIND FENLA_ICON_NAMES ${name} at)
    list(GET FENLA_ICON_FILES ${at} file)
  endif()
  list(APPEND FENLA_MASK_ARGS "${path}=${file}=${points},${double}")
endforeach()
add_custom_command(
  OUTPUT ${FENLA_MASKS_OUT}
  COMMAND fenla_icon_masks ${FENLA_MASKS_OUT} ${FENLA_MASK_ARGS}
  DEPENDS fenla_icon_masks ${FENLA_ICON_FILES} ${FENLA_OWN_ASSETS}/fenla-logo.svg
          ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Drawing the icons' masks"
  VERBATIM)
list(APPEND FENLA_DESKTOP_SOURCES ${FENLA_MASKS_OUT})
list(APPEND FENLA_DESKTOP_DEPS kiln)

# The icon tests draw every embedded icon with librsvg.
pkg_check_modules(FENLA_SHELL_RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
list(APPEND FENLA_DESKTOP_TEST_DEPS PkgConfig::FENLA_SHELL_RSVG)
# Where the icon set lies, for the tests that compare the embedded icons with it.
add_compile_definitions(FENLA_ICON_SET_DIR="${CMAKE_SOURCE_DIR}/node_modules/lucide-static/icons")
