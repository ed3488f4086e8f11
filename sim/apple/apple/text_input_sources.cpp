/*
 * Reports the current keyboard layout or input mode and turns Mac key codes into characters, with
 * xkb keymaps behind the layouts. One record under a mutex holds the layouts, the selection and a
 * cache of built keymaps; the control functions change it, and those that switch the source post a
 * notification after letting go of the lock. A source's layout data is a short text naming the xkb
 * layout and variant, which UCKeyTranslate takes back to find or build the keymap. A dead key's
 * accent waits in the caller's dead state for the next key press.
 */
#include "apple/text_input_sources.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <clocale>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace apple {

APPLE_DEFINE_CLASS(TISInputSource, NSObject)

namespace {

constexpr OSStatus kParamErr = -50;

base::log::Logger& input_sources_logger() {
  static base::log::Logger l = base::log::get("sim_apple::text_input_sources");
  return l;
}

// Mac virtual key code → evdev code (ANSI positions; the ISO section key is the one beside the
// left shift).
constexpr std::pair<std::uint16_t, std::uint16_t> kKeyTable[] = {
    {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},
    {0x07, 45},  {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},
    {0x0E, 18},  {0x0F, 19},  {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},
    {0x15, 5},   {0x16, 7},   {0x17, 6},   {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},
    {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},  {0x20, 22},  {0x21, 26},  {0x22, 23},
    {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},  {0x28, 37},  {0x29, 39},
    {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},  {0x30, 15},
    {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x35, 1},   {0x36, 126}, {0x37, 125}, {0x38, 42},
    {0x39, 58},  {0x3A, 56},  {0x3B, 29},  {0x3C, 54},  {0x3D, 100}, {0x3E, 97},  {0x3F, 464},
    {0x40, 187}, {0x41, 83},  {0x43, 55},  {0x45, 78},  {0x47, 69},  {0x48, 115}, {0x49, 114},
    {0x4A, 113}, {0x4B, 98},  {0x4C, 96},  {0x4E, 74},  {0x4F, 188}, {0x50, 189}, {0x51, 117},
    {0x52, 82},  {0x53, 79},  {0x54, 80},  {0x55, 81},  {0x56, 75},  {0x57, 76},  {0x58, 77},
    {0x59, 71},  {0x5A, 190}, {0x5B, 72},  {0x5C, 73},  {0x5D, 124}, {0x5E, 89},  {0x5F, 95},
    {0x60, 63},  {0x61, 64},  {0x62, 65},  {0x63, 61},  {0x64, 66},  {0x65, 67},  {0x67, 87},
    {0x69, 183}, {0x6A, 186}, {0x6B, 184}, {0x6D, 68},  {0x6E, 127}, {0x6F, 88},  {0x71, 185},
    {0x72, 110}, {0x73, 102}, {0x74, 104}, {0x75, 111}, {0x76, 62},  {0x77, 107}, {0x78, 60},
    {0x79, 109}, {0x7A, 59},  {0x7B, 105}, {0x7C, 106}, {0x7D, 108}, {0x7E, 103},
};

// The spacing form of each dead accent, as a Mac gives it for the dead key and space.
std::optional<char32_t> spacing_accent(xkb_keysym_t dead) {
  // Dead keys outside this list have no spacing form here, and the callers then add no accent.
  switch (dead) {
    case XKB_KEY_dead_grave: return U'`';
    case XKB_KEY_dead_acute: return U'\u00B4';
    case XKB_KEY_dead_circumflex: return U'^';
    case XKB_KEY_dead_tilde: return U'~';
    case XKB_KEY_dead_macron: return U'\u00AF';
    case XKB_KEY_dead_breve: return U'\u02D8';
    case XKB_KEY_dead_abovedot: return U'\u02D9';
    case XKB_KEY_dead_diaeresis: return U'\u00A8';
    case XKB_KEY_dead_abovering: return U'\u02DA';
    case XKB_KEY_dead_doubleacute: return U'\u02DD';
    case XKB_KEY_dead_caron: return U'\u02C7';
    case XKB_KEY_dead_cedilla: return U'\u00B8';
    case XKB_KEY_dead_ogonek: return U'\u02DB';
    default: return std::nullopt;
  }
}

// xkb keeps the dead keys in one block, dead_grave (0xfe50) to dead_longsolidusoverlay (0xfe93).
bool is_dead(xkb_keysym_t sym) { return sym >= 0xfe50 && sym <= 0xfe93; }

// Characters past U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top part
// 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(char16_t(c));
  } else {
    c -= 0x10000;
    out.push_back(char16_t(0xD800 + (c >> 10)));
    out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
  }
}

