// Reference counting as the media library does it: objects count their own references
// atomically, scoped_refptr holds one, make_ref_counted makes a counted object.
//
// Threads: any; counts are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace webrtc {

enum class RefCountReleaseStatus { kDroppedLastRef, kOtherRefsRemained };

class RefCountInterface {
 public:
  virtual void AddRef() const = 0;
  virtual RefCountReleaseStatus Release() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

template <class T>
class scoped_refptr {
 public:
  scoped_refptr() = default;
  scoped_refptr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  scoped_refptr(T* p) : p_(p) {     // NOLINT(google-explicit-constructor)
    if (p_) p_->AddRef();
  }
  scoped_refptr(const scoped_refptr& o) : scoped_refptr(o.p_) {}
  scoped_refptr(scoped_refptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  scoped_refptr(const scoped_refptr<U>& o) : scoped_refptr(o.get()) {}  // NOLINT
  template <class U>
  scoped_refptr(scoped_refptr<U>&& o) noexcept : p_(o.release()) {}  // NOLINT
  scoped_refptr& operator=(scoped_refptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~scoped_refptr() {
    if (p_) p_->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without dropping it.
  T* release() { return std::exchange(p_, nullptr); }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }
  template <class U>
  bool operator==(const scoped_refptr<U>& o) const {
    return p_ == o.get();
  }

 private:
  T* p_ = nullptr;
};

// T with an atomic reference count; the last Release deletes it.
template <class T>
class RefCountedObject final : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  void AddRef() const override { refs_.fetch_add(1, std::memory_order_relaxed); }
  RefCountReleaseStatus Release() const override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return RefCountReleaseStatus::kDroppedLastRef;
    }
    return RefCountReleaseStatus::kOtherRefsRemained;
  }
  bool HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  ~RefCountedObject() override = default;
  mutable std::atomic<int> refs_{0};
};

template <class T, class... Args>
scoped_refptr<T> make_ref_counted(Args&&... args) {
  return scoped_refptr<T>(new RefCountedObject<T>(std::forward<Args>(args)...));
}

}  // namespace webrtc
