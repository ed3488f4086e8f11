/*
 * Keeps one process-wide class registry and one table of selector names, each behind its own
 * mutex, and runs NSObject's reference counts, weak references and autorelease pools. A class
 * enters the registry whole through define_class, or in two steps, objc_allocateClassPair and then
 * objc_registerClassPair, with instance variables added in between. Lookups start at an object's
 * current class, which is isa_ when set and native_class() otherwise, and climb the superclass
 * chain. The registry mutex is not recursive, so code that may come back to the registry has to
 * run outside it.
 */
#include "apple/objc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "base/log.h"

namespace apple {
namespace {

base::log::Logger& objc_logger() {
  static base::log::Logger l = base::log::get("sim_apple::objc");
  return l;
}

std::atomic<std::int64_t> g_live_objects{0};

// The mutex also guards the lists and method maps inside each class, not just these two maps. A
// name sits in one map at a time.
struct Registry {
  std::mutex m;
  std::unordered_map<std::string, Class> classes;
  // Built with objc_allocateClassPair, not yet registered.
  std::unordered_map<std::string, Class> pending;
  NSOperatingSystemVersion version{15, 3, 0};
};

Registry& registry() {
  // Never destroyed: objects may be released by threads still ending at exit.
  static Registry* r = new Registry();
  return *r;
}

// The first differing part decides: 15.3.0 satisfies 14.5.0 on the major number alone, while
// against 15.3.1 it falls through to the patch and fails.
bool at_least(const NSOperatingSystemVersion& have, const NSOperatingSystemVersion& want) {
  if (have.majorVersion != want.majorVersion) return have.majorVersion > want.majorVersion;
  if (have.minorVersion != want.minorVersion) return have.minorVersion > want.minorVersion;
  return have.patchVersion >= want.patchVersion;
}

struct SelectorTable {
  std::mutex m;
  // A SEL points straight at a string in this set, so entries must keep their address. Set nodes
  // do not move on insertion; a vector of strings would break selectors already handed out.
  std::set<std::string, std::less<>> names;
};

SelectorTable& selectors() {
  static SelectorTable* t = new SelectorTable();
  return *t;
}

// The autoreleased objects of this thread; what no pool drains goes at the thread's end.
struct ThreadPool {
  std::vector<NSObject*> objects;
  ~ThreadPool() {
    while (!objects.empty()) {
      // Taken off the list before the release, because a dealloc may autorelease more objects and
      // push onto the same vector.
      NSObject* obj = objects.back();
      objects.pop_back();
      obj->release();
    }
  }
};
thread_local ThreadPool tl_pool_holder;
thread_local std::vector<NSObject*>& tl_pool = tl_pool_holder.objects;
thread_local int tl_pool_depth = 0;

}  // namespace

namespace detail {

struct Ivars {
  std::map<std::string, void*, std::less<>> values;
};

void fatal(std::string_view message) {
  objc_logger().error("{}", message);
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  std::abort();
}

// Takes the selector mutex while holding the registry mutex, so nothing may take them in the
// opposite order. The superclass has to be registered before the call, since its own registration
// needs the same registry lock.
Class define_class(std::string_view name, Class superclass, std::vector<std::string_view> sels,
                   std::function<NSObject*()> factory, NSOperatingSystemVersion available_from) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  if (r.classes.count(std::string(name)) || r.pending.count(std::string(name))) {
    fatal(fmt::format("class {} registered twice", name));
  }
  auto* cls = new objc_class();
  cls->name = std::string(name);
  cls->superclass = superclass;
  for (auto s : sels) cls->selectors.push_back(sel_registerName(s));
  cls->factory = std::move(factory);
  cls->available_from = available_from;
  cls->registered = true;
  r.classes.emplace(cls->name, cls);
  return cls;
}

}  // namespace detail

SEL sel_registerName(std::string_view name) {
  auto& t = selectors();
  std::lock_guard lock(t.m);
  // An existing entry is reused, so equal names give the same pointer and SEL can compare pointers
  // instead of text.
  auto it = t.names.find(name);
  if (it == t.names.end()) it = t.names.emplace(name).first;
  return SEL(&*it);
}

bool os_version_at_least(const NSOperatingSystemVersion& v) { return at_least(os_version(), v); }

NSOperatingSystemVersion os_version() {
  auto& r = registry();
  std::lock_guard lock(r.m);
  return r.version;
}

Class objc_getClass(std::string_view name) {
  NSObject::class_object();  // the root registers first
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.classes.find(std::string(name));
  if (it == r.classes.end()) return nullptr;
  // The entry stays in the registry when it is too new: a class available from 15.4 is hidden at
  // 15.3 and appears once the version is raised.
  if (!at_least(r.version, it->second->available_from)) return nullptr;
  return it->second;
}

const char* class_getName(Class cls) { return cls ? cls->name.c_str() : "nil"; }
Class class_getSuperclass(Class cls) { return cls ? cls->superclass : nullptr; }

