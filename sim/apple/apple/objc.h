// The object model the AppKit-side stand-ins share: NSObject with an atomic reference count,
// autorelease pools, a class registry by name (for the stand-in classes and for classes a program
// defines at run time), selectors, and the operating-system version classes depend on.
//
// Threads: reference counts, the registry and the OS version may be used from any thread;
// an autorelease pool belongs to the thread that pushed it.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace apple {

class NSObject;
struct objc_class;
using Class = objc_class*;
using id = NSObject*;
using NSInteger = std::int64_t;
using NSUInteger = std::uint64_t;
using BOOL = bool;
inline constexpr BOOL YES = true;
inline constexpr BOOL NO = false;
inline constexpr NSInteger NSNotFound = INT64_MAX;

// ---------------------------------------------------------------------------------------------
// Selectors: interned names, equal when their names are equal.

class SEL {
 public:
  SEL() = default;
  const char* name() const { return name_ ? name_->c_str() : ""; }
  explicit operator bool() const { return name_ != nullptr; }
  bool operator==(const SEL& o) const { return name_ == o.name_; }
  bool operator<(const SEL& o) const { return std::less<const std::string*>()(name_, o.name_); }

 private:
  friend SEL sel_registerName(std::string_view name);
  explicit SEL(const std::string* name) : name_(name) {}
  const std::string* name_ = nullptr;
};

SEL sel_registerName(std::string_view name);
inline SEL sel_getUid(std::string_view name) { return sel_registerName(name); }
inline const char* sel_getName(SEL sel) { return sel.name(); }

// A method added at run time: receives the object, the selector and one object argument (the
// sender of an action, or nil), and answers an object (or nil).
using IMP = std::function<id(id self, SEL cmd, id arg)>;
// A method of any arity added at run time, for messages with several or non-object arguments
// (a delegate method with a completion block); arguments and the answer travel as std::any.
using IMPV = std::function<std::any(id self, SEL cmd, std::vector<std::any>& args)>;

// ---------------------------------------------------------------------------------------------
// The operating-system version.

struct NSOperatingSystemVersion {
  NSInteger majorVersion = 0;
  NSInteger minorVersion = 0;
  NSInteger patchVersion = 0;
  bool operator==(const NSOperatingSystemVersion&) const = default;
};

// True when the running version is `v` or later.
bool os_version_at_least(const NSOperatingSystemVersion& v);
NSOperatingSystemVersion os_version();

// ---------------------------------------------------------------------------------------------
// Classes

struct objc_class {
  std::string name;
  Class superclass = nullptr;
  // Selectors the class's own (C++) methods answer, and methods added at run time.
  std::vector<SEL> selectors;
  std::map<SEL, IMP> methods;
  std::map<SEL, IMPV> methods_v;
  // Selectors the class does not answer although an ancestor does (a missing private method).
  std::vector<SEL> absent;
  std::vector<std::string> ivars;
  // Makes an instance of the nearest C++ class; empty for classes without a public initialiser.
  std::function<NSObject*()> factory;
  // Classes that exist only from an OS version on.
  NSOperatingSystemVersion available_from{};
  bool registered = false;
};

// The class of this name, or null (also when it needs a later OS version than the running one).
Class objc_getClass(std::string_view name);
inline Class NSClassFromString(std::string_view name) { return objc_getClass(name); }
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
// Whether instances of `cls` answer `sel` (own selectors, added methods, or an ancestor's).
bool class_respondsToSelector(Class cls, SEL sel);
// Whether `cls` is `ancestor` or one of its subclasses.
bool class_isSubclassOf(Class cls, Class ancestor);

// Run-time class creation, as a program defines its own subclasses: null when the name is taken.
Class objc_allocateClassPair(Class superclass, std::string_view name, std::size_t extra = 0);
// Registers a class built with objc_allocateClassPair; its name must still be free.
void objc_registerClassPair(Class cls);
// Adds a method; false when the class already has one of this selector.
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types = "");
bool class_addMethodV(Class cls, SEL sel, IMPV imp, const char* types = "");
// Sends a message to a method added at run time: an IMPV gets the arguments as they are, an IMP
// the first one as its object argument. Null when the class has no such method.
std::optional<std::any> objc_msgSendv(id self, SEL sel, std::vector<std::any> args);
// Adds an instance variable before registration; false when registered or already there.
bool class_addIvar(Class cls, std::string_view name, std::size_t size = sizeof(void*),
                   std::uint8_t alignment = 3, const char* types = "^v");
// An instance of `cls`, made by the nearest ancestor that can make one; +1 retained; null
// when no ancestor can.
id class_createInstance(Class cls, std::size_t extra = 0);
Class object_getClass(const NSObject* obj);
// Changes the class of an object to a subclass defined at run time; answers the old class.
Class object_setClass(NSObject* obj, Class cls);
void object_setInstanceVariable(NSObject* obj, std::string_view name, void* value);
void* object_getInstanceVariable(const NSObject* obj, std::string_view name);

namespace detail {
// Registers a stand-in or program class; a second class of the same name is fatal.
Class define_class(std::string_view name, Class superclass, std::vector<std::string_view> selectors,
                   std::function<NSObject*()> factory,
                   NSOperatingSystemVersion available_from = {});
[[noreturn]] void fatal(std::string_view message);
}  // namespace detail

// Declares a class of the registry inside the C++ class body; define it with APPLE_DEFINE_CLASS.
#define APPLE_CLASS(Name)                                                            \
 public:                                                                             \
  static ::apple::Class class_object();                                              \
  ::apple::Class native_class() const override { return Name::class_object(); }     \
                                                                                     \
 private:

