// Checked rows of a package (see row_reader.hpp). Every failure of SQLite while reading a package
// that passed the identity and structure checks means the file is damaged, so SQLite's text is
// reported as corruption, made one line.
#include "row_reader.hpp"

#include "package_messages.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::package {

using support::format;

// Builds the corruption error that every SQLite failure in this reader is routed to, with SQLite's
// text made one line so that the message stays a single line.
std::unexpected<PackageError> RowReader::corrupt(std::string_view detail) const {
  return std::unexpected(
      PackageError{format("package '{}' is corrupt: {}", path_, messages::one_line(detail))});
}

// Reports a column value that is missing or of the wrong kind, e.g. "invalid name in
// profile_metadata_entries row 3".
std::unexpected<PackageError> RowReader::bad_value(std::string_view table, std::string_view column,
                                                   std::int64_t row) const {
  return corrupt(format("invalid {} in {} row {}", column, table, row));
}

// Unlike `corrupt`, this says the file is not a quarn package at all, rather than a damaged one.
std::unexpected<PackageError> RowReader::not_a_package(std::string_view detail) const {
  return std::unexpected(
      PackageError{format("'{}' is not a quarn package: {}", path_, messages::one_line(detail))});
}

PackageResult<sqlite::Statement> RowReader::prepare(std::string_view sql) const {
  auto statement = database_->prepare(sql);
  if (!statement) return corrupt(statement.error());
  return std::move(*statement);
}

PackageResult<bool> RowReader::step(sqlite::Statement& statement) const {
  auto row = statement.step();
  if (!row) return corrupt(row.error());
  return *row;
}

// Steps once and expects the row's first column to equal `id`, so a caller counting 0, 1, 2, ...
// finds a gap: ids 0, 1, 3 fail when 2 is expected and 3 is read; false means the rows have ended.
PackageResult<bool> RowReader::next_row(sqlite::Statement& statement, std::string_view table,
                                        std::int64_t id) const {
  QUARN_TRY_ASSIGN(const bool row, step(statement));
  if (!row) return false;
  const auto stored_id = integer_column(statement, 0);
  if (!stored_id || *stored_id != id) {
    return corrupt(format("{} rows are not numbered in order", table));
  }
  return true;
}

// Reads the first column of the first row only; no row, or a value that is not an integer, is
// reported as corruption.
PackageResult<std::int64_t> RowReader::single_integer(std::string_view sql) const {
  QUARN_TRY_ASSIGN(auto statement, prepare(sql));
  QUARN_TRY_ASSIGN(const bool row, step(statement));
  const auto value = row ? integer_column(statement, 0) : std::nullopt;
  if (!value) return corrupt(format("no value for {}", sql));
  return *value;
}

// One query yields count, lowest and highest id; COALESCE turns an empty table into 0, 0, -1,
// which passes because -1 equals count − 1.
PackageResult<std::size_t> RowReader::numbered_rows(std::string_view table,
                                                    std::string_view id) const {
  QUARN_TRY_ASSIGN(auto statement,
                   prepare(format("SELECT COUNT(*), COALESCE(MIN({}), 0), COALESCE(MAX({}), -1) "
                                  "FROM {}",
                                  id, id, table)));
  QUARN_TRY_ASSIGN(const bool row, step(statement));
  const auto count = row ? integer_column(statement, 0) : std::nullopt;
  const auto first = row ? integer_column(statement, 1) : std::nullopt;
  const auto last = row ? integer_column(statement, 2) : std::nullopt;
  // Distinct integer ids (a primary key) from 0 to count − 1 are exactly 0, 1, ..., count − 1.
  if (!count || !first || !last || *first != 0 || *last != *count - 1) {
    return corrupt(format("{} rows are not numbered in order", table));
  }
  return static_cast<std::size_t>(*count);
}

}  // namespace quarn::package

namespace quarn::package {

// Returns the highest rowid plus one and requires the lowest to be 0; gaps between them are not
// checked here, so rowids 0 and 9 give 10.
PackageResult<std::size_t> RowReader::row_extent(std::string_view table) const {
  // One aggregate a query, so that SQLite reads the end of the table's tree only.
  std::optional<std::int64_t> ends[2];
  const char* const aggregates[] = {"MIN", "MAX"};
  for (int k = 0; k < 2; ++k) {
    QUARN_TRY_ASSIGN(auto statement,
                     prepare(format("SELECT {}(rowid) FROM {}", aggregates[k], table)));
    QUARN_TRY_ASSIGN(const bool row, step(statement));
    // MIN and MAX of an empty table are NULL, which leaves that end unset; a non-NULL value that
    // is not an integer is corruption.
    if (row && !is_null(statement, 0)) ends[k] = integer_column(statement, 0);
    if (row && !is_null(statement, 0) && !ends[k]) {
      return corrupt(format("{} rows are not numbered in order", table));
    }
  }
  // Both ends unset means an empty table, so the extent is 0.
  if (!ends[0] && !ends[1]) return std::size_t{0};
  if (!ends[0] || !ends[1] || *ends[0] != 0 || *ends[1] < 0) {
    return corrupt(format("{} rows are not numbered in order", table));
  }
  return static_cast<std::size_t>(*ends[1]) + 1;
}

// Reads the entries in id order; `next_row` requires the ids to run 0, 1, 2, ... with no gap, and
// the name and value must both be text.
PackageResult<std::vector<ProfileMetadata>> read_metadata_entries(const RowReader& rows) {
  QUARN_TRY_ASSIGN(
      auto statement,
      rows.prepare("SELECT id, name, value FROM profile_metadata_entries ORDER BY id"));
  std::vector<ProfileMetadata> entries;
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, rows.next_row(statement, "profile_metadata_entries", id));
    if (!row) break;
    auto name = text_column(statement, 1);
    auto value = text_column(statement, 2);
    if (!name) return rows.bad_value("profile_metadata_entries", "name", id);
    if (!value) return rows.bad_value("profile_metadata_entries", "value", id);
    entries.push_back(ProfileMetadata{std::move(*name), std::move(*value)});
  }
  return entries;
}

}  // namespace quarn::package