// Expects well-formed UTF-8, as xkb produces: the lead byte alone decides the length. For C3 A9,
// the lead gives 3 and length 2, and (3 << 6) | 0x29 is 0xE9, é.
void append_utf8_as_utf16(std::u16string& out, const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // The size check keeps a sequence cut off at the end from reading past the string.
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    append_utf16(out, cp);
    i += n;
  }
}

// Owns one reference to the xkb keymap. The modifier indexes belong to this keymap alone and must
// not be used with another one's state.
struct Keymap {
  xkb_keymap* keymap = nullptr;
  xkb_mod_index_t shift, lock, control, level3;
  ~Keymap() { xkb_keymap_unref(keymap); }
};

// The shared record. Its methods do not lock: callers hold `m` already, and locking again inside
// them would deadlock, as the mutex is not recursive.
struct Tis {
  std::mutex m;
  std::vector<control::KeyboardLayout> layouts;
  std::string selected = "com.apple.keylayout.US";
  // When set, it is reported as the current input source, while the layout beneath it is still
  // what the keyboard layout query returns.
  std::optional<control::InputMode> mode;
  // The X server's layout, when followed: it wins over `selected`.
  std::optional<control::KeyboardLayout> followed;
  // With this set there is no layout source at all; with data_missing there is one, but it lacks
  // the layout data property.
  bool source_missing = false;
  bool data_missing = false;
  std::uint8_t keyboard_type = 40;
  xkb_context* ctx = nullptr;
  xkb_compose_table* compose = nullptr;
  // Entries are not removed, not even by a reset, so a Keymap pointer handed out by keymap_for
  // stays valid.
  std::map<std::string, std::unique_ptr<Keymap>> keymaps;  // by layout data

  Tis() { reset_layouts(); }
  void reset_layouts() {
    layouts = {
        {"com.apple.keylayout.US", "U.S.", "us", "mac"},
        {"com.apple.keylayout.ABC", "ABC", "us", ""},
        {"com.apple.keylayout.British", "British", "gb", "mac"},
        {"com.apple.keylayout.German", "German", "de", "mac"},
        {"com.apple.keylayout.French", "French", "fr", "mac"},
    };
  }
  // The result points into this record, so it may be used only while the lock is held.
  const control::KeyboardLayout* current() const {
    return followed ? &*followed : find(selected);
  }
  const control::KeyboardLayout* find(const std::string& id) const {
    for (auto& l : layouts) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }
  // Returns the cached keymap or builds it, creating the xkb context on first use. A failed build
  // is not stored, so the next request for the same data tries and warns again.
  Keymap* keymap_for(const std::string& data) {
    auto it = keymaps.find(data);
    if (it != keymaps.end()) return it->second.get();
    if (!ctx) ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) return nullptr;
    // "de\nmac" splits into layout "de" and variant "mac"; text without a line break is all
    // layout, with an empty variant.
    auto sep = data.find('\n');
    std::string layout = data.substr(0, sep);
    std::string variant = sep == std::string::npos ? "" : data.substr(sep + 1);
    // Left alt stands for option: it reaches the third level, as option does on a Mac.
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), "lv3:lalt_switch"};
    auto km = std::make_unique<Keymap>();
    km->keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km->keymap) {
      input_sources_logger().warn("no xkb keymap for layout {} variant {}", layout, variant);
      return nullptr;
    }
    km->shift = xkb_keymap_mod_get_index(km->keymap, XKB_MOD_NAME_SHIFT);
    km->lock = xkb_keymap_mod_get_index(km->keymap, XKB_MOD_NAME_CAPS);
    km->control = xkb_keymap_mod_get_index(km->keymap, XKB_MOD_NAME_CTRL);
    // The third-level shift sits on Mod5 in the usual xkb keymaps. A keymap without that name
    // yields XKB_MOD_INVALID, which has to be tested before it is used as a shift count.
    km->level3 = xkb_keymap_mod_get_index(km->keymap, "Mod5");
    return keymaps.emplace(data, std::move(km)).first->second.get();
  }
  // Needs the context that keymap_for creates, so it gives null until a keymap has been requested.
  // UCKeyTranslate keeps that order.
  xkb_compose_table* compose_table() {
    if (!compose && ctx) {
      compose = xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8",
                                                  XKB_COMPOSE_COMPILE_NO_FLAGS);
    }
    return compose;
  }
};

