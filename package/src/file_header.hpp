// The check of a package file before SQLite opens it.
#pragma once

#include <filesystem>
#include <string>

#include "quarn/package/application_package.hpp"

namespace quarn::package {

// Checks the SQLite file header of `path` (shown as `shown` in messages): the magic text, a
// valid page size, and that the file holds every page its header counts, which catches a package
// cut short before any of its rows is trusted.
[[nodiscard]] PackageResult<void> check_file_header(const std::filesystem::path& path,
                                                    const std::string& shown);

}  // namespace quarn::package
