// read_application_package on arbitrary file contents (the seeds are small real packages and
// damaged copies of them). The reader either refuses the file with one line naming the path, or
// returns a package; a returned package, written with write_application_package and read again,
// comes back equal.
//
// The files live in a directory of this process's own (in /dev/shm when there is one, so that
// the writer's syncs cost nothing), removed when the process ends.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"
#include "quarn/package/application_package.hpp"

using namespace quarn::package;
using quarn::fuzz::require;

namespace {

// Larger inputs only slow the search down: a package of a few small records fits in 16 KiB.
constexpr std::size_t MAX_PACKAGE_BYTES = 64 * 1024;

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    const auto root =
        std::filesystem::is_directory(shm, error) ? shm : std::filesystem::temp_directory_path();
    path_ = root / ("quarn-fuzz-package-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_, error);
    std::filesystem::create_directories(path_);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

const ScratchDirectory& scratch() {
  static const ScratchDirectory directory;
  return directory;
}

void require_refusal(const PackageError& error, const std::filesystem::path& path) {
  require(!error.message.empty(), "empty message");
  require(error.message.find('\n') == std::string::npos, "message of more than one line");
  require(error.message.find("'" + path.string() + "'") != std::string::npos,
          "message does not name the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_PACKAGE_BYTES) return 0;
  const auto input = scratch() / "input.quarn";
  const auto copy = scratch() / "copy.quarn";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(file.good(), "cannot write the input file");
  }
  const auto read = read_application_package(input);
  std::filesystem::remove(input);
  if (!read) {
    require_refusal(read.error(), input);
    return 0;
  }

  const auto written = write_application_package(*read, copy);
  require(written.has_value(), "a package that was read cannot be written");
  const auto again = read_application_package(copy);
  std::filesystem::remove(copy);
  require(again.has_value(), "a written package cannot be read");
  require(*again == *read, "package changes in a write and read");
  return 0;
}