// Allocated once and not deleted, so it remains usable while other static objects are destroyed at
// exit.
Tis& tis() {
  static Tis* t = new Tis();
  return *t;
}

// Call without holding the lock: observers run inside the post and may well ask for the current
// source, which locks the same mutex.
void post_change() {
  NSNotificationCenter::defaultCenter()->postNotificationName_object(
      NSTextInputContextKeyboardSelectionDidChangeNotification, nullptr);
}

Ref<TISInputSource> layout_source_locked(Tis& t) {
  if (t.source_missing) return {};
  const auto* l = t.current();
  if (!l) return {};
  NSDictionary props{
      {kTISPropertyInputSourceID, NSString(l->id)},
      {kTISPropertyLocalizedName, NSString(l->name)},
      {kTISPropertyInputSourceType, NSString(kTISTypeKeyboardLayout)},
      {kTISPropertyInputSourceIsASCIICapable, true},
  };
  // The text gets a closing NUL because UCKeyTranslate receives a bare pointer without a length.
  // German, for example, becomes "de\nmac" and a zero, seven bytes in all.
  if (!t.data_missing) {
    std::string data = l->xkb_layout + "\n" + l->xkb_variant;
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    bytes.push_back(0);
    props[kTISPropertyUnicodeKeyLayoutData] = NSData(std::move(bytes));
  }
  return make<TISInputSource>(std::move(props));
}

}  // namespace

const std::any* TISInputSource::property(const std::string& key) const {
  auto it = properties_.find(key);
  return it == properties_.end() ? nullptr : &it->second;
}

// leak() passes the reference on to the caller, who must release it, as the Copy in the name
// promises on a Mac. The result is null when no source is available.
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource() {
  auto& t = tis();
  std::lock_guard lock(t.m);
  return layout_source_locked(t).leak();
}

// An input mode's source has no layout data, so a caller that wants to translate keys has to take
// the layout source instead.
TISInputSourceRef TISCopyCurrentKeyboardInputSource() {
  auto& t = tis();
  std::lock_guard lock(t.m);
  if (!t.mode) return layout_source_locked(t).leak();
  NSDictionary props{
      {kTISPropertyInputSourceID, NSString(t.mode->id)},
      {kTISPropertyLocalizedName, NSString(t.mode->name)},
      {kTISPropertyInputSourceType, NSString(kTISTypeKeyboardInputMode)},
      {kTISPropertyInputSourceIsASCIICapable, t.mode->ascii_capable},
  };
  return make<TISInputSource>(std::move(props)).leak();
}

// The pointer leads into the source's own properties and must not be used after the source is
// released.
const std::any* TISGetInputSourceProperty(TISInputSourceRef source, const char* key) {
  return source ? source->property(key) : nullptr;
}

std::uint8_t LMGetKbdType() {
  auto& t = tis();
  std::lock_guard lock(t.m);
  return t.keyboard_type;
}

