// Inserting the rows of one table many at a time. SQLite spends most of a small insert on the
// statement itself, so `RowBatch` collects BATCH_ROWS rows and inserts them with one multi-row
// statement; rows left over when the table is done go in one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "sqlite.hpp"

namespace quarn::package {

// Binds one value of a row: an integer, an optional integer (NULL when absent) or a text.
[[nodiscard]] inline sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                                       std::int64_t value) {
  return statement.bind(index, value);
}
[[nodiscard]] inline sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                                       std::string_view value) {
  return statement.bind(index, value);
}
[[nodiscard]] inline sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                                       const std::string& value) {
  return statement.bind(index, std::string_view(value));
}
[[nodiscard]] inline sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                                       const std::optional<std::int64_t>& value) {
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

// Binds `values` to the parameters from `first` on; stops at the first failure.
template <typename... Values>
[[nodiscard]] sqlite::Expected<void> bind_values(sqlite::Statement& statement, int first,
                                                 const Values&... values) {
  int index = first - 1;
  sqlite::Expected<void> bound;
  ((bound = bound ? bind_value(statement, ++index, values) : bound), ...);
  return bound;
}

// Rows of one table, inserted BATCH_ROWS at a time. Values are held until they are bound:
// integers, optional integers, texts that outlive the batch (`std::string_view`) and texts the
// batch keeps (`std::string`). Rows referring to borrowed texts must all be in, by `finish`,
// before those texts go.
template <typename... Values>
class RowBatch {
 public:
  static constexpr std::size_t BATCH_ROWS = 64;

  RowBatch(sqlite::Statement single, sqlite::Statement batch)
      : single_(std::move(single)), batch_(std::move(batch)) {
    rows_.reserve(BATCH_ROWS);
  }

  // The statements for `table`: one row, and BATCH_ROWS rows.
  [[nodiscard]] static sqlite::Expected<RowBatch> prepare(sqlite::Database& database,
                                                          std::string_view table) {
    std::string row = "(?";
    for (std::size_t k = 1; k < sizeof...(Values); ++k) row += ", ?";
    row += ")";
    const std::string insert = support::format("INSERT INTO {} VALUES ", table);
    std::string rows = insert + row;
    for (std::size_t k = 1; k < BATCH_ROWS; ++k) rows += ", " + row;
    QUARN_TRY_ASSIGN(auto single, database.prepare(insert + row));
    QUARN_TRY_ASSIGN(auto batch, database.prepare(rows));
    return RowBatch(std::move(single), std::move(batch));
  }

  [[nodiscard]] sqlite::Expected<void> add(Values... values) {
    rows_.emplace_back(std::move(values)...);
    if (rows_.size() < BATCH_ROWS) return {};
    sqlite::Expected<void> bound;
    for (std::size_t row = 0; row < rows_.size() && bound; ++row) {
      bound = bind_row(batch_, static_cast<int>(row * sizeof...(Values)) + 1, rows_[row]);
    }
    // The bound texts point into the rows: they go only after the statement has run.
    if (bound) bound = batch_.run();
    rows_.clear();
    return bound;
  }

  [[nodiscard]] sqlite::Expected<void> finish() {
    sqlite::Expected<void> done;
    for (std::size_t row = 0; row < rows_.size() && done; ++row) {
      done = bind_row(single_, 1, rows_[row]);
      if (done) done = single_.run();
    }
    rows_.clear();
    return done;
  }

 private:
  static sqlite::Expected<void> bind_row(sqlite::Statement& statement, int first,
                                         const std::tuple<Values...>& row) {
    return std::apply(
        [&](const auto&... values) { return bind_values(statement, first, values...); }, row);
  }

  sqlite::Statement single_;
  sqlite::Statement batch_;
  std::vector<std::tuple<Values...>> rows_;
};

}  // namespace quarn::package
