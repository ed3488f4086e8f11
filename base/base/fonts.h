// The program's fonts, one set for every text it draws (the UI framework's and the pop-up menus
// of the platform stand-ins): the folders fontconfig reads and the files it takes from them.
// Header only: the libraries that draw text bring fontconfig and Pango themselves.
#pragma once

#include <string>

namespace base::fonts {

// Inter first; DejaVu Sans covers what Inter lacks ("⌘", Arabic), Noto Sans CJK the Chinese,
// Japanese and Korean scripts.
inline constexpr const char* kFamily = "Inter";
inline constexpr const char* kFallbackFamilies = "DejaVu Sans,Noto Sans CJK SC";
inline constexpr const char* kDirs[] = {"/usr/share/fonts/opentype/inter",
                                        "/usr/share/fonts/truetype/dejavu",
                                        "/usr/share/fonts/opentype/noto"};

// A fontconfig configuration of our folders, read through fontconfig's caches (the system's,
// kept by fc-cache, else the user's) so a start does not open and scan every font file; only the
// files we want are taken from them (Inter without Inter Display, DejaVu Sans without Mono and
// Condensed, the Sans half of Noto CJK).
inline std::string config_xml() {
  std::string xml = "<?xml version=\"1.0\"?><fontconfig>";
  for (const char* dir : kDirs) xml += std::string("<dir>") + dir + "</dir>";
  xml +=
      "<cachedir>/var/cache/fontconfig</cachedir>"
      "<cachedir prefix=\"xdg\">fontconfig</cachedir>"
      "<selectfont><rejectfont><glob>*</glob></rejectfont><acceptfont>"
      "<glob>*/Inter-*</glob><glob>*/DejaVuSans.ttf</glob><glob>*/DejaVuSans-*</glob>"
      "<glob>*/NotoSansCJK-Regular.ttc</glob><glob>*/NotoSansCJK-Bold.ttc</glob>"
      "</acceptfont></selectfont></fontconfig>";
  return xml;
}

}  // namespace base::fonts
