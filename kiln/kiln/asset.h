#pragma once
// Where named assets (icons) come from: the application's compiled-in files, a folder, or
// a table in a test.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiln {

// Thread-safe: the renderer may load from any thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The asset's bytes, nothing when there is no such asset, an error when reading failed.
  virtual base::Result<std::optional<std::string>> load(std::string_view path) const = 0;
  // Paths of the assets under `prefix` ("icons/"), sorted.
  virtual base::Result<std::vector<std::string>> list(std::string_view prefix) const = 0;
  // The SVG asset's coverage mask drawn ahead of time at `width` x `height` pixels (one byte a
  // pixel, rows of `width` bytes), or nothing: the renderer then draws the document itself.
  virtual std::optional<std::span<const uint8_t>> prebuilt_mask(std::string_view path,
                                                                uint32_t width,
                                                                uint32_t height) const {
    (void)path, (void)width, (void)height;
    return std::nullopt;
  }
};

// Assets held in memory, keyed by path.
class MemoryAssetSource : public AssetSource {
 public:
  MemoryAssetSource() = default;
  explicit MemoryAssetSource(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  void insert(std::string path, std::string bytes) { files_[std::move(path)] = std::move(bytes); }
  base::Result<std::optional<std::string>> load(std::string_view path) const override;
  base::Result<std::vector<std::string>> list(std::string_view prefix) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// Assets read from files under `root`; paths that climb out of it are refused.
class DirectoryAssetSource : public AssetSource {
 public:
  explicit DirectoryAssetSource(std::string root) : root_(std::move(root)) {}
  base::Result<std::optional<std::string>> load(std::string_view path) const override;
  base::Result<std::vector<std::string>> list(std::string_view prefix) const override;

 private:
  std::string root_;
};

}  // namespace kiln