bool class_respondsToSelector(Class cls, SEL sel) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  for (Class c = cls; c; c = c->superclass) {
    // Checked before the class's own methods and before going up, so an absent mark hides the
    // selector here and in ancestors. A subclass that answers the selector itself is reached first
    // and still says yes.
    if (std::find(c->absent.begin(), c->absent.end(), sel) != c->absent.end()) return false;
    if (c->methods.count(sel) || c->methods_v.count(sel)) return true;
    if (std::find(c->selectors.begin(), c->selectors.end(), sel) != c->selectors.end()) return true;
  }
  return false;
}

bool class_isSubclassOf(Class cls, Class ancestor) {
  for (Class c = cls; c; c = c->superclass) {
    if (c == ancestor) return true;
  }
  return false;
}

Class objc_allocateClassPair(Class superclass, std::string_view name, std::size_t) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::string key(name);
  if (r.classes.count(key) || r.pending.count(key)) return nullptr;
  auto* cls = new objc_class();
  cls->name = key;
  cls->superclass = superclass;
  // The name is reserved from now on, but objc_getClass does not find the class until it is
  // registered. It has no factory, so instances come from an ancestor's.
  r.pending.emplace(key, cls);
  return cls;
}

void objc_registerClassPair(Class cls) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.pending.find(cls->name);
  // The very pointer that was allocated must still be pending; a second registration finds nothing
  // there and ends the program.
  if (it == r.pending.end() || it->second != cls || r.classes.count(cls->name)) {
    detail::fatal(fmt::format("class {} registered twice", cls->name));
  }
  r.pending.erase(it);
  cls->registered = true;
  r.classes.emplace(cls->name, cls);
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char*) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  // Within one class a selector lives in only one of the two method maps. Ancestors are not
  // checked, so a subclass can override.
  if (cls->methods_v.count(sel)) return false;
  return cls->methods.emplace(sel, std::move(imp)).second;
}

bool class_addMethodV(Class cls, SEL sel, IMPV imp, const char*) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  if (cls->methods.count(sel)) return false;
  return cls->methods_v.emplace(sel, std::move(imp)).second;
}

std::optional<std::any> objc_msgSendv(id self, SEL sel, std::vector<std::any> args) {
  if (!self) return std::nullopt;
  IMP imp;
  IMPV impv;
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    // The nearest class with either kind of method wins. The function is copied under the lock and
    // called after it, because the method may itself use the registry.
    for (Class c = self->class_(); c && !imp && !impv; c = c->superclass) {
      if (auto it = c->methods_v.find(sel); it != c->methods_v.end()) impv = it->second;
      if (auto it = c->methods.find(sel); it != c->methods.end()) imp = it->second;
    }
  }
  if (impv) return impv(self, sel, args);
  if (!imp) return std::nullopt;
  id arg = nullptr;
  if (!args.empty()) {
    // The cast needs the exact type id: an argument stored as a pointer to a subclass does not
    // match and arrives as nil.
    if (auto* p = std::any_cast<id>(&args[0])) arg = *p;
  }
  return std::any(imp(self, sel, arg));
}

bool class_addIvar(Class cls, std::string_view name, std::size_t, std::uint8_t, const char*) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  if (cls->registered) return false;
  if (std::find(cls->ivars.begin(), cls->ivars.end(), name) != cls->ivars.end()) return false;
  cls->ivars.emplace_back(name);
  return true;
}

id class_createInstance(Class cls, std::size_t) {
  std::function<NSObject*()> factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    // Only the lookup is locked; the factory runs a constructor, which may need the registry.
    for (Class c = cls; c && !factory; c = c->superclass) factory = c->factory;
  }
  if (!factory) return nullptr;
  NSObject* obj = factory();
  // An ancestor's factory makes an object of the ancestor's C++ class. For a run-time subclass of
  // NSObject, native_class() says NSObject, so the override is set here.
  if (object_getClass(obj) != cls) object_setClass(obj, cls);
  return obj;
}

Class object_getClass(const NSObject* obj) {
  if (!obj) return nullptr;
  Class over = obj->isa_.load(std::memory_order_acquire);
  return over ? over : obj->native_class();
}

// Changes only what the registry functions see; C++ virtual calls still go to the original type.
// Storing null brings native_class() back. The object must not be null.
Class object_setClass(NSObject* obj, Class cls) {
  Class old = object_getClass(obj);
  obj->isa_.store(cls, std::memory_order_release);
  return old;
}

// The value is kept as a bare pointer, neither retained nor freed, and the name is not checked
// against the class's ivars.
void object_setInstanceVariable(NSObject* obj, std::string_view name, void* value) {
  std::lock_guard lock(obj->side_m_);
  if (!obj->ivars_) obj->ivars_ = std::make_unique<detail::Ivars>();
  auto it = obj->ivars_->values.find(name);
  if (it == obj->ivars_->values.end()) {
    obj->ivars_->values.emplace(std::string(name), value);
  } else {
    it->second = value;
  }
}