// Defines the registry entry of a class declared with APPLE_CLASS. The selectors are the
// Objective-C names its methods answer to ("setFrame:display:"); the class registers on first
// use and at program start. Use it inside the class's namespace: registry names are global, so
// two classes of one name anywhere in a program are fatal.
#define APPLE_DEFINE_CLASS(Name, Super, ...)                                                 \
  ::apple::Class Name::class_object() {                                                     \
    static ::apple::Class cls = ::apple::detail::define_class(                               \
        #Name, Super::class_object(), {__VA_ARGS__}, ::apple::detail::factory_of<Name>()); \
    return cls;                                                                              \
  }                                                                                          \
  [[maybe_unused]] static const ::apple::Class apple_class_registration_##Name =             \
      Name::class_object();

// The same for a class that exists only from an OS version on (major, minor, patch).
#define APPLE_DEFINE_CLASS_SINCE(Name, Super, Major, Minor, Patch, ...)                      \
  ::apple::Class Name::class_object() {                                                     \
    static ::apple::Class cls = ::apple::detail::define_class(                               \
        #Name, Super::class_object(), {__VA_ARGS__}, ::apple::detail::factory_of<Name>(),    \
        ::apple::NSOperatingSystemVersion{Major, Minor, Patch});                             \
    return cls;                                                                              \
  }                                                                                          \
  [[maybe_unused]] static const ::apple::Class apple_class_registration_##Name =             \
      Name::class_object();

// ---------------------------------------------------------------------------------------------
// NSObject

namespace detail {
struct WeakState {
  std::mutex m;
  NSObject* object = nullptr;
};
struct Ivars;
}  // namespace detail

class NSObject {
 public:
  NSObject();
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  static Class class_object();
  // The C++ class's registry entry; object_setClass can put a run-time subclass over it.
  virtual Class native_class() const { return NSObject::class_object(); }

  // +1; answers the object, as Objective-C's -retain does.
  NSObject* retain();
  // -1; the last release deallocates.
  void release();
  // Released when the innermost autorelease pool of this thread drains.
  NSObject* autorelease();
  NSUInteger retainCount() const { return refs_.load(std::memory_order_acquire); }

  Class class_() const { return object_getClass(this); }
  std::string className() const;
  bool isKindOfClass(Class cls) const;
  bool isMemberOfClass(Class cls) const;
  bool respondsToSelector(SEL sel) const;
  // Calls a method added at run time; nil when the class has none for `sel`.
  id performSelector(SEL sel, id arg = nullptr);
  id performSelector_withObject(SEL sel, id arg) { return performSelector(sel, arg); }

  virtual bool isEqual(const NSObject* other) const { return other == this; }
  virtual NSUInteger hash() const { return reinterpret_cast<std::uintptr_t>(this); }
  virtual std::string description() const;

 protected:
  // Runs once when the last reference goes; subclasses release what they hold, then call up.
  virtual void dealloc();
  virtual ~NSObject();

 private:
  friend Class object_getClass(const NSObject*);
  friend Class object_setClass(NSObject*, Class);
  friend void object_setInstanceVariable(NSObject*, std::string_view, void*);
  friend void* object_getInstanceVariable(const NSObject*, std::string_view);
  template <class T>
  friend class WeakRef;
  std::shared_ptr<detail::WeakState> weak_state();

  std::atomic<NSUInteger> refs_{1};
  std::atomic<Class> isa_{nullptr};
  std::mutex side_m_;
  std::shared_ptr<detail::WeakState> weak_;
  std::unique_ptr<detail::Ivars> ivars_;
};

namespace detail {
template <class T>
std::function<NSObject*()> factory_of() {
  if constexpr (requires { new T(); }) {
    return [] { return static_cast<NSObject*>(new T()); };
  } else {
    return {};
  }
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Smart pointers

// A strong reference: retains on copy, releases on destruction.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Retains `p`.
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->retain();
  }
  // Takes over a +1 reference (from new, alloc, copy or create).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}  // NOLINT
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& o) noexcept : p_(o.leak()) {}  // NOLINT
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* leak() { return std::exchange(p_, nullptr); }
  void reset() { *this = Ref(); }
  bool operator==(const Ref& o) const { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  bool operator==(const T* o) const { return p_ == o; }

 private:
  T* p_ = nullptr;
};

// A new object, owned by the returned reference.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// The object as `T` when it is one (isKindOfClass), else null.
template <class T>
T* cast(NSObject* obj) {
  return obj && obj->isKindOfClass(T::class_object()) ? static_cast<T*>(obj) : nullptr;
}

// A zeroing weak reference, as a delegate property holds its delegate.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(T* p) {  // NOLINT(google-explicit-constructor)
    if (p) state_ = static_cast<NSObject*>(p)->weak_state();
  }
  // A strong reference while the object lives, else null.
  Ref<T> lock() const {
    if (!state_) return {};
    std::lock_guard lock(state_->m);
    if (!state_->object) return {};
    return Ref<T>(static_cast<T*>(state_->object));
  }
  bool expired() const { return !lock(); }

 private:
  std::shared_ptr<detail::WeakState> state_;
};

// Pushes an autorelease pool on this thread for its lifetime (Objective-C's @autoreleasepool).
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  std::size_t mark_;
};

namespace control {
// Sets the running OS version (default 15.3). Classes that need a later version disappear from
// objc_getClass while it is lower.
void set_os_version(NSOperatingSystemVersion v);
// Makes the class answer NO to `selector` although an ancestor has it, or answer again.
void set_selector_absent(std::string_view class_name, std::string_view selector, bool absent);
// Objects alive now, for leak checks in tests.
std::int64_t live_objects();
}  // namespace control

}  // namespace apple
