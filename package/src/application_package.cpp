// The one-shot package functions: `write_application_package` hands every part of a package to a
// `PackageWriter` and commits it; `read_application_package` checks that the path is a regular
// file with an intact SQLite header, opens it read-only and reads every table back.
#include "quarn/package/application_package.hpp"

#include <sqlite3.h>

#include "file_header.hpp"
#include "package_messages.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "sqlite.hpp"
#include "table_reader.hpp"

namespace quarn::package {

using support::format;

PackageResult<void> write_application_package(const ApplicationPackage& package,
                                              const std::filesystem::path& path,
                                              const PackageWriteOptions& options) {
  QUARN_TRY_ASSIGN(auto writer, PackageWriter::create(path, options));
  QUARN_TRY(writer.write_bindings(package.outputs, package.host_weights, package.host_inputs,
                                  package.host_outputs));
  QUARN_TRY(writer.write_profile(package.profile_steps, package.profile_report));
  const auto& memory = package.memory_profile;
  QUARN_TRY(writer.write_memory_tiles(memory.memory_base, memory.memory_size, memory.tiles));
  return writer.commit();
}

PackageResult<ApplicationPackage> read_application_package(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return std::unexpected(PackageError{format("cannot open package '{}': no such file", shown)});
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(
        PackageError{format("cannot open package '{}': not a regular file", shown)});
  }
  QUARN_TRY(check_file_header(path, shown));
  auto database = sqlite::Database::open(shown, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!database) {
    return std::unexpected(PackageError{
        format("cannot open package '{}': {}", shown, messages::one_line(database.error()))});
  }
  TableReader reader(*database, shown);
  return reader.read();
}

}  // namespace quarn::package
