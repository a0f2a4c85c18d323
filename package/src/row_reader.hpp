// Reading checked rows of a package: the column readers, which check each value's stored type and
// the range of the record field it goes into, and the messages of a package that cannot be read,
// each naming the package's path and, for a damaged value, the table, the column and the row.
#pragma once

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/package/application_package.hpp"
#include "sqlite.hpp"

namespace quarn::package {

// Column readers: each gives nothing when the value has another type or does not fit.
[[nodiscard]] inline std::optional<std::int64_t> integer_column(const sqlite::Statement& row,
                                                                int column) {
  return row.column_integer(column);
}
template <typename Unsigned>
[[nodiscard]] std::optional<Unsigned> narrow_column(const sqlite::Statement& row, int column) {
  const auto value = integer_column(row, column);
  if (!value || !std::in_range<Unsigned>(*value)) return std::nullopt;
  return static_cast<Unsigned>(*value);
}
// An unsigned 64-bit value stored as the signed integer with the same bits.
[[nodiscard]] inline std::optional<std::uint64_t> wide_column(const sqlite::Statement& row,
                                                              int column) {
  const auto value = integer_column(row, column);
  if (!value) return std::nullopt;
  return std::bit_cast<std::uint64_t>(*value);
}
[[nodiscard]] inline std::optional<std::string> text_column(const sqlite::Statement& row,
                                                            int column) {
  if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
  return std::string(row.column_text(column));
}
[[nodiscard]] inline bool is_null(const sqlite::Statement& row, int column) {
  return row.column_type(column) == SQLITE_NULL;
}

// Statements and messages of one package being read.
class RowReader {
 public:
  // `path` is the package's path as messages show it.
  RowReader(sqlite::Database& database, std::string path)
      : database_(&database), path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  // "package '{path}' is corrupt: {detail}" (SQLite's text made one line).
  [[nodiscard]] std::unexpected<PackageError> corrupt(std::string_view detail) const;
  // "... is corrupt: invalid {column} in {table} row {row}".
  [[nodiscard]] std::unexpected<PackageError> bad_value(std::string_view table,
                                                        std::string_view column,
                                                        std::int64_t row) const;
  // "'{path}' is not a quarn package: {detail}".
  [[nodiscard]] std::unexpected<PackageError> not_a_package(std::string_view detail) const;

  // A statement; a failure to prepare one (a missing table) is corruption.
  [[nodiscard]] PackageResult<sqlite::Statement> prepare(std::string_view sql) const;
  // The next row: true when there is one.
  [[nodiscard]] PackageResult<bool> step(sqlite::Statement& statement) const;
  // The next row, whose id (column 0) must be `id`: rows are numbered 0, 1, 2, ... so that
  // positions and references are exact. False after the last row.
  [[nodiscard]] PackageResult<bool> next_row(sqlite::Statement& statement, std::string_view table,
                                             std::int64_t id) const;
  // The one integer of a query that must give one (a count, a pragma).
  [[nodiscard]] PackageResult<std::int64_t> single_integer(std::string_view sql) const;
  // The number of rows of `table`, whose ids (column `id`) must be 0 .. count − 1.
  [[nodiscard]] PackageResult<std::size_t> numbered_rows(std::string_view table,
                                                         std::string_view id = "id") const;
  // One past the greatest row id of `table` (a rowid table), whose least id must be 0: found
  // without reading the rows, so that a large table is not scanned. A gap in the ids is found
  // when the rows around it are read.
  [[nodiscard]] PackageResult<std::size_t> row_extent(std::string_view table) const;

 private:
  sqlite::Database* database_;
  std::string path_;
};

// The metadata dictionary (`profile_metadata_entries`, in id order), which schema versions 1 to 3
// share.
[[nodiscard]] PackageResult<std::vector<ProfileMetadata>> read_metadata_entries(
    const RowReader& rows);

}  // namespace quarn::package
