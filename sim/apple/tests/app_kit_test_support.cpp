/*
 * Pairs each recording class with its AppKit base and with the selector strings of the delegate,
 * layer and text-input methods it implements. A C++ method name spells a selector's inner colons
 * as underscores and drops the last one, so insertText:replacementRange: here is
 * insertText_replacementRange in the header.
 */
#include "app_kit_test_support.h"

namespace apple::testing {

APPLE_DEFINE_CLASS(RecordingWindow, NSWindow,
                   "windowShouldClose:", "windowWillClose:", "windowDidResize:", "windowDidMove:",
                   "windowDidChangeScreen:", "windowDidChangeBackingProperties:",
                   "windowDidChangeOcclusionState:", "windowDidBecomeKey:", "windowDidResignKey:",
                   "windowWillEnterFullScreen:", "windowDidEnterFullScreen:",
                   "windowWillExitFullScreen:", "windowDidExitFullScreen:",
                   "windowDidFailToExitFullScreen:", "windowDidMiniaturize:")
APPLE_DEFINE_CLASS(RecordingView, NSView,
                   "displayLayer:", "insertText:replacementRange:", "doCommandBySelector:",
                   "setMarkedText:selectedRange:replacementRange:", "unmarkText", "selectedRange",
                   "markedRange", "hasMarkedText",
                   "attributedSubstringForProposedRange:actualRange:",
                   "validAttributesForMarkedText",
                   "firstRectForCharacterRange:actualRange:", "characterIndexForPoint:")

}  // namespace apple::testing
