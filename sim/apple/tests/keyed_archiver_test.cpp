/*
 * Small object graphs are encoded into bytes, read back and compared, then damaged or deliberately
 * refused bytes are tried. An archive starts in archive_of, which writes a root object plus one
 * boolean and one double; the bytes go to an NSKeyedUnarchiver, whose class-checked decoding runs
 * the object's initWithCoder. The tests then look at the values, at the decoder's own error and at
 * the error handed to the caller. Classes made at run time serve as an archiving delegate and as
 * an unarchiver subclass; they live in a process-wide registry, so they are created once and kept
 * in statics.
 */
#include "apple/keyed_archiver.h"

#include <gtest/gtest.h>

namespace apple {
namespace {

// A small archivable object that refers to another object.
class Frame : public NSObject, public NSCoding {
  APPLE_CLASS(Frame)
 public:
  Frame() = default;
  NSString title;
  NSInteger level = 0;
  Ref<NSObject> owner;

  // The three keys have to match those initWithCoder asks for; a renamed title key would make
  // decoding fail, since the title is required there.
  void encodeWithCoder(NSCoder* c) const override {
    c->encodeString_forKey(title, "title");
    c->encodeInteger_forKey(level, "level");
    c->encodeObject_forKey(owner.get(), "owner");
  }
  // A missing title refuses the whole object. The owner may be null and the object still decodes,
  // which is what lets a delegate drop it from the archive.
  bool initWithCoder(NSCoder* c) override {
    auto t = c->decodeStringForKey("title");
    if (!t) return false;
    title = *t;
    level = c->decodeIntegerForKey("level");
    owner = c->decodeObjectOfClass_forKey(Frame::class_object(), "owner");
    return true;
  }
};
APPLE_DEFINE_CLASS(Frame, NSObject)

class Gadget : public NSObject {
  // It has no encodeWithCoder, unlike Frame, so it stands for an object a delegate must replace
  // before archiving.
  APPLE_CLASS(Gadget)
 public:
  Gadget() = default;
};
APPLE_DEFINE_CLASS(Gadget, NSObject)

NSData archive_of(NSObject* root, NSObject* delegate = nullptr) {
  // The delegate is set before the root is encoded because it is asked about objects while they
  // are being encoded. Encoding is finished before the bytes are taken.
  auto a = NSKeyedArchiver::initRequiringSecureCoding(true);
  a->setDelegate(delegate);
  a->encodeObject_forKey(root, "root");
  a->encodeBool_forKey(true, "flag");
  a->encodeDouble_forKey(1.5, "scale");
  a->finishEncoding();
  return a->encodedData();
}

TEST(KeyedArchive, ObjectsRoundTripAndTheDelegateCanLeaveObjectsOut) {
  auto inner = make<Frame>();
  inner->title = "inner";
  auto outer = make<Frame>();
  outer->title = "outer";
  outer->level = 3;
  outer->owner = inner;

  // A delegate class made at run time that archives Widgets as nil.
  static Class cls = [] {
    // A taken class name makes this call return null, so the enclosing static matters when the
    // test is repeated in one process: the class is built only the first time.
    Class c = objc_allocateClassPair(NSObject::class_object(), "GadgetDroppingDelegate");
    class_addMethodV(c, sel_registerName("archiver:willEncodeObject:"),
                     [](id, SEL, std::vector<std::any>& args) -> std::any {
                       // The arguments follow the selector's order: args[0] is the archiver and
                       // args[1] the object about to be encoded. The any_cast throws unless the
                       // stored type is exactly id.
                       id obj = std::any_cast<id>(args[1]);
                       // What is returned gets encoded in place of the object. The null is written
                       // as id(nullptr) so that the returned any holds an id in both cases.
                       return obj && obj->isKindOfClass(Gadget::class_object()) ? id(nullptr) : obj;
                     });
    objc_registerClassPair(c);
    return c;
  }();
  auto delegate = Ref<NSObject>::adopt(class_createInstance(cls));
  auto with_gadget = make<Frame>();
  with_gadget->title = "w";
  with_gadget->owner = make<Gadget>();

  std::optional<NSError> error;
  auto u = NSKeyedUnarchiver::initForReadingFromData_error(archive_of(outer.get()), &error);
  ASSERT_TRUE(u) << error->localizedDescription.str();
  auto back = u->decodeObjectOfClass_forKey(Frame::class_object(), "root");
  ASSERT_TRUE(back);
  auto* f = static_cast<Frame*>(back.get());
  EXPECT_EQ(f->title, NSString("outer"));
  EXPECT_EQ(f->level, 3);
  ASSERT_TRUE(f->owner);
  EXPECT_EQ(static_cast<Frame*>(f->owner.get())->title, NSString("inner"));
  EXPECT_TRUE(u->decodeBoolForKey("flag"));
  EXPECT_EQ(u->decodeDoubleForKey("scale"), 1.5);
  EXPECT_FALSE(u->containsValueForKey("missing"));
  // Secure decoding: asking for another class gives nil and an error.
  EXPECT_FALSE(u->decodeObjectOfClass_forKey(Gadget::class_object(), "root"));
  // A class mismatch is recorded on the unarchiver itself, not in the error variable passed when
  // it was opened.
  EXPECT_TRUE(u->error());

  auto u2 = NSKeyedUnarchiver::initForReadingFromData_error(
      archive_of(with_gadget.get(), delegate.get()), &error);
  ASSERT_TRUE(u2);
  auto w = u2->decodeObjectOfClass_forKey(Frame::class_object(), "root");
  ASSERT_TRUE(w);
  // The Frame survives although its owner was replaced by nil: only the reference is lost, not the
  // object holding it.
  EXPECT_FALSE(static_cast<Frame*>(w.get())->owner);
  EXPECT_TRUE(u2->containsValueForKey("root"));
}

TEST(KeyedArchive, BrokenBytesAreRefusedWithTheCorruptError) {
  auto f = make<Frame>();
  f->title = "t";
  NSData good = archive_of(f.get());
  auto cut = [&](std::size_t n) {
    return NSData(std::vector<std::uint8_t>(good.vec().begin(), good.vec().begin() + n));
  };
  std::vector<std::uint8_t> trailing = good.vec();
  trailing.push_back(0);
  std::vector<std::uint8_t> huge = good.vec();
  // Index 5 is the first byte after the five header characters, the same ones that deep starts
  // with below.
  huge[5] = 0xFF;  // a map count far beyond the input
  std::vector<std::uint8_t> deep = {'F', 'N', 'K', 'A', '1'};
  // Each round appends the same 15 bytes, so the input grows to 5 + 200 * 15 = 3005 bytes.
  for (int i = 0; i < 200; ++i) {
    deep.insert(deep.end(), {1, 0, 0, 0, 1, 0, 0, 0, 'k', 'o', 1, 0, 0, 0, 'C'});
  }
  struct Row {
    const char* name;
    NSData data;
  };
  const Row rows[] = {
      {"empty", NSData()},
      {"wrong magic", NSData(std::vector<std::uint8_t>{'X', 'X', 'X', 'X', '1', 0, 0, 0, 0})},
      {"truncated", cut(good.length() - 3)},
      {"trailing bytes", NSData(trailing)},
      {"count past the end", NSData(huge)},
      {"nesting too deep", NSData(deep)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop so that an error left by an earlier row can't satisfy the check for
    // this one.
    std::optional<NSError> error;
    EXPECT_FALSE(NSKeyedUnarchiver::initForReadingFromData_error(row.data, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NSCoderReadCorruptError);
  }
}

TEST(KeyedArchive, ScriptedFailureWithOrWithoutAnErrorAndRuntimeSubclass) {
  auto f = make<Frame>();
  f->title = "t";
  NSData good = archive_of(f.get());
  std::optional<NSError> error;
  // With nullopt the next open fails and leaves the error empty, so a caller can't count on an
  // error being there whenever it gets null.
  control::fail_next_unarchiver(std::nullopt);
  EXPECT_FALSE(NSKeyedUnarchiver::initForReadingFromData_error(good, &error));
  EXPECT_FALSE(error);
  control::fail_next_unarchiver(NSError::errorWithDomain_code(NSCocoaErrorDomain, 4864, "bad"));
  EXPECT_FALSE(NSKeyedUnarchiver::initForReadingFromData_error(good, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, NSString("bad"));

  static Class sub = [] {
    Class c = objc_allocateClassPair(NSKeyedUnarchiver::class_object(), "StateUnarchiver");
    objc_registerClassPair(c);
    return c;
  }();
  auto u = Ref<NSObject>::adopt(class_createInstance(sub));
  auto* unarchiver = cast<NSKeyedUnarchiver>(u.get());
  ASSERT_NE(unarchiver, nullptr);
  // Initialising in place keeps the object that class_createInstance made, and with it the runtime
  // class name checked next. It also shows that the scripted failures are used up, as the same
  // bytes now open.
  ASSERT_TRUE(unarchiver->initForReadingFromData_error_in_place(good, &error));
  EXPECT_EQ(u->className(), "StateUnarchiver");
  EXPECT_TRUE(unarchiver->decodeObjectOfClass_forKey(Frame::class_object(), "root"));
}

}  // namespace
}  // namespace apple
