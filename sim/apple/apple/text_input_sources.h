// Carbon text input sources and UCKeyTranslate, on libxkbcommon and xkb-data: each keyboard
// layout is an xkb layout (the "mac" variants where xkb has them), mac virtual key codes go to
// evdev codes through a fixed table, and dead keys compose through the X11 compose tables.
// Tests select the layout and the input mode; on an X display the layout follows the X server's
// (see x_desktop_watch.h). A change posts "NSTextInputContextKeyboardSelectionDidChangeNotification".
//
// Threads: any; the layouts and the xkb state are guarded.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apple/foundation.h"

namespace apple {

using UniChar = char16_t;
using UniCharCount = std::uint64_t;
using OptionBits = std::uint32_t;

class TISInputSource : public NSObject {
  APPLE_CLASS(TISInputSource)
 public:
  explicit TISInputSource(NSDictionary properties) : properties_(std::move(properties)) {}
  const std::any* property(const std::string& key) const;

 private:
  NSDictionary properties_;
};
using TISInputSourceRef = TISInputSource*;

// Property keys and source types with Apple's string values.
inline constexpr const char* kTISPropertyInputSourceID = "TISPropertyInputSourceID";
inline constexpr const char* kTISPropertyLocalizedName = "TISPropertyLocalizedName";
inline constexpr const char* kTISPropertyInputSourceType = "TISPropertyInputSourceType";
inline constexpr const char* kTISPropertyInputSourceIsASCIICapable =
    "TISPropertyInputSourceIsASCIICapable";
inline constexpr const char* kTISPropertyUnicodeKeyLayoutData = "TISPropertyUnicodeKeyLayoutData";
inline constexpr const char* kTISTypeKeyboardLayout = "TISTypeKeyboardLayout";
inline constexpr const char* kTISTypeKeyboardInputMode = "TISTypeKeyboardInputMode";
inline const NSNotificationName NSTextInputContextKeyboardSelectionDidChangeNotification =
    "NSTextInputContextKeyboardSelectionDidChangeNotification";

// +1 each (CFRelease); null when there is none.
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource();
// The input mode of an input method when one is selected, else the keyboard layout.
TISInputSourceRef TISCopyCurrentKeyboardInputSource();
// The property's value (NSString for ids, names and types, bool for ASCII-capable, NSData for
// the layout data), or null when the source does not have it.
const std::any* TISGetInputSourceProperty(TISInputSourceRef source, const char* key);

std::uint8_t LMGetKbdType();

// Opaque: the bytes of kTISPropertyUnicodeKeyLayoutData, passed as
// reinterpret_cast<const UCKeyboardLayout*>(data.bytes()).
struct UCKeyboardLayout;
enum : std::uint16_t {
  kUCKeyActionDown = 0,
  kUCKeyActionUp = 1,
  kUCKeyActionAutoKey = 2,
  kUCKeyActionDisplay = 3,
};
inline constexpr OptionBits kUCKeyTranslateNoDeadKeysMask = 1;
// The modifier byte: command 1, shift 2, caps lock 4, option 8, control 16.
enum : std::uint32_t {
  kUCCommandBit = 1,
  kUCShiftBit = 2,
  kUCAlphaLockBit = 4,
  kUCOptionBit = 8,
  kUCControlBit = 16,
};
// Translates a key to UTF-16. A dead key answers no characters and a nonzero dead-key state;
// the next key composes with it (a key that does not compose gives the accent, then itself).
OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, std::uint16_t virtual_key_code,
                        std::uint16_t key_action, std::uint32_t modifier_key_state,
                        std::uint32_t keyboard_type, OptionBits options,
                        std::uint32_t* dead_key_state, UniCharCount max_length,
                        UniCharCount* actual_length, UniChar* unicode_string);

// The fixed table between mac virtual key codes and Linux evdev key codes.
std::optional<std::uint16_t> mac_key_code_to_evdev(std::uint16_t mac_code);
std::optional<std::uint16_t> evdev_to_mac_key_code(std::uint16_t evdev_code);

namespace control {

struct KeyboardLayout {
  std::string id;    // "com.apple.keylayout.German"
  std::string name;  // "German"
  std::string xkb_layout;
  std::string xkb_variant;
};
// The layouts known by default: US, ABC, British, German and French, on xkb's us(mac), us,
// gb(mac), de(mac) and fr(mac).
std::vector<KeyboardLayout> keyboard_layouts();
void add_keyboard_layout(KeyboardLayout layout);
// Selects a known layout (false for an unknown id) and posts the selection change.
bool select_keyboard_layout(const std::string& id);
struct InputMode {
  std::string id;  // "com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese"
  std::string name;
  bool ascii_capable = false;
};
// Selects an input method's mode (none: the keyboard layout alone) and posts the change.
void select_input_mode(std::optional<InputMode> mode);
// Makes TISCopyCurrentKeyboardLayoutInputSource answer null, or a source without layout data.
void set_layout_source_missing(bool missing);
void set_layout_data_missing(bool missing);
void set_keyboard_type(std::uint8_t type);

// The Mac input source that stands for an xkb layout and variant ("de", "" → German), or none
// when no Mac layout is known for it.
struct MacLayoutName {
  std::string id;
  std::string name;
  bool operator==(const MacLayoutName&) const = default;
};
std::optional<MacLayoutName> mac_layout_for_xkb(const std::string& layout,
                                                const std::string& variant);
// Makes the X server's layout the selected one: keys type what that xkb layout types, and the
// source reports the Mac id for it. A layout without a Mac id reports an empty id (so shortcuts
// keep their US keys) and `description` as its name; one xkb cannot build types as US. Posts the
// selection change (on the calling thread) only when something changed; answers whether it did.
bool follow_x_keyboard(const std::string& layout, const std::string& variant,
                       const std::string& description);
// US layout, no input mode, keyboard type 40; the X server's layout no longer followed.
void reset_text_input_sources();

}  // namespace control

}  // namespace apple
