/*
 * Checks the clipboard wrapper against a pasteboard of its own, and the hash that ties metadata to
 * its text. Writing text with metadata also stores a hash of the text; reading gives the metadata
 * back if the stored hash still fits the text found, and otherwise the text alone. The tests keep
 * both the native pasteboard and the wrapper over it, so they can change the contents behind the
 * wrapper's back or see exactly which types it stored.
 */
#include "kiln_macos/pasteboard.h"

#include <gtest/gtest.h>

#include "kiln_macos/seahash.h"

namespace kiln_macos::pasteboard {
namespace {

using apple::NSData;
using kiln::ClipboardItem;
using kiln::ClipboardString;

// Copies the bytes unchecked, so invalid UTF-8 can be stored. A literal passed in ends at its
// first zero byte.
NSData data(std::string_view s) { return NSData(std::vector<std::uint8_t>(s.begin(), s.end())); }

TEST(SeaHash, KnownDigests) {
  EXPECT_EQ(seahash::hash("foobar"), 5348458858952426560ULL);
  // The text hash is the digest of the bytes with 0xFF after them, not of the bytes alone.
  EXPECT_EQ(seahash::text_hash("foobar"), seahash::hash(std::string("foobar\xff", 7)));
  EXPECT_NE(seahash::text_hash("foobar"), seahash::hash("foobar"));
}

TEST(SeaHash, EveryTailLengthAndBlockBoundaryDiffers) {
  // Lengths around the 8-byte words and the 32-byte blocks take different tail paths; a lane
  // mix-up shows as equal digests for texts that differ only in one byte.
  std::string base(70, 'x');
  // 70 bytes are two blocks of 32 and 6 more, so the loop covers the empty text, tails of 0 to 31
  // bytes and the step over both block boundaries.
  for (std::size_t len = 0; len <= base.size(); ++len) {
    SCOPED_TRACE(len);
    std::string a = base.substr(0, len);
    std::string b = a + "y";
    EXPECT_NE(seahash::hash(a), seahash::hash(b));
    // The empty text has no last byte to change; len - 1 would wrap round to a huge index.
    if (len > 0) {
      std::string c = a;
      c[len - 1] = 'z';
      EXPECT_NE(seahash::hash(a), seahash::hash(c));
    }
  }
}

class PasteboardTest : public ::testing::Test {
 protected:
  // A unique name keeps the tests off the user's clipboard and apart from each other. This must
  // stay declared before pb, which is built from it and destroyed first.
  apple::Ref<apple::NSPasteboard> native = apple::NSPasteboard::pasteboardWithUniqueName();
  Pasteboard pb{native.get()};
};

TEST_F(PasteboardTest, TextWithMetadataRoundTripsAndStoresBigEndianHash) {
  pb.write(ClipboardItem::text("héllo", "{\"k\":1}"));
  auto hash = native->dataForType(Pasteboard::kTextHashType);
  ASSERT_TRUE(hash);
  ASSERT_EQ(hash->length(), 8u);
  std::uint64_t want = seahash::text_hash("héllo");
  // Most significant byte first: byte 0 holds the top eight bits of the hash and byte 7 the
  // lowest.
  EXPECT_EQ(hash->bytes()[0], std::uint8_t(want >> 56));
  EXPECT_EQ(hash->bytes()[7], std::uint8_t(want));

  auto item = pb.read();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, ClipboardItem::text("héllo", "{\"k\":1}"));
}

TEST_F(PasteboardTest, TextWithoutMetadataWritesOnlyTheText) {
  pb.write_text("plain", std::nullopt);
  // With no metadata there is nothing to guard, so neither a hash nor a metadata type is written.
  EXPECT_EQ(native->types(), std::vector<apple::NSString>{apple::NSPasteboardTypeString});
  EXPECT_EQ(pb.read_text(), (ClipboardString{"plain", std::nullopt}));
}

TEST_F(PasteboardTest, MetadataIsDroppedWhenItCannotBeTrusted) {
  struct Row {
    const char* name;
    std::function<void(apple::NSPasteboard&)> tamper;
    std::string text;
  };
  // Clearing first, as another application would, removes hash and metadata along with the text.
  // The second row sets the text without clearing, so both remain but the hash no longer fits. The
  // last two damage the hash's length and the metadata's encoding. In each row the text is still
  // returned.
  const Row rows[] = {
      {"another application replaced the text",
       [](apple::NSPasteboard& p) {
         p.clearContents();
         p.setData_forType(data("other"), apple::NSPasteboardTypeString);
       },
       "other"},
      {"text changed, stale hash kept",
       [](apple::NSPasteboard& p) {
         p.setData_forType(data("changed"), apple::NSPasteboardTypeString);
       },
       "changed"},
      {"hash of seven bytes",
       [](apple::NSPasteboard& p) {
         auto h = p.dataForType(Pasteboard::kTextHashType)->vec();
         h.pop_back();
         p.setData_forType(NSData(h), Pasteboard::kTextHashType);
       },
       "text"},
      {"metadata not UTF-8",
       [](apple::NSPasteboard& p) {
         p.setData_forType(data("\xff\xfe"), Pasteboard::kMetadataType);
       },
       "text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written again for each row, so the damage done by one does not reach the next.
    pb.write_text("text", "meta");
    row.tamper(*native);
    auto got = pb.read_text();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, row.text);
    EXPECT_EQ(got->metadata, std::nullopt);
  }
}

TEST_F(PasteboardTest, InvalidUtf8TextIsReadWithReplacements) {
  native->clearContents();
  // The literal is split because a hex escape takes in as many hex digits as follow: joined up,
  // the b would become part of \xff.
  native->setData_forType(data("a\xff"
                               "b\xe2\x82"),
                          apple::NSPasteboardTypeString);
  auto got = pb.read_text();
  ASSERT_TRUE(got);
  // Each bad byte gets its own U+FFFD: one for FF, and two for E2 82, the start of a three-byte
  // sequence that breaks off.
  EXPECT_EQ(got->text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(PasteboardTest, SeveralEntriesJoinTextsWithFirstMetadata) {
  ClipboardItem item;
  item.entries.emplace_back(ClipboardString{"a", "m1"});
  item.entries.emplace_back(kiln::Image::from_bytes(kiln::ImageFormat::Png, {1, 2}));
  item.entries.emplace_back(ClipboardString{"b", std::nullopt});
  item.entries.emplace_back(ClipboardString{"c", "m3"});
  pb.write(item);
  // Texts are joined without a separator, and the image between them is not written. The first
  // text's metadata speaks for the whole, so m3 is lost.
  EXPECT_EQ(pb.read(), ClipboardItem::text("abc", "m1"));
}

TEST_F(PasteboardTest, WritingPathsOrNothing) {
  pb.write_text("kept", std::nullopt);
  auto count = native->changeCount();
  ClipboardItem paths;
  paths.entries.emplace_back(kiln::ExternalPaths{{"/tmp/a.txt"}});
  pb.write(paths);
  // An equal change count shows that the pasteboard was not even cleared, which reading the old
  // text back would not prove by itself.
  EXPECT_EQ(native->changeCount(), count) << "paths must leave the pasteboard as it was";
  EXPECT_EQ(pb.read(), ClipboardItem::text("kept"));

  // An item with no entries, unlike one holding paths, does clear the pasteboard.
  pb.write(ClipboardItem{});
  EXPECT_TRUE(native->types().empty());
  EXPECT_EQ(pb.read(), std::nullopt);
}

TEST_F(PasteboardTest, FileListComesFirstThenText) {
  native->clearContents();
  // The middle name is not valid UTF-8 and is skipped; the other paths keep their order.
  native->setPropertyList_forType({"/home/a b.txt", apple::NSString::with_bytes("\xff"), "/x"},
                                  apple::NSFilenamesPboardType);
  native->setData_forType(data("caption"), apple::NSPasteboardTypeString);
  auto got = pb.read();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->entries.size(), 2u);
  EXPECT_EQ(std::get<kiln::ExternalPaths>(got->entries[0]).paths,
            (std::vector<std::filesystem::path>{"/home/a b.txt", "/x"}));
  EXPECT_EQ(std::get<ClipboardString>(got->entries[1]).text, "caption");
}

// When no path can be used there is no empty path entry either, and the text stands alone.
TEST_F(PasteboardTest, EmptyFileListFallsBackToText) {
  native->clearContents();
  native->setPropertyList_forType({apple::NSString::with_bytes("\xff")},
                                  apple::NSFilenamesPboardType);
  native->setData_forType(data("t"), apple::NSPasteboardTypeString);
  EXPECT_EQ(pb.read(), ClipboardItem::text("t"));
}

TEST_F(PasteboardTest, ImagesReadInFormatOrderAndRoundTrip) {
  native->clearContents();
  // TIFF is stored first, yet PNG is read: the wrapper's format order decides, not the order on
  // the pasteboard.
  native->setData_forType(data("tiff"), "public.tiff");
  native->setData_forType(data("png"), "public.png");
  auto got = pb.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            ClipboardItem::image(kiln::Image::from_bytes(kiln::ImageFormat::Png, {'p', 'n', 'g'})));

  for (const auto& t : kImageTypes) {
    SCOPED_TRACE(t.type);
    auto image = kiln::Image::from_bytes(t.format, {9, 8, 7});
    pb.write(ClipboardItem::image(image));
    EXPECT_EQ(native->types(), std::vector<apple::NSString>{t.type});
    EXPECT_EQ(pb.read(), ClipboardItem::image(image));
  }
}

}  // namespace
}  // namespace kiln_macos::pasteboard
