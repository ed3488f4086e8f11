// NSKeyedArchiver and NSKeyedUnarchiver with a byte format of our own: a tree of keyed values
// and objects by class name. Objects take part through NSCoding; the archiver's delegate may
// replace each object before it is encoded. Tests can make the next unarchiver fail.
//
// Threads: an archiver or unarchiver belongs to the thread that made it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apple/foundation.h"

namespace apple {

class NSCoder;

// An object that can be archived: it writes its state into a coder, and an instance made by its
// class's initialiser reads it back.
class NSCoding {
 public:
  virtual ~NSCoding() = default;
  virtual void encodeWithCoder(NSCoder* coder) const = 0;
  // False when what the coder holds does not fit.
  virtual bool initWithCoder(NSCoder* coder) = 0;
};

inline constexpr NSInteger NSCoderReadCorruptError = 4864;
inline constexpr NSInteger NSCoderValueNotFoundError = 4865;

namespace detail {
struct ArchiveValue;
using ArchiveMap = std::map<std::string, std::shared_ptr<ArchiveValue>>;
}  // namespace detail

class NSCoder : public NSObject {
  APPLE_CLASS(NSCoder)
 public:
  NSCoder() = default;
  bool allowsKeyedCoding() const { return true; }

  void encodeObject_forKey(NSObject* object, const NSString& key);
  void encodeString_forKey(const NSString& value, const NSString& key);
  void encodeData_forKey(const NSData& value, const NSString& key);
  void encodeInteger_forKey(NSInteger value, const NSString& key);
  void encodeBool_forKey(bool value, const NSString& key);
  void encodeDouble_forKey(double value, const NSString& key);

  bool containsValueForKey(const NSString& key) const;
  // Null when the key is missing, holds no object, or the object is not of `cls`.
  Ref<NSObject> decodeObjectOfClass_forKey(Class cls, const NSString& key);
  std::optional<NSString> decodeStringForKey(const NSString& key) const;
  std::optional<NSData> decodeDataForKey(const NSString& key) const;
  NSInteger decodeIntegerForKey(const NSString& key) const;
  bool decodeBoolForKey(const NSString& key) const;
  double decodeDoubleForKey(const NSString& key) const;

 protected:
  virtual Ref<NSObject> substitute(NSObject* object) { return Ref<NSObject>(object); }
  // The map being written or read: the archive's top level or the object being coded.
  detail::ArchiveMap* current_ = nullptr;
  std::optional<NSError> error_;
};

class NSKeyedArchiver : public NSCoder {
  APPLE_CLASS(NSKeyedArchiver)
 public:
  NSKeyedArchiver();
  ~NSKeyedArchiver() override;
  static Ref<NSKeyedArchiver> initRequiringSecureCoding(bool requires_secure_coding);
  bool requiresSecureCoding() const { return secure_; }
  // Held weakly. A delegate answers archiver:willEncodeObject: (a method added at run time,
  // taking the archiver and the object) with the object to encode in its place, or nil.
  void setDelegate(NSObject* delegate) { delegate_ = WeakRef<NSObject>(delegate); }
  Ref<NSObject> delegate() const { return delegate_.lock(); }
  void finishEncoding();
  // The bytes, once finished.
  NSData encodedData();

 protected:
  Ref<NSObject> substitute(NSObject* object) override;

 private:
  bool secure_ = true;
  bool finished_ = false;
  WeakRef<NSObject> delegate_;
  std::unique_ptr<detail::ArchiveMap> root_;
  NSData data_;
};

class NSKeyedUnarchiver : public NSCoder {
  APPLE_CLASS(NSKeyedUnarchiver)
 public:
  NSKeyedUnarchiver();
  ~NSKeyedUnarchiver() override;
  // Null for bytes that are not an archive, with the error (which a scripted failure may leave
  // out, as a nil error).
  static Ref<NSKeyedUnarchiver> initForReadingFromData_error(const NSData& data,
                                                             std::optional<NSError>* error);
  // The same on an instance made by class_createInstance (a subclass made at run time).
  bool initForReadingFromData_error_in_place(const NSData& data, std::optional<NSError>* error);
  // The first decoding error, if any (a class not asked for, a broken object).
  const std::optional<NSError>& error() const { return error_; }
  void finishDecoding() {}

 private:
  std::unique_ptr<detail::ArchiveMap> root_;
};

namespace control {
// The next unarchiver fails to open; with `error` none, it reports no error object.
void fail_next_unarchiver(std::optional<NSError> error);
}  // namespace control

}  // namespace apple
