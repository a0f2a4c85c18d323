// A file a `quarn` command writes (a trace, a picture, a page): written beside its target and
// renamed into place only once complete, with the rules of quarn/package/partial_file.hpp (a
// target that is not a regular file, or is one of the command's inputs, is refused; the target is
// never removed or truncated on a failure; abandoned partial files of the target are removed).
//
//   auto file = OutputFile::create(output, {package_path}, watch);
//   if (!file) fail("cannot write '" + output + "': " + file.error());
//   write_svg(..., file->stream());
//   if (auto done = file->commit(); !done) fail("cannot write '" + output + "': " + done.error());
//
// Failures are "<what>: <the system's reason>", for example "write: No space left on device".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "quarn/tools/interrupts.hpp"

namespace quarn::tools {

class OutputFile {
 public:
  // Checks the target and creates the partial file; `watch`, when given, is told the target
  // first, so that an interrupt removes the partial file.
  static std::expected<OutputFile, std::string> create(
      const std::filesystem::path& target, std::span<const std::filesystem::path> inputs,
      PartialFileWatch* watch);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  // Removes the partial file unless committed.
  ~OutputFile();

  // Writes go to the partial file; a failed write puts the stream in a failed state and keeps
  // the reason for `commit`.
  std::ostream& stream();
  // Writes out what is buffered and commits the partial file over the target.
  std::expected<void, std::string> commit();

 private:
  struct State;
  explicit OutputFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarn::tools
