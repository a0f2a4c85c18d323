// A small owning wrapper over the SQLite C interface, internal to the package library.
//
// `Database` owns one connection and `Statement` one prepared statement. Every call that can fail
// returns `std::expected` carrying SQLite's own message; values always reach SQL through bound
// parameters. Statements are prepared once and reused with `reset` between rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::package::sqlite {

template <typename T>
using Expected = std::expected<T, std::string>;

class Statement;

class Database {
 public:
  // Opens `path` with the given `SQLITE_OPEN_*` flags (never creating a file unless asked).
  //
  // With `SQLITE_OPEN_READONLY` the file is opened as immutable, whatever journal mode its header
  // names: nothing is created beside it (no -wal or -shm file), nothing is locked, and a file in
  // a read-only directory reads like any other. A change not yet in the file itself (a non-empty
  // -wal file, or a rollback journal, beside it) is refused, since immutable reading would not
  // see it.
  [[nodiscard]] static Expected<Database> open(const std::string& path, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL text that carries no values (schema statements, pragmas, BEGIN and COMMIT).
  [[nodiscard]] Expected<void> execute(std::string_view sql);
  // Prepares one statement; the text must hold exactly one statement.
  [[nodiscard]] Expected<Statement> prepare(std::string_view sql);
  // Closes the connection and reports whether SQLite closed it cleanly.
  [[nodiscard]] Expected<void> close();

  // The connection's most recent error message.
  [[nodiscard]] std::string last_error() const;

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  [[nodiscard]] Expected<void> bind(int index, std::int64_t value);
  [[nodiscard]] Expected<void> bind(int index, std::string_view text);
  [[nodiscard]] Expected<void> bind_null(int index);

  // Advances the statement: true when a row is available, false when it has finished.
  [[nodiscard]] Expected<bool> step();
  // Runs a statement that returns no rows, then resets it for the next use.
  [[nodiscard]] Expected<void> run();
  // Makes the statement ready to run again with new bindings.
  [[nodiscard]] Expected<void> reset();

  // Column accessors for the current row; columns are numbered from 0.
  [[nodiscard]] int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  [[nodiscard]] std::int64_t column_int64(int column) const;
  // The column's value when it is an integer, nothing otherwise: one call where `column_type`
  // and `column_int64` make two, which counts when millions of rows are read.
  [[nodiscard]] std::optional<std::int64_t> column_integer(int column) const;
  // The column's bytes; valid until the next step or reset.
  [[nodiscard]] std::string_view column_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* database, sqlite3_stmt* handle) : database_(database), handle_(handle) {}
  sqlite3* database_ = nullptr;
  sqlite3_stmt* handle_ = nullptr;
};

}  // namespace quarn::package::sqlite
