// `PackageWriter`: one package written in parts into a temporary file beside the target, renamed
// into place by `commit`. The connection journals in memory and does not sync during the
// transaction, because nothing outside this writer ever sees the temporary file: durability
// comes from the explicit sync of the finished file before the rename, and of the directory
// after it. A failed part marks the writer failed; dropping it closes the connection (rolling
// back) and removes the temporary file.
#include <fcntl.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "package_messages.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "sqlite.hpp"
#include "table_writer.hpp"
#include "temporary_file.hpp"

namespace quarn::package {

// One package being written: the temporary file beside the target, its connection and the
// table writer, alive from `create` until `commit` or destruction.
struct PackageWriter::State {
  State(std::filesystem::path target, std::filesystem::path directory, std::string temporary,
        const PackageWriteOptions& options)
      : target(std::move(target)),
        directory(std::move(directory)),
        shown(this->target.string()),
        options(options),
        temporary(std::move(temporary)) {}

  std::filesystem::path target;
  std::filesystem::path directory;
  std::string shown;
  PackageWriteOptions options;
  TemporaryFile temporary;
  std::optional<sqlite::Database> database;
  std::optional<TableWriter> writer;
  bool bindings_written = false;
  bool profile_written = false;
  bool memory_written = false;
  std::uint64_t clock_hz = 0;
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  // Set by the first failure: the package can then only be abandoned.
  bool failed = false;
};

PackageResult<PackageWriter> PackageWriter::create(const std::filesystem::path& path,
                                                   const PackageWriteOptions& options) {
  const std::string shown = path.string();
  if (path.filename().empty()) {
    return std::unexpected(messages::write_failure(shown, "path", "no file name"));
  }
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  QUARN_TRY_ASSIGN(auto temporary, create_temporary_file(path, directory, shown));
  auto state = std::make_unique<State>(path, directory, temporary, options);

  auto database = sqlite::Database::open(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!database) return std::unexpected(messages::write_failure(shown, "open", database.error()));
  state->database.emplace(std::move(*database));
  // The journal only has to serve a rollback inside this one transaction, and the file is made
  // durable by the explicit sync in `commit`, before it replaces anything.
  for (const std::string& pragma :
       {std::string("PRAGMA journal_mode = MEMORY"), std::string("PRAGMA synchronous = OFF"),
        support::format("PRAGMA application_id = {}", PACKAGE_APPLICATION_ID),
        support::format("PRAGMA user_version = {}", PACKAGE_SCHEMA_VERSION)}) {
    if (auto done = state->database->execute(pragma); !done) {
      return std::unexpected(messages::write_failure(shown, "setup", done.error()));
    }
  }
  state->writer.emplace(*state->database, state->options, shown);
  QUARN_TRY(state->writer->begin());
  return PackageWriter(std::move(state));
}

PackageWriter::PackageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackageWriter::PackageWriter(PackageWriter&&) noexcept = default;
PackageWriter& PackageWriter::operator=(PackageWriter&&) noexcept = default;
// Dropping an uncommitted writer closes the connection (rolling the transaction back) and
// removes the temporary file; statements are finalised first, as the connection requires.
PackageWriter::~PackageWriter() {
  if (!state_) return;
  state_->writer.reset();
  state_->database.reset();
}

PackageWriter::State& PackageWriter::usable(bool State::*part, std::string_view what) {
  if (!state_) throw std::logic_error("package writer used after commit or move");
  if (state_->failed) throw std::logic_error("package writer used after a failed write");
  if (part != nullptr) {
    if ((*state_).*part) throw std::logic_error(support::format("package {} written twice", what));
  }
  return *state_;
}

template <typename Write>
PackageResult<void> PackageWriter::guarded(Write&& write) {
  auto done = write();
  if (!done) state_->failed = true;
  return done;
}

PackageResult<void> PackageWriter::write_bindings(const std::vector<Binding>& outputs,
                                                  const std::vector<Binding>& host_weights,
                                                  const std::vector<Binding>& host_inputs,
                                                  const std::vector<Binding>& host_outputs) {
  State& state = usable(&State::bindings_written, "bindings");
  state.bindings_written = true;
  const std::array<const std::vector<Binding>*, 4> lists = {&outputs, &host_weights, &host_inputs,
                                                            &host_outputs};
  return guarded([&] { return state.writer->write_bindings(lists); });
}

PackageResult<void> PackageWriter::write_profile(std::span<const ProfileTileSteps> steps,
                                                 const ProfileReport& report) {
  return write_profile_tiles(steps, report.tiles, report.clock_hz);
}

PackageResult<void> PackageWriter::write_profile_tiles(std::span<const ProfileTileSteps> steps,
                                                       std::span<const TileProfile> samples,
                                                       std::uint64_t clock_hz) {
  State& state = usable(nullptr, "");
  if (state.profile_written && clock_hz != state.clock_hz) {
    throw std::logic_error("package profile written with two clocks");
  }
  state.profile_written = true;
  state.clock_hz = clock_hz;
  return guarded([&] { return state.writer->write_profile(steps, samples); });
}

PackageResult<void> PackageWriter::write_memory_tiles(
    std::uint32_t memory_base, std::uint32_t memory_size,
    std::span<const memory_profile::TileMemory> tiles) {
  State& state = usable(nullptr, "");
  if (state.memory_written &&
      (memory_base != state.memory_base || memory_size != state.memory_size)) {
    throw std::logic_error("package memory tiles written with two memory windows");
  }
  state.memory_written = true;
  state.memory_base = memory_base;
  state.memory_size = memory_size;
  return guarded([&] { return state.writer->write_memory_tiles(tiles); });
}

PackageResult<void> PackageWriter::write_missing_parts() {
  const State& state = *state_;
  const std::vector<Binding> none;
  if (!state.bindings_written) QUARN_TRY(write_bindings(none, none, none, none));
  if (!state.profile_written) QUARN_TRY(write_profile({}, ProfileReport{}));
  if (!state.memory_written) {
    const memory_profile::MemoryProfile empty;
    QUARN_TRY(write_memory_tiles(empty.memory_base, empty.memory_size, {}));
  }
  return {};
}

PackageResult<void> PackageWriter::commit() {
  State& state = usable(nullptr, "");
  const auto abandon = [&](PackageError failure) -> PackageResult<void> {
    state_.reset();  // closes the connection and removes the temporary file
    return std::unexpected(std::move(failure));
  };
  if (auto done = write_missing_parts(); !done) return abandon(done.error());
  if (auto done = state.writer->finish(state.clock_hz, state.memory_base, state.memory_size);
      !done) {
    return abandon(done.error());
  }
  state.writer.reset();
  if (auto closed = state.database->close(); !closed) {
    return abandon(messages::write_failure(state.shown, "close", closed.error()));
  }
  state.database.reset();
  if (state.options.checkpoint) {
    if (auto done = state.options.checkpoint("commit"); !done) return abandon(done.error());
  }
  if (auto synced = sync_path(state.temporary.path(), O_RDONLY, "sync", state.shown); !synced) {
    return abandon(synced.error());
  }
  if (::rename(state.temporary.path().c_str(), state.target.c_str()) != 0) {
    return abandon(messages::write_failure(state.shown, "rename", messages::errno_text(errno)));
  }
  state.temporary.keep();
  const std::filesystem::path directory = state.directory;
  const std::string shown = state.shown;
  state_.reset();
  // The rename itself becomes durable with the directory.
  return sync_path(directory, O_RDONLY | O_DIRECTORY, "sync directory", shown);
}

}  // namespace quarn::package
