/*
 * Checks a simulated keyboard-source API: which characters a key gives on a layout, how dead keys
 * carry state from one call to the next, and what the current source reports. Tests choose a
 * layout through the control calls, copy the current source, take the layout data from its
 * properties and hand that to the translate call. The selection is process-wide, so the fixture
 * resets it after each test, and observers count the notifications that changes post. The last
 * tests need no fixture: they check the lookups from X layouts to Mac layout ids and between Mac
 * and evdev key codes.
 */
#include "apple/text_input_sources.h"

#include <gtest/gtest.h>

#include <optional>

namespace apple {
namespace {

class Keyboard : public ::testing::Test {
 protected:
  // The chosen layout, the input mode and the missing-data switches would otherwise carry over
  // into the next test.
  void TearDown() override { control::reset_text_input_sources(); }

  // What a key gives on the current layout, with the second call for a dead key as the
  // framework makes it (the space bar with the same dead-key state).
  struct Typed {
    std::u16string chars;
    std::u16string accent;  // for a dead key: the accent on its own
  };
  // Presses one key on whatever layout is current. The checks are EXPECT because a fatal ASSERT
  // can only be used in a function returning void.
  static Typed type(std::uint16_t mac_code, std::uint32_t mods) {
    // The Copy call hands over a reference, which adopt takes without adding another. The property
    // and the layout pointer below belong to this source, so it has to stay alive until the last
    // translate call.
    Ref<TISInputSource> src = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
    EXPECT_TRUE(src);
    // The pointer form of any_cast gives null for an absent property as well as for one of another
    // type, so a single check covers both.
    auto* data = std::any_cast<NSData>(TISGetInputSourceProperty(src.get(),
                                                                 kTISPropertyUnicodeKeyLayoutData));
    EXPECT_NE(data, nullptr);
    auto* layout = reinterpret_cast<const UCKeyboardLayout*>(data->bytes());
    // Zero means no accent is pending. The translate call reads and updates this, so the same
    // variable must go into both calls.
    std::uint32_t dead = 0;
    UniChar buf[4];
    UniCharCount n = 0;
    Typed t;
    EXPECT_EQ(UCKeyTranslate(layout, mac_code, kUCKeyActionDown, mods, LMGetKbdType(), 0, &dead,
                             4, &n, buf),
              0);
    t.chars.assign(buf, buf + n);
    // Option-e on the U.S. layout writes no characters and leaves the state non-zero, so chars
    // stays empty. The space bar (49, the same key as kSpace) then gives U+00B4 and clears the
    // state.
    if (dead != 0) {
      UCKeyTranslate(layout, 49, kUCKeyActionDown, mods, LMGetKbdType(), 0, &dead, 4, &n, buf);
      t.accent.assign(buf, buf + n);
      EXPECT_EQ(dead, 0u);
    }
    return t;
  }
};

// These name key positions by their U.S. legends, not the characters typed: the French layout
// gives "a" on 0x0C, not on kA.
constexpr std::uint16_t kA = 0x00, kE = 0x0E, k1 = 0x12, kSlash = 0x2C, kBackslash = 0x2A,
                        k3 = 0x14, kSpace = 0x31, kN = 0x2D, kSemicolon = 0x29;

TEST_F(Keyboard, LayoutsGiveTheirCharactersWithModifiers) {
  struct Row {
    const char* name;
    const char* layout;
    std::uint16_t key;
    std::uint32_t mods;
    std::u16string chars;
    std::u16string accent;
  };
  // An ordinary key fills chars and leaves accent empty; a dead key does the reverse. Control
  // turns a letter into its control code: "A" is 0x41, and its low five bits give 0x01. Command
  // leaves the letter alone.
  const Row rows[] = {
      {"us a", "com.apple.keylayout.US", kA, 0, u"a", u""},
      {"us shift a", "com.apple.keylayout.US", kA, kUCShiftBit, u"A", u""},
      {"us shift 1", "com.apple.keylayout.US", k1, kUCShiftBit, u"!", u""},
      {"us caps a", "com.apple.keylayout.US", kA, kUCAlphaLockBit, u"A", u""},
      {"us command keeps the letter", "com.apple.keylayout.US", kA, kUCCommandBit, u"a", u""},
      {"us control a", "com.apple.keylayout.US", kA, kUCControlBit, u"\x01", u""},
      {"us option e is a dead acute", "com.apple.keylayout.US", kE, kUCOptionBit, u"",
       u"\u00B4"},
      {"us space", "com.apple.keylayout.US", kSpace, 0, u" ", u""},
      {"german slash key", "com.apple.keylayout.German", kSlash, 0, u"-", u""},
      {"german minus key gives sharp s", "com.apple.keylayout.German", 0x1B, 0, u"\u00DF", u""},
      {"german a", "com.apple.keylayout.German", kA, 0, u"a", u""},
      {"british shift 3", "com.apple.keylayout.British", k3, kUCShiftBit, u"\u00A3", u""},
      {"french a key", "com.apple.keylayout.French", 0x0C, 0, u"a", u""},
      {"us backslash", "com.apple.keylayout.US", kBackslash, 0, u"\\", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An unknown id ends the test here, since typing would otherwise go on with the previous row's
    // layout.
    ASSERT_TRUE(control::select_keyboard_layout(row.layout));
    auto t = type(row.key, row.mods);
    EXPECT_EQ(t.chars, row.chars);
    EXPECT_EQ(t.accent, row.accent);
  }
}

TEST_F(Keyboard, DeadKeysComposeWithTheNextKeyOrGiveTheAccentFirst) {
  // No layout is selected in this test, so the rows rely on the default one having Option-e and
  // Option-n as dead keys. The source must outlive the layout pointer taken from it.
  auto src = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
  auto* data =
      std::any_cast<NSData>(TISGetInputSourceProperty(src.get(), kTISPropertyUnicodeKeyLayoutData));
  auto* layout = reinterpret_cast<const UCKeyboardLayout*>(data->bytes());
  struct Row {
    const char* name;
    std::uint16_t dead_key;
    std::uint16_t next;
    std::uint32_t next_mods;
    std::u16string out;
  };
  const Row rows[] = {
      {"acute e", kE, kE, 0, u"\u00E9"},
      {"acute shift e", kE, kE, kUCShiftBit, u"\u00C9"},
      {"tilde n", kN, kN, 0, u"\u00F1"},
      {"acute then a key it does not take", kE, kSemicolon, 0, u"\u00B4;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint32_t dead = 0;
    UniChar buf[4];
    // Starts at 9 so that the zero checked below can only have been written by the call.
    UniCharCount n = 9;
    ASSERT_EQ(UCKeyTranslate(layout, row.dead_key, kUCKeyActionDown, kUCOptionBit, 40, 0, &dead, 4,
                             &n, buf),
              0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(dead, 0u);
    // The pending accent goes in through dead. If the key takes it, one composed unit comes out:
    // acute and e give U+00E9. If not, both come out in order, U+00B4 and then the semicolon.
    // Either way nothing stays pending.
    ASSERT_EQ(UCKeyTranslate(layout, row.next, kUCKeyActionDown, row.next_mods, 40, 0, &dead, 4,
                             &n, buf),
              0);
    EXPECT_EQ(std::u16string(buf, buf + n), row.out);
    EXPECT_EQ(dead, 0u);
  }
  // Without dead-key processing the accent comes at once.
  std::uint32_t dead = 0;
  UniChar buf[4];
  UniCharCount n = 0;
  UCKeyTranslate(layout, kE, kUCKeyActionDown, kUCOptionBit, 40, kUCKeyTranslateNoDeadKeysMask,
                 &dead, 4, &n, buf);
  EXPECT_EQ(std::u16string(buf, buf + n), u"\u00B4");
  EXPECT_EQ(dead, 0u);
  // A buffer too short gets what fits; an unknown key code is refused.
  EXPECT_EQ(UCKeyTranslate(layout, kA, kUCKeyActionDown, 0, 40, 0, &dead, 0, &n, buf), 0);
  // With room for no units the call still succeeds and reports zero written.
  EXPECT_EQ(n, 0u);
  EXPECT_NE(UCKeyTranslate(layout, 0x34, kUCKeyActionDown, 0, 40, 0, &dead, 4, &n, buf), 0);
}

TEST_F(Keyboard, SourcesReportTheirPropertiesAndChangesArePosted) {
  int changes = 0;
  // With no queue given, the block runs on the posting thread before the post returns, so the
  // count is up to date on the very next line.
  auto token = NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
      NSTextInputContextKeyboardSelectionDidChangeNotification, nullptr, nullptr,
      [&](NSNotification*) { ++changes; });
  auto text = [](TISInputSourceRef s, const char* key) {
    auto* v = TISGetInputSourceProperty(s, key);
    return v ? std::any_cast<NSString>(*v).str() : std::string("<none>");
  };
  ASSERT_TRUE(control::select_keyboard_layout("com.apple.keylayout.German"));
  // Ids are matched with case. A refused id returns false, keeps German selected and posts
  // nothing.
  EXPECT_FALSE(control::select_keyboard_layout("com.apple.keylayout.german"));
  auto layout = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
  EXPECT_EQ(text(layout.get(), kTISPropertyInputSourceID), "com.apple.keylayout.German");
  EXPECT_EQ(text(layout.get(), kTISPropertyLocalizedName), "German");
  EXPECT_EQ(text(layout.get(), kTISPropertyInputSourceType), kTISTypeKeyboardLayout);

  control::select_input_mode(control::InputMode{
      "com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", "Hiragana", false});
  // The input source and the layout source are asked for separately. Once an input mode is
  // selected the input source is that mode, which has no layout data, so key translation has to
  // start from the layout source.
  auto input = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardInputSource());
  EXPECT_EQ(text(input.get(), kTISPropertyInputSourceType), kTISTypeKeyboardInputMode);
  EXPECT_FALSE(std::any_cast<bool>(
      *TISGetInputSourceProperty(input.get(), kTISPropertyInputSourceIsASCIICapable)));
  EXPECT_EQ(TISGetInputSourceProperty(input.get(), kTISPropertyUnicodeKeyLayoutData), nullptr);
  // One for the German layout and one for the input mode; the refused id adds none.
  EXPECT_EQ(changes, 2);

  // Two degrees of absence: first a source that exists but has no layout data, then no source at
  // all. Callers have to check for null at both steps.
  control::set_layout_data_missing(true);
  layout = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
  EXPECT_EQ(TISGetInputSourceProperty(layout.get(), kTISPropertyUnicodeKeyLayoutData), nullptr);
  control::set_layout_source_missing(true);
  EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), nullptr);
  // The block holds a reference to the local counter, so it must be unregistered before the
  // function returns.
  NSNotificationCenter::defaultCenter()->removeObserver(token.get());
}

// The X server's layout, followed: what keys type, the id and name reported, and when the change
// is posted.
TEST_F(Keyboard, TheXLayoutIsTypedAndReportedUnderItsMacId) {
  int changes = 0;
  auto token = NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
      NSTextInputContextKeyboardSelectionDidChangeNotification, nullptr, nullptr,
      [&](NSNotification*) { ++changes; });
  auto reported = [] {
    auto src = Ref<TISInputSource>::adopt(TISCopyCurrentKeyboardLayoutInputSource());
    auto text = [&](const char* key) {
      auto* v = TISGetInputSourceProperty(src.get(), key);
      return v ? std::any_cast<NSString>(*v).str() : std::string("<none>");
    };
    return text(kTISPropertyInputSourceID) + " / " + text(kTISPropertyLocalizedName);
  };
  constexpr std::uint16_t kY = 0x10;  // the key right of T
  struct Row {
    const char* name;
    const char* layout;
    const char* variant;
    const char* description;
    std::string reported;
    std::u16string y;         // what the key right of T types
    std::u16string semicolon;  // and the key right of L
  };
  // A layout with a Mac counterpart reports the Mac name, not the description passed in: "French"
  // comes back as "French - PC". Without a counterpart the description is used, and if that is
  // empty too, the X layout name.
  const Row rows[] = {
      {"German", "de", "", "German", "com.apple.keylayout.German / German", u"z", u"\u00F6"},
      {"Russian", "ru", "", "Russian", "com.apple.keylayout.Russian / Russian", u"\u043D",
       u"\u0436"},
      {"PC French", "fr", "", "French", "com.apple.keylayout.French-PC / French - PC", u"y", u"m"},
      {"no Mac layout: typed, no id", "epo", "", "Esperanto", " / Esperanto", u"\u016D", u";"},
      {"unknown to xkb: typed as U.S.", "no-such-layout", "", "", " / no-such-layout", u"y", u";"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter runs on across rows, so each row compares with its own starting value.
    const int before = changes;
    EXPECT_TRUE(control::follow_x_keyboard(row.layout, row.variant, row.description));
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(reported(), row.reported);
    EXPECT_EQ(type(kY, 0).chars, row.y);
    EXPECT_EQ(type(kSemicolon, 0).chars, row.semicolon);
    // The same layout again changes nothing and posts nothing.
    EXPECT_FALSE(control::follow_x_keyboard(row.layout, row.variant, row.description));
    EXPECT_EQ(changes, before + 1);
  }
  // A layout chosen by hand (tests, the picker) wins over the followed one until it changes.
  ASSERT_TRUE(control::select_keyboard_layout("com.apple.keylayout.British"));
  EXPECT_EQ(reported(), "com.apple.keylayout.British / British");
  // The last layout followed was no-such-layout, so "de" counts as a change and replaces the
  // British layout chosen by hand.
  EXPECT_TRUE(control::follow_x_keyboard("de", "", "German"));
  EXPECT_EQ(reported(), "com.apple.keylayout.German / German");
  NSNotificationCenter::defaultCenter()->removeObserver(token.get());
}

TEST(MacLayouts, XkbLayoutsFindTheMacLayoutThatTypesAlike) {
  struct Row {
    const char* name;
    const char* layout;
    const char* variant;
    std::optional<control::MacLayoutName> mac;
  };
  // The variant decides only for some layouts. For "fr", "mac" picks the Mac layout and "oss" the
  // PC one, while "de" is German even with "nodeadkeys". Taking "ch" on its own first would turn
  // variant "fr" into Swiss German, so the variant has to be looked at before that. Names match
  // with case, so "DE" finds nothing.
  const Row rows[] = {
      {"us", "us", "", control::MacLayoutName{"com.apple.keylayout.US", "U.S."}},
      {"us international", "us", "intl",
       control::MacLayoutName{"com.apple.keylayout.USInternational-PC", "U.S. International - PC"}},
      {"any German variant", "de", "nodeadkeys",
       control::MacLayoutName{"com.apple.keylayout.German", "German"}},
      {"Mac French", "fr", "mac", control::MacLayoutName{"com.apple.keylayout.French", "French"}},
      {"PC French", "fr", "oss", control::MacLayoutName{"com.apple.keylayout.French-PC", "French - PC"}},
      {"Swiss French before Swiss German", "ch", "fr",
       control::MacLayoutName{"com.apple.keylayout.SwissFrench", "Swiss French"}},
      {"Swiss German", "ch", "", control::MacLayoutName{"com.apple.keylayout.SwissGerman", "Swiss German"}},
      {"Turkish F", "tr", "f", control::MacLayoutName{"com.apple.keylayout.Turkish", "Turkish F"}},
      {"Russian", "ru", "phonetic", control::MacLayoutName{"com.apple.keylayout.Russian", "Russian"}},
      {"case matters", "DE", "", std::nullopt},
      {"no Mac layout", "epo", "", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control::mac_layout_for_xkb(row.layout, row.variant), row.mac);
  }
}

TEST(KeyCodes, MacAndEvdevCodesMapBothWays) {
  struct Row {
    const char* name;
    std::uint16_t mac;
    std::uint16_t evdev;
  };
  // Mac codes are written in hex and evdev codes in decimal. The Mac Help key is paired with
  // Insert, evdev 110.
  const Row rows[] = {{"a", 0x00, 30},       {"return", 0x24, 28}, {"space", 0x31, 57},
                      {"grave", 0x32, 41},   {"section", 0x0A, 86}, {"help is insert", 0x72, 110},
                      {"up arrow", 0x7E, 103}, {"f12", 0x6F, 88},   {"left command", 0x37, 125}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the optional itself, so a missing entry fails the row instead of being
    // dereferenced.
    EXPECT_EQ(mac_key_code_to_evdev(row.mac), row.evdev);
    EXPECT_EQ(evdev_to_mac_key_code(row.evdev), row.mac);
  }
  // The same code that the translate test expects to be refused: no key has it.
  EXPECT_FALSE(mac_key_code_to_evdev(0x34));
  // Every entry maps back to itself: no evdev code is claimed twice.
  for (std::uint16_t mac = 0; mac < 0x80; ++mac) {
    // Codes without an entry are skipped. If two Mac codes gave the same evdev code, the way back
    // could return only one of them, and the other would fail here.
    if (auto ev = mac_key_code_to_evdev(mac)) {
      EXPECT_EQ(evdev_to_mac_key_code(*ev), mac);
    }
  }
}

}  // namespace
}  // namespace apple