// Codes without a row, such as 0x34, give none, which UCKeyTranslate reports as a parameter error.
std::optional<std::uint16_t> mac_key_code_to_evdev(std::uint16_t mac_code) {
  for (auto [mac, ev] : kKeyTable) {
    if (mac == mac_code) return ev;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> evdev_to_mac_key_code(std::uint16_t evdev_code) {
  for (auto [mac, ev] : kKeyTable) {
    if (ev == evdev_code) return mac;
  }
  return std::nullopt;
}

// Translates one key event. `dead_state` is the only thing carried between calls: zero, or the xkb
// keysym of an accent waiting for its letter. Dead acute stores its keysym and returns length 0;
// the e that follows returns é and sets it back to zero. `out` may be null only when `max_length`
// is 0.
OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t code, std::uint16_t action,
                        std::uint32_t mods, std::uint32_t, OptionBits options,
                        std::uint32_t* dead_state, UniCharCount max_length,
                        UniCharCount* actual_length, UniChar* out) {
  if (!layout || !dead_state || !actual_length || (max_length > 0 && !out)) return kParamErr;
  *actual_length = 0;
  // Our layout data is the xkb layout and variant, NUL-terminated.
  std::string key(reinterpret_cast<const char*>(layout));
  auto evdev = mac_key_code_to_evdev(code);
  if (!evdev) return kParamErr;

  // The lock is held to the end, since the keymap cache and the compose table are both filled on
  // demand below.
  auto& t = tis();
  std::lock_guard lock(t.m);
  Keymap* km = t.keymap_for(key);
  if (!km) return kParamErr;
  // A new state for each call: the modifiers come entirely from `mods`, and no earlier key press
  // has an influence.
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(km->keymap),
                                                               &xkb_state_unref);
  // One bit per modifier index of this keymap: with shift at index 0 and lock at 1, both held give
  // 3.
  xkb_mod_mask_t mask = 0;
  if (mods & kUCShiftBit) mask |= 1u << km->shift;
  if (mods & kUCAlphaLockBit) mask |= 1u << km->lock;
  if ((mods & kUCOptionBit) && km->level3 != XKB_MOD_INVALID) mask |= 1u << km->level3;
  // Command leaves the layout's characters as they are; control is applied below.
  xkb_state_update_mask(state.get(), mask, 0, 0, 0, 0, 0);
  // xkb keycodes are evdev codes plus 8: Mac code 0x00 is evdev 30 and becomes 38.
  xkb_keycode_t kc = *evdev + 8;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), kc);
  // Picks out letters beyond ASCII by their having two cases, as ф (U+0444) and Ф (U+0424) do. An
  // accented Latin letter such as é passes as well, while a symbol such as £ has a single form and
  // stays with its own layout.
  if ((mods & kUCCommandBit) && xkb_keysym_to_utf32(sym) >= 0x80 &&
      xkb_keysym_to_utf32(xkb_keysym_to_lower(sym)) != xkb_keysym_to_utf32(xkb_keysym_to_upper(sym))) {
    // A layout of another script (Cyrillic, Greek, ...) types Latin letters with Command held,
    // as the Command map of such a Mac layout does, so that shortcuts keep their keys.
    if (Keymap* latin = t.keymap_for("us\nmac")) {
      km = latin;
      state.reset(xkb_state_new(km->keymap));
      // The mask is built anew because the old bits used the other keymap's indexes. Option is
      // left out here, so it does not alter the Latin letter.
      mask = 0;
      if (mods & kUCShiftBit) mask |= 1u << km->shift;
      if (mods & kUCAlphaLockBit) mask |= 1u << km->lock;
      xkb_state_update_mask(state.get(), mask, 0, 0, 0, 0, 0);
      sym = xkb_state_key_get_one_sym(state.get(), kc);
    }
  }

  // The order of the branches matters: a first dead key is either stored or, when the caller wants
  // no dead keys, typed at once as its accent. Only then come ordinary keys and keys that follow a
  // pending accent.
  std::u16string text;
  if (action == kUCKeyActionUp) {
    // Key up produces nothing and leaves a pending dead key as it is.
  } else if (is_dead(sym) && *dead_state == 0 && !(options & kUCKeyTranslateNoDeadKeysMask)) {
    *dead_state = sym;
  } else if (is_dead(sym) && *dead_state == 0) {
    if (auto a = spacing_accent(sym)) append_utf16(text, *a);
  } else {
    char buf[64] = {};
    xkb_state_key_get_utf8(state.get(), kc, buf, sizeof buf);
    std::string chars = buf;
    // A dead key gets this far only while another accent is pending, because the branches above
    // take it otherwise.
    if (is_dead(sym)) {
      if (auto a = spacing_accent(sym)) {
        chars.clear();
        append_utf16(text, *a);
      }
    }
    // The pending accent is used up by this key press whether or not the two combine.
    if (*dead_state != 0) {
      auto dead = xkb_keysym_t(*dead_state);
      *dead_state = 0;
      bool composed = false;
      // Space takes the accent from spacing_accent and not from the compose table, so dead acute
      // and space give ´ (U+00B4).
      if (sym == XKB_KEY_space) {
        if (auto a = spacing_accent(dead)) {
          append_utf16(text, *a);
          composed = true;
        }
      } else if (auto* table = t.compose_table()) {
        std::unique_ptr<xkb_compose_state, decltype(&xkb_compose_state_unref)> cs(
            xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS), &xkb_compose_state_unref);
        // The compose state is new, so just these two keysyms count. A sequence that would need a
        // third key is still unfinished here and is handled as not composed.
        xkb_compose_state_feed(cs.get(), dead);
        xkb_compose_state_feed(cs.get(), sym);
        if (xkb_compose_state_get_status(cs.get()) == XKB_COMPOSE_COMPOSED) {
          char composed_buf[64] = {};
          xkb_compose_state_get_utf8(cs.get(), composed_buf, sizeof composed_buf);
          append_utf8_as_utf16(text, composed_buf);
          composed = true;
        }
      }
      // Without a combination both are typed, the accent first: if the table has no acute q, the
      // result is ´q. An accent without a spacing form is dropped and the key's own characters
      // remain.
      if (!composed) {
        if (auto a = spacing_accent(dead)) append_utf16(text, *a);
        append_utf8_as_utf16(text, chars);
      }
    } else if ((mods & kUCControlBit) && chars.size() == 1 && std::isalpha(chars[0])) {
      text.push_back(char16_t(std::toupper(chars[0]) - '@'));
    } else {
      append_utf8_as_utf16(text, chars);
    }
  }
  // Text beyond `max_length` is cut without an error, and `actual_length` tells what was written,
  // not what was needed. With two units and room for one, it is 1.
  UniCharCount n = std::min<UniCharCount>(text.size(), max_length);
  for (UniCharCount i = 0; i < n; ++i) out[i] = text[i];
  *actual_length = n;
  return 0;
}

