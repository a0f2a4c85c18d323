// `PackageWriter`: one package written in parts into a partial file beside the target
// (quarn/package/partial_file.hpp), renamed into place by `commit`. The connection journals in
// memory and does not sync during the transaction, because nothing outside this writer ever sees
// the partial file: durability comes from the explicit sync of the finished file before the
// rename, and of the directory after it. A failed part marks the writer failed; dropping it closes
// the connection (rolling back) and removes the partial file.
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "package_messages.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/partial_file.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "sqlite.hpp"
#include "table_writer.hpp"

namespace quarn::package {

// One package being written: the partial file beside the target, its connection and the table
// writer, alive from `create` until `commit` or destruction.
struct PackageWriter::State {
  State(std::string shown, const PackageWriteOptions& options, PartialFile partial)
      : shown(std::move(shown)), options(options), partial(std::move(partial)) {}

  std::string shown;
  PackageWriteOptions options;
  // Declared before the connection, so that the connection closes before the file is removed.
  PartialFile partial;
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
  // A target that is not a regular file is refused here, before anything is written.
  auto partial = PartialFile::create(path);
  if (!partial) return std::unexpected(messages::write_failure(shown, partial.error()));
  auto state = std::make_unique<State>(shown, options, std::move(*partial));

  auto database = sqlite::Database::open(state->partial.path().string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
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
// removes the partial file; statements are finalised first, as the connection requires.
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
    state_.reset();  // closes the connection and removes the partial file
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
  const std::string shown = state.shown;
  auto committed = state.partial.commit();
  state_.reset();
  if (!committed) return std::unexpected(messages::write_failure(shown, committed.error()));
  return {};
}

}  // namespace quarn::package
