// Files written under a temporary name beside their target and renamed over it only once complete:
// the one set of rules for every file the package writer and the `quarn` tool write.
//
//   auto file = PartialFile::create("map.svg", inputs);   // refused: a directory, a device, an
//   input
//   ::write(file->descriptor(), ...);
//   if (auto done = file->commit(); !done) ...             // sync, rename over the target, sync
//                                                         // the directory
//   // a PartialFile dropped before `commit` removes its file; the target is never touched
//
// A partial file is named `<target name>.partial-<pid>-<6 characters>` and its process holds an
// exclusive lock (flock) on it while it lives, so that a file left behind by a process that was
// killed (or by a power loss) can be told apart from one being written: creating a partial file
// first removes the target's partial files whose lock is free and whose process is gone (or that
// are older than a minute, which only an abandoned file can be: a live writer takes its lock as
// soon as it has created the file), and the `<target name>.partial-<6 characters>` files of
// earlier versions of the writer, which took no lock, once they are an hour old.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace quarn::package {

class PartialFile {
 public:
  // Checks `target` as `output_target` does, removes the stale partial files of the file it
  // names, and creates this process's partial file beside it, locked, with the permissions of the
  // file it replaces (or 0666 less the umask for a new file). Fails with "<what>: <reason>", for
  // example "temporary file: Permission denied".
  static std::expected<PartialFile, std::string> create(
      const std::filesystem::path& target, std::span<const std::filesystem::path> inputs = {});

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the partial file unless it was committed.
  ~PartialFile();

  // The partial file, and the file it replaces on commit (symbolic links resolved).
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  // Open for reading and writing until commit or destruction.
  int descriptor() const { return descriptor_; }

  // Makes the file's contents durable, renames it over the target and makes the rename durable.
  // Fails with "sync: <reason>" or "rename: <reason>" (the partial file is then removed and the
  // target is as it was), or "sync directory: <reason>" (the target is then already replaced).
  // A second commit is a caller error (`std::logic_error`).
  std::expected<void, std::string> commit();

 private:
  PartialFile(std::filesystem::path target, std::filesystem::path path, int descriptor)
      : target_(std::move(target)), path_(std::move(path)), descriptor_(descriptor) {}
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path path_;
  int descriptor_ = -1;
};

// The file that writing `target` replaces: `target` itself, or the file its symbolic links lead
// to. Refused with a reason: a target that exists and is not a regular file ("not a regular file
// (a directory)", "... (a character device)", "... (a FIFO)", ..., after following symbolic
// links), a symbolic link that leads nowhere, a path without a file name, a file this process may
// not write ("Permission denied", as for a read-only file), and a target that is the same file
// (device and inode) as one of `inputs` ("it is also an input ('p.quarn')").
std::expected<std::filesystem::path, std::string> output_target(
    const std::filesystem::path& target, std::span<const std::filesystem::path> inputs = {});

// Removes the partial files of `target` (as `output_target` resolves it) that process `pid`
// made; returns how many. For a process that is being interrupted and removes its own.
std::size_t remove_partial_files(const std::filesystem::path& target, int pid) noexcept;

// Removes the partial files of `target` that no live writer holds (see the top of this file);
// returns how many. `PartialFile::create` calls it.
std::size_t remove_stale_partial_files(const std::filesystem::path& target) noexcept;

}  // namespace quarn::package