void* object_getInstanceVariable(const NSObject* obj, std::string_view name) {
  auto* self = const_cast<NSObject*>(obj);
  std::lock_guard lock(self->side_m_);
  if (!self->ivars_) return nullptr;
  auto it = self->ivars_->values.find(name);
  return it == self->ivars_->values.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------

Class NSObject::class_object() {
  static Class cls = detail::define_class("NSObject", nullptr,
                                          {"retain", "release", "autorelease", "class",
                                           "isKindOfClass:", "respondsToSelector:", "isEqual:",
                                           "hash", "description", "performSelector:withObject:"},
                                          detail::factory_of<NSObject>());
  return cls;
}

NSObject::NSObject() { g_live_objects.fetch_add(1, std::memory_order_relaxed); }

NSObject::~NSObject() { g_live_objects.fetch_sub(1, std::memory_order_relaxed); }

NSObject* NSObject::retain() {
  // Relaxed order is enough to add a reference, as the caller already holds one or, in
  // WeakRef::lock, holds the weak state's mutex.
  refs_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void NSObject::release() {
  // A weak reference may be taking a strong one at this moment: decide under its lock.
  std::shared_ptr<detail::WeakState> weak;
  {
    std::lock_guard lock(side_m_);
    // The copy keeps the weak state and its mutex alive whatever happens to the object, and
    // side_m_ is unlocked before dealloc destroys it.
    weak = weak_;
  }
  if (weak) {
    std::lock_guard lock(weak->m);
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // If WeakRef::lock got the mutex first, the count went from 1 to 2 and the subtraction above
    // returned early; if it comes later, it finds null here.
    weak->object = nullptr;
  } else if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  dealloc();
}

NSObject* NSObject::autorelease() {
  // Nothing is retained: the pool takes over the caller's reference. An object autoreleased twice
  // is listed twice and released twice.
  tl_pool.push_back(this);
  if (tl_pool_depth == 0) {
    // No pool on this thread (Apple's runtime would leak it): it lives until the thread ends.
    objc_logger().debug("{} autoreleased with no pool in place", className());
  }
  return this;
}

std::string NSObject::className() const { return class_getName(class_()); }

bool NSObject::isKindOfClass(Class cls) const { return class_isSubclassOf(class_(), cls); }

bool NSObject::isMemberOfClass(Class cls) const { return class_() == cls; }

bool NSObject::respondsToSelector(SEL sel) const { return class_respondsToSelector(class_(), sel); }

id NSObject::performSelector(SEL sel, id arg) {
  auto answer = objc_msgSendv(this, sel, {std::any(arg)});
  if (!answer) return nullptr;
  // A method added with class_addMethodV may answer something other than an id; that also becomes
  // nil.
  auto* obj = std::any_cast<id>(&*answer);
  return obj ? *obj : nullptr;
}

std::string NSObject::description() const {
  return fmt::format("<{}: {}>", className(), static_cast<const void*>(this));
}

void NSObject::dealloc() { delete this; }

std::shared_ptr<detail::WeakState> NSObject::weak_state() {
  std::lock_guard lock(side_m_);
  if (!weak_) {
    weak_ = std::make_shared<detail::WeakState>();
    weak_->object = this;
  }
  return weak_;
}

// The mark is the list's length at the start: with 2 objects already there and 3 added later, the
// destructor drains from 5 back to 2. Nested pools must therefore end in reverse order.
AutoreleasePool::AutoreleasePool() : mark_(tl_pool.size()) { ++tl_pool_depth; }

AutoreleasePool::~AutoreleasePool() {
  // Objects released here may autorelease others: drain until this pool's share is empty.
  while (tl_pool.size() > mark_) {
    NSObject* obj = tl_pool.back();
    tl_pool.pop_back();
    obj->release();
  }
  --tl_pool_depth;
}

namespace control {

void set_os_version(NSOperatingSystemVersion v) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  r.version = v;
}

void set_selector_absent(std::string_view class_name, std::string_view selector, bool absent) {
  // Both lookups come before the lock, since objc_getClass takes the same mutex. A class hidden by
  // the OS version counts as missing and is fatal.
  Class cls = objc_getClass(class_name);
  if (!cls) detail::fatal(fmt::format("no class {}", class_name));
  SEL sel = sel_registerName(selector);
  auto& r = registry();
  std::lock_guard lock(r.m);
  auto it = std::find(cls->absent.begin(), cls->absent.end(), sel);
  // At most one entry per selector is kept, so a single erase undoes any number of earlier calls.
  if (absent && it == cls->absent.end()) cls->absent.push_back(sel);
  if (!absent && it != cls->absent.end()) cls->absent.erase(it);
}

std::int64_t live_objects() { return g_live_objects.load(); }

}  // namespace control

[[maybe_unused]] static const Class root_registration = NSObject::class_object();

}  // namespace apple
