// The SQLite wrapper of the package library: connections, statements and their errors as values.
// Read-only connections open the file as immutable, so reading a package never writes anything.
#include "sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace quarn::package::sqlite {

namespace {

// Builds the error from the connection's latest message when there is a connection, otherwise from
// the generic text for the result code, which also stands in for a null message.
std::unexpected<std::string> failure(sqlite3* database, int code) {
  const char* message = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(code);
  return std::unexpected(std::string(message != nullptr ? message : sqlite3_errstr(code)));
}

// `path` as an SQLite file URI ("file:///dir/name"), every byte but letters, digits and "/._-~"
// percent-encoded, so that no character of the name reads as URI syntax.
std::string file_uri(const std::string& path, std::string query) {
  // Failure is reported through `error` rather than thrown, and the path is then encoded as given.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : absolute.string()) {
    // The cast to unsigned keeps bytes above 127 valid for isalnum and yields two hex digits, so
    // byte 0xC3 becomes "%C3" and a space becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += HEX[byte >> 4];
      uri += HEX[byte & 0xF];
    }
  }
  // The query is appended unencoded, so it must already be valid URI query syntax, as
  // "immutable=1" is.
  return uri + "?" + query;
}

// The first bytes of a rollback journal that still holds a change (SQLite zeroes them, or
// removes the journal, once the change is complete or rolled back).
constexpr unsigned char JOURNAL_MAGIC[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// Refuses a database whose last change is still beside it, in a write-ahead log or a hot
// rollback journal, rather than reading it without that change.
Expected<void> check_nothing_pending(const std::string& path) {
  // Header bytes 18 and 19 are 2 in write-ahead-log mode; only then is a -wal file read.
  unsigned char header[20] = {};
  // If the file cannot be opened or is shorter than 20 bytes, the read fails and wal_mode is
  // false, so no -wal file is looked at.
  std::ifstream database(path, std::ios::binary);
  const bool wal_mode = database.read(reinterpret_cast<char*>(header), sizeof header) &&
                        (header[18] == 2 || header[19] == 2);
  // Both filesystem calls report through `error` instead of throwing, and a missing -wal file
  // makes is_regular_file false.
  std::error_code error;
  const std::string wal = path + "-wal";
  if (wal_mode && std::filesystem::is_regular_file(wal, error) &&
      std::filesystem::file_size(wal, error) > 0 && !error) {
    return std::unexpected("changes in '" + wal +
                           "' are not in the file yet (an SQLite connection that can write "
                           "beside it merges them when it closes)");
  }
  const std::string journal = path + "-journal";
  // A missing journal leaves `file` false, and a journal shorter than the header fails the read,
  // so both cases pass.
  std::ifstream file(journal, std::ios::binary);
  unsigned char head[sizeof JOURNAL_MAGIC] = {};
  if (file && file.read(reinterpret_cast<char*>(head), sizeof head) &&
      std::memcmp(head, JOURNAL_MAGIC, sizeof head) == 0) {
    return std::unexpected("an unfinished change is in '" + journal +
                           "' (an SQLite connection that can write beside it rolls it back)");
  }
  return {};
}

}  // namespace

// A read-only open runs the pending check first, then opens an immutable file URI, which makes
// SQLite skip locking and change detection. Other opens pass the path unchanged.
Expected<Database> Database::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  std::string name = path;
  if ((flags & SQLITE_OPEN_READONLY) != 0) {
    if (auto pending = check_nothing_pending(path); !pending) {
      return std::unexpected(pending.error());
    }
    name = file_uri(path, "immutable=1");
    flags |= SQLITE_OPEN_URI;
  }
  const int code = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  // Wrapping the handle at once lets the destructor close it on every return below, including an
  // open that fails but still yields a handle.
  Database database(handle);
  if (code != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so only the result code's text
    // is available.
    if (handle == nullptr) return std::unexpected(std::string(sqlite3_errstr(code)));
    return std::unexpected(database.last_error());
  }
  // Report corruption and similar conditions as extended codes with full messages.
  if (sqlite3_extended_result_codes(handle, 1) != SQLITE_OK) {
    return std::unexpected(database.last_error());
  }
  return database;
}

