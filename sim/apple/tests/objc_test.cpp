/*
 * The object model and class registry are exercised: reference counts, autorelease pools, weak
 * references, lookup by name and selector, classes built at run time and classes gated by system
 * version. Widget and FancyWidget give a two-level hierarchy, and Widget counts its deallocations
 * through a pointer the test supplies, which is how lifetimes are observed. The registry, the
 * absent-selector marks and the system version are shared by the whole process. Tests therefore
 * undo their marks, take fresh class names or keep a class in a static.
 */
#include "apple/objc.h"

#include <gtest/gtest.h>

#include <thread>

namespace apple {
namespace {

// A stand-in class of the kind the frameworks declare, and a subclass a program adds.
class Widget : public NSObject {
  APPLE_CLASS(Widget)
 public:
  // The counter belongs to the caller and must outlive the widget, since dealloc writes to it;
  // null means nothing is counted.
  explicit Widget(int* deallocs = nullptr) : deallocs_(deallocs) {}
  Ref<NSObject> held;

 protected:
  // The base call stays last, as with [super dealloc] in Objective-C, because members must not be
  // touched after it. Resetting held first may run another widget's dealloc inside this one.
  void dealloc() override {
    if (deallocs_) ++*deallocs_;
    held.reset();
    NSObject::dealloc();
  }