namespace control {

std::vector<KeyboardLayout> keyboard_layouts() {
  auto& t = tis();
  std::lock_guard lock(t.m);
  return t.layouts;
}

// A layout with the same id is replaced and moves to the end of the list. If it was the selected
// one, its new data applies from the next query, without a notification.
void add_keyboard_layout(KeyboardLayout layout) {
  auto& t = tis();
  std::lock_guard lock(t.m);
  std::erase_if(t.layouts, [&](const KeyboardLayout& l) { return l.id == layout.id; });
  t.layouts.push_back(std::move(layout));
}

// Choosing a layout also ends the following of the X keyboard, which would otherwise hide the
// choice. An unknown id changes nothing and posts nothing.
bool select_keyboard_layout(const std::string& id) {
  {
    auto& t = tis();
    std::lock_guard lock(t.m);
    if (!t.find(id)) return false;
    t.selected = id;
    t.followed.reset();
  }
  post_change();
  return true;
}

// None goes back to the plain layout. The notification is posted even when the mode is the same as
// before.
void select_input_mode(std::optional<InputMode> mode) {
  {
    auto& t = tis();
    std::lock_guard lock(t.m);
    t.mode = std::move(mode);
  }
  post_change();
}

// Takes effect at the next query; no notification is posted.
void set_layout_source_missing(bool missing) {
  auto& t = tis();
  std::lock_guard lock(t.m);
  t.source_missing = missing;
}

void set_layout_data_missing(bool missing) {
  auto& t = tis();
  std::lock_guard lock(t.m);
  t.data_missing = missing;
}

namespace {

// One row of the table below. An exact variant beats "*" wherever the two rows stand, but among
// rows with the same layout and variant the first one counts.
struct XkbToMac {
  const char* layout;
  const char* variant;  // "*": any variant without a row of its own
  const char* suffix;   // after "com.apple.keylayout."
  const char* name;
};

// The Mac layout that types as each xkb layout does: the PC layouts where the Mac has a PC
// version of its own ("fr" is French-PC, "fr(mac)" French), else the Mac layout of the language.
constexpr XkbToMac kXkbToMac[] = {
    {"us", "", "US", "U.S."},
    {"us", "mac", "US", "U.S."},
    {"us", "intl", "USInternational-PC", "U.S. International - PC"},
    {"us", "*", "US", "U.S."},
    {"gb", "*", "British", "British"},
    {"ie", "*", "Irish", "Irish"},
    {"de", "*", "German", "German"},
    {"at", "*", "Austrian", "Austrian"},
    {"ch", "fr", "SwissFrench", "Swiss French"},
    {"ch", "fr_mac", "SwissFrench", "Swiss French"},
    {"ch", "*", "SwissGerman", "Swiss German"},
    {"fr", "mac", "French", "French"},
    {"fr", "*", "French-PC", "French - PC"},
    {"be", "*", "Belgian", "Belgian"},
    {"es", "*", "Spanish-ISO", "Spanish - ISO"},
    {"latam", "*", "LatinAmerican", "Latin American"},
    {"it", "mac", "Italian", "Italian"},
    {"it", "*", "Italian-Pro", "Italian"},
    {"pt", "*", "Portuguese", "Portuguese"},
    {"br", "*", "Brazilian-ABNT2", "Brazilian - ABNT2"},
    {"dk", "*", "Danish", "Danish"},
    {"no", "*", "Norwegian", "Norwegian"},
    {"se", "*", "Swedish-Pro", "Swedish"},
    {"fi", "*", "Finnish", "Finnish"},
    {"is", "*", "Icelandic", "Icelandic"},
    {"fo", "*", "Faroese", "Faroese"},
    {"pl", "*", "Polish", "Polish"},
    {"cz", "*", "Czech", "Czech"},
    {"sk", "*", "Slovak", "Slovak"},
    {"hu", "*", "Hungarian", "Hungarian"},
    {"hr", "*", "Croatian-PC", "Croatian - PC"},
    {"si", "*", "Slovenian", "Slovenian"},
    {"lt", "*", "Lithuanian", "Lithuanian"},
    {"tr", "f", "Turkish", "Turkish F"},
    {"tr", "*", "Turkish-QWERTY-PC", "Turkish Q"},
    {"az", "*", "Azeri", "Azeri"},
    {"tm", "*", "Turkmen", "Turkmen"},
    {"al", "*", "Albanian", "Albanian"},
    {"mt", "*", "Maltese", "Maltese"},
    {"ru", "*", "Russian", "Russian"},
    {"ua", "*", "Ukrainian", "Ukrainian"},
    {"by", "*", "Byelorussian", "Belarusian"},
    {"bg", "*", "Bulgarian", "Bulgarian"},
    {"mk", "*", "Macedonian", "Macedonian"},
    {"gr", "*", "Greek", "Greek"},
    {"il", "*", "Hebrew", "Hebrew"},
    {"ge", "*", "Georgian-QWERTY", "Georgian"},
    {"am", "*", "Armenian-HM-QWERTY", "Armenian"},
    {"ara", "*", "Arabic", "Arabic"},
};

}  // namespace

// Looks for the exact variant and keeps the "*" row in reserve: "fr" with "mac" gives French, "fr"
// with "oss" falls to French-PC, and a layout without rows, such as "jp", gives none.
std::optional<MacLayoutName> mac_layout_for_xkb(const std::string& layout,
                                                const std::string& variant) {
  const XkbToMac* any = nullptr;
  for (const auto& row : kXkbToMac) {
    if (layout != row.layout) continue;
    if (variant == row.variant) return MacLayoutName{std::string("com.apple.keylayout.") + row.suffix, row.name};
    if (!any && std::string_view(row.variant) == "*") any = &row;
  }
  if (!any) return std::nullopt;
  return MacLayoutName{std::string("com.apple.keylayout.") + any->suffix, any->name};
}

// Makes the X server's layout the current one, ahead of the selected one. Without a Mac
// counterpart the id stays empty and the name is the description, or the xkb layout if that is
// empty. Returns true only when something changed and observers were told.
bool follow_x_keyboard(const std::string& layout, const std::string& variant,
                       const std::string& description) {
  KeyboardLayout next{"", description.empty() ? layout : description, layout, variant};
  if (auto mac = mac_layout_for_xkb(layout, variant)) {
    next.id = mac->id;
    next.name = mac->name;
  }
  {
    auto& t = tis();
    std::lock_guard lock(t.m);
    // Building the keymap now shows whether the layout is usable, and leaves it in the cache for
    // the first key press. On failure only the typing data turns to U.S.; the id and name found
    // above remain.
    if (!t.keymap_for(layout + "\n" + variant)) {
      input_sources_logger().warn("the X keyboard layout {}({}) cannot be built: typing as U.S.",
                                  layout, variant);
      next.xkb_layout = "us";
      next.xkb_variant.clear();
    }
    if (next.id.empty()) {
      input_sources_logger().info(
          "no Mac layout for the X keyboard layout {}({}): shortcuts keep their U.S. keys", layout,
          variant);
    }
    // Compared after the fallback, so a repeated report of the same layout, even one that cannot
    // be built, does not notify again.
    if (t.followed && t.followed->id == next.id && t.followed->name == next.name &&
        t.followed->xkb_layout == next.xkb_layout && t.followed->xkb_variant == next.xkb_variant) {
      return false;
    }
    t.followed = std::move(next);
  }
  post_change();
  return true;
}

void set_keyboard_type(std::uint8_t type) {
  auto& t = tis();
  std::lock_guard lock(t.m);
  t.keyboard_type = type;
}

// Puts back the starting values without a notification. The xkb context, compose table and keymaps
// stay, since they depend on layout data and not on what is selected.
void reset_text_input_sources() {
  auto& t = tis();
  std::lock_guard lock(t.m);
  t.reset_layouts();
  t.selected = "com.apple.keylayout.US";
  t.mode.reset();
  t.followed.reset();
  t.source_missing = t.data_missing = false;
  t.keyboard_type = 40;
}

}  // namespace control

}  // namespace apple