// Moving leaves the source null, so only one object closes a given connection.
Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 defers the actual close until the connection's remaining statements are
    // finalized.
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // A connection still open here belongs to a failed operation; its result no longer matters.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

// Steps until SQLITE_DONE and discards any rows, so a query passed here is run to completion. The
// statement is finalized when `statement` leaves scope.
Expected<void> Database::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Expected<Statement> Database::prepare(std::string_view sql) {
  // sqlite3_prepare_v3 takes the length as an int, so longer text is refused rather than
  // truncated.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("statement text too long"));
  }
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &handle, &tail);
  // Wrapped before the checks so the compiled handle is finalized on every failure return below.
  Statement statement(handle_, handle);
  if (code != SQLITE_OK) return failure(handle_, code);
  // Text holding only whitespace or comments compiles to a null handle with SQLITE_OK.
  if (handle == nullptr) return std::unexpected(std::string("empty statement"));
  if (tail != nullptr && tail != sql.data() + sql.size()) {
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    // Leftover blanks and semicolons are accepted: "SELECT 1; " passes, while "SELECT 1; SELECT 2"
    // is refused.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      return std::unexpected(std::string("more than one statement in one text"));
    }
  }
  return statement;
}

// Unlike the destructor, this uses sqlite3_close, which fails with SQLITE_BUSY while statements
// are unfinalized. The handle is then kept, so close can be retried and the destructor still
// closes it.
Expected<void> Database::close() {
  if (handle_ == nullptr) return {};
  const int code = sqlite3_close(handle_);
  if (code != SQLITE_OK) return failure(handle_, code);
  handle_ = nullptr;
  return {};
}

std::string Database::last_error() const {
  const char* message = sqlite3_errmsg(handle_);
  return message != nullptr ? std::string(message) : std::string("unknown SQLite error");
}

// database_ is copied but not cleared, since only handle_ marks ownership.
Statement::Statement(Statement&& other) noexcept
    : database_(other.database_), handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_finalize(handle_);
    database_ = other.database_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (handle_ != nullptr) sqlite3_finalize(handle_);
}

Expected<void> Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(handle_, index, value);
  if (code != SQLITE_OK) return failure(database_, code);
  return {};
}

Expected<void> Statement::bind(int index, std::string_view text) {
  // With SQLITE_STATIC, SQLite reads the bytes in place, so `text` must stay alive until the
  // parameter is rebound or the statement is finalized.
  const int code =
      sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code != SQLITE_OK) return failure(database_, code);
  return {};
}

Expected<void> Statement::bind_null(int index) {
  const int code = sqlite3_bind_null(handle_, index);
  if (code != SQLITE_OK) return failure(database_, code);
  return {};
}

// true means a row is ready for the column accessors. false means the statement finished and must
// be reset before it is stepped again.
Expected<bool> Statement::step() {
  const int code = sqlite3_step(handle_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return failure(database_, code);
}

// Meant for statements that produce no rows. Both failure paths reset the statement so it can be
// reused, and they report the step's error rather than the reset's.
Expected<void> Statement::run() {
  auto row = step();
  if (!row) {
    sqlite3_reset(handle_);
    return std::unexpected(row.error());
  }
  if (*row) {
    sqlite3_reset(handle_);
    return std::unexpected(std::string("statement returned a row where none was expected"));
  }
  // Resetting on success too lets the statement run again at once, and bindings survive the reset.
  return reset();
}

Expected<void> Statement::reset() {
  const int code = sqlite3_reset(handle_);
  if (code != SQLITE_OK) return failure(database_, code);
  return {};
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(handle_, column);
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(handle_, column);
}

// Unlike column_int64, which converts text and reals and gives 0 for NULL, this returns nullopt
// for any non-integer value, so a stored "5" is not read as 5.
std::optional<std::int64_t> Statement::column_integer(int column) const {
  sqlite3_value* value = sqlite3_column_value(handle_, column);
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(value);
}

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  const int size = sqlite3_column_bytes(handle_, column);
  // NULL and empty text both give an empty view. The view points into SQLite's buffer and is valid
  // only until the next step, reset or finalize.
  if (text == nullptr || size <= 0) return {};
  return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace quarn::package::sqlite
