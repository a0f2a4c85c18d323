// Reading a package's tables back into records, with every value checked: a row of the wrong
// type, out of its field's range, pointing at a row that does not exist, or out of id order is
// reported as corruption naming the table, the column and the row, never guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/package/application_package.hpp"
#include "sqlite.hpp"

namespace quarn::package {

class TableReader {
 public:
  // `path` is the package's path as messages show it.
  TableReader(sqlite::Database& database, std::string path)
      : database_(database), path_(std::move(path)) {}

  // The whole package: identity, `package_info`, bindings, profile and memory profile.
  [[nodiscard]] PackageResult<ApplicationPackage> read();

 private:
  [[nodiscard]] std::unexpected<PackageError> corrupt(std::string_view detail) const;
  [[nodiscard]] std::unexpected<PackageError> bad_value(std::string_view table,
                                                        std::string_view column,
                                                        std::int64_t row) const;
  [[nodiscard]] std::unexpected<PackageError> not_a_package(std::string_view detail) const;

  [[nodiscard]] PackageResult<sqlite::Statement> prepare(std::string_view sql);
  [[nodiscard]] PackageResult<bool> step(sqlite::Statement& statement);
  [[nodiscard]] PackageResult<std::int64_t> pragma(std::string_view sql);
  // Steps `statement` to its next row and checks that its id (column 0) is `id`: rows are
  // numbered 0, 1, 2, ... so that positions and references are exact. False after the last row.
  [[nodiscard]] PackageResult<bool> next_row(sqlite::Statement& statement, std::string_view table,
                                             std::int64_t id);

  [[nodiscard]] PackageResult<void> check_identity();
  [[nodiscard]] PackageResult<void> read_info(ApplicationPackage& package);

  // For each binding id, the list (by role) and the position it was read into.
  using BindingPlaces = std::vector<std::pair<std::size_t, std::size_t>>;
  [[nodiscard]] PackageResult<void> read_bindings(ApplicationPackage& package);
  [[nodiscard]] PackageResult<BindingPlaces> read_binding_rows(ApplicationPackage& package);
  [[nodiscard]] PackageResult<void> read_slice_rows(ApplicationPackage& package,
                                                    const BindingPlaces& places);

  // Reads the physical tiles of a tile table whose rows are numbered 0, 1, 2, ...
  [[nodiscard]] PackageResult<std::vector<std::uint32_t>> read_tiles(std::string_view sql,
                                                                     std::string_view table);

  // Every stored step by id, and the list each one belongs to (none for sample-only steps).
  struct StoredSteps {
    std::vector<ProfileStep> steps;
    std::vector<std::optional<std::size_t>> list;
  };
  [[nodiscard]] PackageResult<void> read_profile(ApplicationPackage& package);
  [[nodiscard]] PackageResult<std::vector<ProfileMetadata>> read_metadata_entries();
  [[nodiscard]] PackageResult<StoredSteps> read_steps(const std::vector<ProfileMetadata>& entries,
                                                      std::size_t lists);
  [[nodiscard]] PackageResult<void> read_step_row(const sqlite::Statement& row, std::int64_t id,
                                                  const std::vector<ProfileMetadata>& entries,
                                                  ProfileStep& step);
  [[nodiscard]] PackageResult<void> read_samples(const std::vector<ProfileStep>& steps,
                                                 ProfileReport& report);

  [[nodiscard]] PackageResult<void> read_memory(memory_profile::MemoryProfile& profile);
  [[nodiscard]] PackageResult<void> read_memory_tiles(memory_profile::MemoryProfile& profile);
  [[nodiscard]] PackageResult<void> read_memory_regions(memory_profile::MemoryProfile& profile);
  [[nodiscard]] PackageResult<memory_profile::MemoryRegion> read_region_row(
      const sqlite::Statement& row, std::int64_t id);

  sqlite::Database& database_;
  std::string path_;
  // Reused from step row to step row.
  std::vector<std::uint32_t> entry_ids_;
};

}  // namespace quarn::package
