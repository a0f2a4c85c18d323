// Creating and syncing the temporary file of a package write (see temporary_file.hpp). The file
// is made with mkstemp, so that two writers of one target never share it, and given the mode an
// ordinary new file would have, since it becomes the package by a rename.
#include "temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "package_messages.hpp"

namespace quarn::package {

PackageResult<std::string> create_temporary_file(const std::filesystem::path& target,
                                                 const std::filesystem::path& directory,
                                                 const std::string& shown) {
  std::string pattern = (directory / (target.filename().string() + ".partial-XXXXXX")).string();
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) {
    return std::unexpected(
        messages::write_failure(shown, "temporary file", messages::errno_text(errno)));
  }
  const bool mode_set = ::fchmod(descriptor, 0644) == 0;
  const int mode_error = errno;
  ::close(descriptor);
  if (!mode_set) {
    TemporaryFile removed(pattern);
    return std::unexpected(
        messages::write_failure(shown, "temporary file", messages::errno_text(mode_error)));
  }
  return pattern;
}

PackageResult<void> sync_path(const std::filesystem::path& path, int flags, std::string_view what,
                              const std::string& shown) {
  const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC);
  if (descriptor < 0) {
    return std::unexpected(messages::write_failure(shown, what, messages::errno_text(errno)));
  }
  const bool synced = ::fsync(descriptor) == 0;
  const int error = errno;
  ::close(descriptor);
  if (!synced)
    return std::unexpected(messages::write_failure(shown, what, messages::errno_text(error)));
  return {};
}

}  // namespace quarn::package
