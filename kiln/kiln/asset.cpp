/*
 * Serves assets by path, either from a sorted in-memory map or from files below a root folder.
 * Loading tells apart three outcomes: the bytes, an empty optional when there is no such asset,
 * and an error for a refused path or a failed read. The folder source checks a path twice, first
 * by its text and then by where its links really lead, before it opens the file.
 */
#include "kiln/asset.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiln {
namespace {

// Relative, no "..", no empty or absolute parts: a path that stays under the root.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::filesystem::path p(path);
  // Whole components are compared, so "a..b/c" passes while "a/../b" is refused.
  for (const auto& part : p) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

base::Result<std::optional<std::string>> MemoryAssetSource::load(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<std::vector<std::string>> MemoryAssetSource::list(std::string_view prefix) const {
  std::vector<std::string> out;
  // Keys are ordered, so the matches sit next to each other and come out already sorted.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

base::Result<std::optional<std::string>> DirectoryAssetSource::load(std::string_view path) const {
  if (!safe_relative(path))
    return base::Error("asset path outside the assets: " + std::string(path));
  std::filesystem::path full = std::filesystem::path(root_) / path;
  std::error_code ec;
  // A missing file or a folder counts as "no such asset", not as an error.
  if (!std::filesystem::is_regular_file(full, ec)) return std::optional<std::string>();
  // A link inside the folder must not lead out of it either.
  auto real = std::filesystem::canonical(full, ec);
  auto real_root = std::filesystem::canonical(root_, ec);
  // The comparison goes component by component: with root /a/b, the path /a/bc/x fails here,
  // though a plain string prefix test would accept it.
  if (ec || std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end()).first !=
                real_root.end()) {
    return base::Error("asset path outside the assets: " + std::string(path));
  }
  std::ifstream in(full, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return base::Error("reading asset " + full.string());
  return std::optional<std::string>(std::move(bytes).str());
}

base::Result<std::vector<std::string>> DirectoryAssetSource::list(std::string_view prefix) const {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::path root(root_);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;  // links may lead out
    // Forward slashes on every platform, so the result matches prefixes like "icons/".
    std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (rel.starts_with(prefix)) out.push_back(std::move(rel));
  }
  if (ec) return base::Error("listing assets under " + root_ + ": " + ec.message());
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kiln