 private:
  int* deallocs_;
};
// The strings are the selectors respondsToSelector answers for; Widget has no C++ methods behind
// them. Subclasses inherit them.
APPLE_DEFINE_CLASS(Widget, NSObject, "zoom:", "_zoomFill:", "maximumFramesPerSecond")

class FancyWidget : public Widget {
  APPLE_CLASS(FancyWidget)
 public:
  FancyWidget() = default;
};
APPLE_DEFINE_CLASS(FancyWidget, Widget, "fancy")

TEST(ObjectModel, LastReleaseDeallocatesOnceAndRefsBalance) {
  int deallocs = 0;
  // The count covers the process, so the test compares with this starting value instead of zero.
  auto before = control::live_objects();
  {
    auto w = make<Widget>(&deallocs);
    EXPECT_EQ(w->retainCount(), 1u);
    Ref<Widget> copy = w;
    EXPECT_EQ(w->retainCount(), 2u);
    // Copying a Ref adds a reference (1 to 2), while moving it, even to a Ref of the base class,
    // hands the same one over, so the count stays at 2.
    Ref<NSObject> base = std::move(copy);
    EXPECT_EQ(w->retainCount(), 2u);
    w->retain();
    w->release();
    EXPECT_EQ(deallocs, 0);
  }
  EXPECT_EQ(deallocs, 1);
  EXPECT_EQ(control::live_objects(), before);
}

TEST(ObjectModel, AutoreleasedObjectLivesUntilItsPoolDrains) {
  int deallocs = 0;
  {
    AutoreleasePool outer;
    {
      AutoreleasePool inner;
      (new Widget(&deallocs))->autorelease();
      // An object released by the drain may autorelease another in turn.
      auto* w = new Widget(&deallocs);
      // The new widget starts at 1, owned by the pool after autorelease; retain makes it 2, and
      // adopt takes over that second reference without adding a third. It goes once both the pool
      // and w have let go.
      w->held = Ref<NSObject>::adopt((new Widget(&deallocs))->autorelease()->retain());
      w->autorelease();
      EXPECT_EQ(deallocs, 0);
    }
    // Checked while the outer pool is still open, so an object that had ended up there would leave
    // the count below 3.
    EXPECT_EQ(deallocs, 3);
  }
}

TEST(ObjectModel, WeakReferenceZeroesWhenTheObjectGoes) {
  WeakRef<Widget> weak;
  {
    auto w = make<Widget>();
    weak = WeakRef<Widget>(w.get());
    // The Ref from lock is a temporary that ends with this statement, so it doesn't keep the
    // widget alive past the scope.
    EXPECT_EQ(weak.lock().get(), w.get());
  }
  EXPECT_FALSE(weak.lock());
}

TEST(ObjectModel, WeakLockRacingTheLastReleaseNeverRevivesTheObject) {
  for (int round = 0; round < 200; ++round) {
    int deallocs = 0;
    auto* w = new Widget(&deallocs);
    WeakRef<Widget> weak(w);
    std::thread t([&] {
      for (int i = 0; i < 50; ++i) {
        if (auto r = weak.lock()) {
          EXPECT_GE(r->retainCount(), 1u);
        }
      }
    });
    // If the thread holds a Ref at this moment, the last release, and so the dealloc, happens on
    // the thread. That is why deallocs is read only after the join.
    w->release();
    t.join();
    EXPECT_EQ(deallocs, 1);
    EXPECT_FALSE(weak.lock());
  }
}

TEST(ClassRegistry, StandInClassesAnswerByNameKindAndSelector) {
  auto fancy = make<FancyWidget>();
  EXPECT_EQ(objc_getClass("FancyWidget"), FancyWidget::class_object());
  EXPECT_EQ(fancy->className(), "FancyWidget");
  EXPECT_TRUE(fancy->isKindOfClass(objc_getClass("Widget")));
  EXPECT_TRUE(fancy->isKindOfClass(objc_getClass("NSObject")));
  EXPECT_FALSE(fancy->isMemberOfClass(objc_getClass("Widget")));
  EXPECT_TRUE(fancy->respondsToSelector(sel_registerName("zoom:")));
  EXPECT_TRUE(fancy->respondsToSelector(sel_registerName("fancy")));
  EXPECT_FALSE(make<Widget>()->respondsToSelector(sel_registerName("fancy")));
  EXPECT_EQ(objc_getClass("NoSuchClass"), nullptr);
  EXPECT_EQ(cast<Widget>(fancy.get()), fancy.get());
  EXPECT_EQ(cast<FancyWidget>(make<Widget>().get()), nullptr);
}

TEST(ClassRegistry, PrivateSelectorsCanBeMadeAbsent) {
  struct Row {
    const char* name;
    const char* selector;
  };
  for (Row row : {Row{"zoom fill", "_zoomFill:"}, Row{"frame rate", "maximumFramesPerSecond"}}) {
    SCOPED_TRACE(row.name);
    auto w = make<FancyWidget>();
    SEL sel = sel_registerName(row.selector);
    EXPECT_TRUE(w->respondsToSelector(sel));
    // The mark is set on Widget, where the selector is declared, yet it also changes the answer of
    // the existing FancyWidget instance: the question is resolved when asked, not when the object
    // is made.
    control::set_selector_absent("Widget", row.selector, true);
    EXPECT_FALSE(w->respondsToSelector(sel));
    EXPECT_FALSE(make<Widget>()->respondsToSelector(sel));
    // The mark would otherwise remain for later tests in the process.
    control::set_selector_absent("Widget", row.selector, false);
    EXPECT_TRUE(w->respondsToSelector(sel));
  }
}

TEST(ClassRegistry, RuntimeSubclassAddsMethodsIvarsAndIsFoundByName) {
  static int round = 0;  // the registry lives for the process, so each run takes a new name
  const std::string name = "RuntimeDelegate.v" + std::to_string(++round);
  Class cls = objc_allocateClassPair(Widget::class_object(), name);
  ASSERT_NE(cls, nullptr);
  // Instance variables can be added only until the class is registered, and a second one of the
  // same name is refused.
  EXPECT_TRUE(class_addIvar(cls, "state"));
  EXPECT_FALSE(class_addIvar(cls, "state"));
  int calls = 0;
  EXPECT_TRUE(class_addMethod(cls, sel_registerName("handle:"), [&](id self, SEL cmd, id arg) {
    ++calls;
    EXPECT_STREQ(sel_getName(cmd), "handle:");
    return self;
  }));
  EXPECT_EQ(objc_getClass(name), nullptr);  // not yet registered
  objc_registerClassPair(cls);
  EXPECT_FALSE(class_addIvar(cls, "late"));
  // Taken names are refused: the caller reuses the class it finds.
  EXPECT_EQ(objc_allocateClassPair(Widget::class_object(), name), nullptr);
  EXPECT_EQ(objc_getClass(name), cls);

  auto obj = Ref<NSObject>::adopt(class_createInstance(cls));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->className(), name);
  EXPECT_TRUE(obj->isKindOfClass(Widget::class_object()));
  EXPECT_NE(cast<Widget>(obj.get()), nullptr);
  EXPECT_TRUE(obj->respondsToSelector(sel_registerName("handle:")));
  EXPECT_EQ(obj->performSelector(sel_registerName("handle:")), obj.get());
  // An unknown selector yields null here, where Objective-C would raise an exception.
  EXPECT_EQ(obj->performSelector(sel_registerName("nothing:")), nullptr);
  EXPECT_EQ(calls, 1);
  int value = 7;
  // The variable stores the pointer itself, so reading it back gives the address of value, not a
  // copy of the 7.
  object_setInstanceVariable(obj.get(), "state", &value);
  EXPECT_EQ(object_getInstanceVariable(obj.get(), "state"), &value);
}

TEST(ClassRegistryDeathTest, SecondClassOfTheSameNameIsFatal) {
  // Unlike objc_allocateClassPair, which answers null for a taken name, this path ends the
  // process; the death test runs it in a child.
  EXPECT_DEATH(detail::define_class("Widget", NSObject::class_object(), {}, {}),
               "class Widget registered twice");
}

TEST(OperatingSystem, VersionGatesLaterClasses) {
  // Static because defining the same name again is fatal, which a repeated run of the test would
  // otherwise hit.
  static Class gated = detail::define_class("GatedFrom14", NSObject::class_object(), {}, {},
                                            {14, 0, 0});
  struct Row {
    NSOperatingSystemVersion v;
    bool has_class;
    bool at_least_15;
  };
  for (Row row : {Row{{12, 0, 0}, false, false}, Row{{14, 0, 0}, true, false},
                  Row{{15, 0, 0}, true, true}, Row{{15, 3, 0}, true, true}}) {
    // The trace number joins major and minor version: 15.3 shows as 1503.
    SCOPED_TRACE(row.v.majorVersion * 100 + row.v.minorVersion);
    control::set_os_version(row.v);
    EXPECT_EQ(objc_getClass("GatedFrom14") == gated, row.has_class);
    EXPECT_EQ(os_version_at_least({15, 0, 0}), row.at_least_15);
  }
  // The last row left the version at 15.3.0, so this shows that the patch number takes part in the
  // comparison.
  EXPECT_FALSE(os_version_at_least({15, 3, 1}));
  control::set_os_version({15, 3, 0});
  EXPECT_EQ(os_version(), (NSOperatingSystemVersion{15, 3, 0}));
}

}  // namespace
}  // namespace apple
