// The file a package is written into before it replaces the target: created beside the target
// (so that the final rename stays on one file system), removed unless it was kept, and made
// durable with `sync_path` before and after the rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/package/application_package.hpp"

namespace quarn::package {

// Removes the file at its path when destroyed, unless `keep` was called.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Creates an empty file named after `target` ("{name}.partial-XXXXXX") in `directory`, readable
// by everyone, and returns its path; `shown` is the package's path as messages show it.
[[nodiscard]] PackageResult<std::string> create_temporary_file(
    const std::filesystem::path& target, const std::filesystem::path& directory,
    const std::string& shown);

// Flushes `path` (opened with `flags`) to the disk; `what` names the step in the message.
[[nodiscard]] PackageResult<void> sync_path(const std::filesystem::path& path, int flags,
                                            std::string_view what, const std::string& shown);

}  // namespace quarn::package
