// The bytes of one encoded picture, shared by reference.
//
// Threads: any; fill before sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/scoped_refptr.h"

namespace webrtc {

// Holders of a reference share the same bytes, so a write through the non-const data() shows for
// all of them.
class EncodedImageBufferInterface : public RefCountInterface {
 public:
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint8_t* data() = 0;
  virtual std::size_t size() const = 0;
};

class EncodedImageBuffer : public EncodedImageBufferInterface {
 public:
  // The new bytes are zero.
  static scoped_refptr<EncodedImageBuffer> Create(std::size_t size = 0) {
    return make_ref_counted<EncodedImageBuffer>(size);
  }
  static scoped_refptr<EncodedImageBuffer> Create(const std::uint8_t* data, std::size_t size) {
    auto b = Create(size);
    // Copies the bytes, so the caller keeps its own. With size 0 the pointer is not touched and
    // may be null.
    if (size) b->bytes_.assign(data, data + size);
    return b;
  }

  const std::uint8_t* data() const override { return bytes_.data(); }
  std::uint8_t* data() override { return bytes_.data(); }
  std::size_t size() const override { return bytes_.size(); }
  // Keeps the bytes up to the smaller of both sizes and fills new ones with zero. Growing can move
  // the storage, so fetch data() again afterwards.
  void Realloc(std::size_t size) { bytes_.resize(size); }
  // Takes the bytes without copying them.
  void Assign(std::vector<std::uint8_t>&& bytes) { bytes_ = std::move(bytes); }

 protected:
  explicit EncodedImageBuffer(std::size_t size) : bytes_(size) {}

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace webrtc
