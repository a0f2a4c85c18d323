// Partial files: a file is written under `<target>.partial-<pid>-XXXXXX` beside its target and
// renamed over it once complete, so the target only ever holds a complete file. The writing
// process holds an exclusive flock on its partial file from creation until the rename or removal,
// which tells a live writer's file from one whose process died; the pid in the name and the age of
// the file cover the moment between creating the file and locking it.
#include "quarn/package/partial_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarn::package {

namespace {

constexpr std::string_view PARTIAL = ".partial-";
constexpr std::size_t SUFFIX_LENGTH = 6;
// A partial file whose lock is free and which is older than this has no writer, even when a
// process with the pid in its name is alive (the pid was reused).
constexpr std::time_t ABANDONED_AFTER_SECONDS = 60;
// Files of earlier writers, which took no lock: only their age tells that they are abandoned.
constexpr std::time_t LEGACY_ABANDONED_AFTER_SECONDS = 3600;

std::string reason(int error) {
  return std::generic_category().message(error);
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// What a directory entry's name says about it as a partial file of `target_name`.
struct PartialName {
  // The writing process; none for the names of earlier writers.
  std::optional<pid_t> pid;
};

bool is_suffix(std::string_view text) {
  if (text.size() != SUFFIX_LENGTH) return false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::optional<PartialName> parse_partial_name(std::string_view name, std::string_view target) {
  if (name.size() <= target.size() + PARTIAL.size() || name.substr(0, target.size()) != target ||
      name.substr(target.size(), PARTIAL.size()) != PARTIAL) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(target.size() + PARTIAL.size());
  if (is_suffix(rest)) return PartialName{std::nullopt};
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
      !is_suffix(rest.substr(dash + 1))) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return PartialName{pid};
}

bool process_alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the entry at `path` when `stale(status)` holds for the file while this process holds
// its lock (so never while its writer lives); the entry must still be that same file.
template <typename Stale>
bool remove_if_unlocked(const std::filesystem::path& path, Stale&& stale) {
  // Only a regular file is opened at all: opening a device can have effects of its own.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISREG(link.st_mode)) return false;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  bool removed = false;
  struct stat status {};
  struct stat entry {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && stale(status) &&
      ::lstat(path.c_str(), &entry) == 0 && entry.st_dev == status.st_dev &&
      entry.st_ino == status.st_ino) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(descriptor);
  return removed;
}

// Calls `each(entry path, parsed name)` for every partial file of `target` in its directory.
template <typename Each>
std::size_t for_each_partial_file(const std::filesystem::path& target, Each&& each) noexcept {
  try {
    const std::string target_name = target.filename().string();
    const std::filesystem::path directory =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::error_code error;
    std::size_t removed = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (const auto parsed = parse_partial_name(name, target_name)) {
        removed += each(it->path(), *parsed) ? 1 : 0;
      }
    }
    return removed;
  } catch (...) {
    // Removing leftovers is a courtesy; nothing that fails here may fail the write.
    return 0;
  }
}

// 0666 less the process's umask, read without changing it (umask(2) can only set it).
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 0644;
}

}  // namespace

std::expected<std::filesystem::path, std::string> output_target(
    const std::filesystem::path& target, std::span<const std::filesystem::path> inputs) {
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..") {
    return std::unexpected("no file name");
  }
  std::filesystem::path resolved = target;
  struct stat link {};
  if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code error;
    resolved = std::filesystem::canonical(target, error);
    if (error) return std::unexpected("a symbolic link that leads nowhere: " + error.message());
  }
  struct stat status {};
  if (::stat(resolved.c_str(), &status) != 0) return resolved;
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(std::string("not a regular file (") + kind_of(status.st_mode) + ")");
  }
  // A file its owner made read-only is not replaced behind their back, although the directory
  // would allow the rename.
  if (::access(resolved.c_str(), W_OK) != 0) return std::unexpected(reason(errno));
  for (const auto& input : inputs) {
    struct stat other {};
    if (::stat(input.c_str(), &other) == 0 && other.st_dev == status.st_dev &&
        other.st_ino == status.st_ino) {
      return std::unexpected("it is also an input ('" + input.string() + "')");
    }
  }
  return resolved;
}

std::size_t remove_partial_files(const std::filesystem::path& target, int pid) noexcept {
  return for_each_partial_file(target, [&](const std::filesystem::path& path, PartialName name) {
    return name.pid == pid && ::unlink(path.c_str()) == 0;
  });
}

std::size_t remove_stale_partial_files(const std::filesystem::path& target) noexcept {
  const std::time_t now = std::time(nullptr);
  return for_each_partial_file(target, [&](const std::filesystem::path& path, PartialName name) {
    return remove_if_unlocked(path, [&](const struct stat& status) {
      const std::time_t age = now - status.st_mtime;
      if (!name.pid) return age > LEGACY_ABANDONED_AFTER_SECONDS;
      return !process_alive(*name.pid) || age > ABANDONED_AFTER_SECONDS;
    });
  });
}

std::expected<PartialFile, std::string> PartialFile::create(
    const std::filesystem::path& target, std::span<const std::filesystem::path> inputs) {
  auto resolved = output_target(target, inputs);
  if (!resolved) return std::unexpected(resolved.error());
  remove_stale_partial_files(*resolved);
  struct stat existing {};
  const mode_t mode =
      ::stat(resolved->c_str(), &existing) == 0 ? (existing.st_mode & 0777) : new_file_mode();
  const std::filesystem::path directory =
      resolved->parent_path().empty() ? std::filesystem::path(".") : resolved->parent_path();
  std::string pattern = (directory / (resolved->filename().string() + std::string(PARTIAL) +
                                      std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return std::unexpected("temporary file: " + reason(errno));
  PartialFile file(std::move(*resolved), std::move(pattern), descriptor);
  // Waits at most for another process's look at the file in `remove_stale_partial_files`.
  while (::flock(descriptor, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("temporary file: lock: " + reason(errno));
  }
  if (::fchmod(descriptor, mode) != 0) return std::unexpected("temporary file: " + reason(errno));
  return file;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

PartialFile::~PartialFile() {
  discard();
}

// Unlinked while still locked, so that no other process ever sees it unlocked.
void PartialFile::discard() noexcept {
  if (descriptor_ < 0) return;
  ::unlink(path_.c_str());
  ::close(descriptor_);
  descriptor_ = -1;
}

std::expected<void, std::string> PartialFile::commit() {
  if (descriptor_ < 0) throw std::logic_error("partial file committed twice or after a move");
  if (::fsync(descriptor_) != 0) {
    const int error = errno;
    discard();
    return std::unexpected("sync: " + reason(error));
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return std::unexpected("rename: " + reason(error));
  }
  ::close(descriptor_);
  descriptor_ = -1;
  // The rename itself becomes durable with the directory.
  const std::filesystem::path directory =
      target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
  const int handle = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = handle >= 0 && ::fsync(handle) == 0;
  const int error = errno;
  if (handle >= 0) ::close(handle);
  if (!synced) return std::unexpected("sync directory: " + reason(error));
  return {};
}

}  // namespace quarn::package
