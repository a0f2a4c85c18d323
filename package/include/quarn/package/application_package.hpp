// The application package: one SQLite database file holding everything the host and the tools
// need after preparation: the host bindings, the profile steps of every tile, the decoded profile
// report and the memory profile.
//
//   ApplicationPackage package{.host_inputs = ..., .profile_report = ..., .memory_profile = ...};
//   if (auto written = write_application_package(package, "model.quarn"); !written) ...
//   auto read = read_application_package("model.quarn");  // *read == package
//
// Writing is all or nothing: the file is filled under a temporary name in one transaction and
// renamed into place, so an earlier package at the path stays intact until the new one is
// complete. Reading refuses files that are not packages, packages of other schema versions and
// truncated or corrupt files with a message naming the path and, for a damaged value, the row.
// The writer writes schema version 3, which stores every text once; the readers read versions 1
// and 2 as well. `PackageReader` (package_reader.hpp) reads a package tile by tile without
// loading it whole. The schema is documented in the README ("Application package") so that a
// package can be queried with SQL directly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/package/binding.hpp"
#include "quarn/package/memory_profile.hpp"
#include "quarn/package/profile.hpp"

namespace quarn::package {

// The schema version this library writes; it reads this one and versions 1 and 2.
inline constexpr std::int64_t PACKAGE_SCHEMA_VERSION = 3;
// SQLite's application id field of every package ("qurn" in ASCII), telling a package apart from
// any other SQLite database.
inline constexpr std::int32_t PACKAGE_APPLICATION_ID = 0x7175726E;

// Why a package could not be written or read: one message.
struct PackageError {
  std::string message;
  friend bool operator==(const PackageError&, const PackageError&) = default;
};

// The message.
[[nodiscard]] inline std::string to_string(const PackageError& error) {
  return error.message;
}
// 'PackageError("message")'.
[[nodiscard]] inline std::string debug_string(const PackageError& error) {
  return "PackageError(\"" + error.message + "\")";
}

template <typename T>
using PackageResult = std::expected<T, PackageError>;

// The profile steps of one physical tile, in step order.
struct ProfileTileSteps {
  std::uint32_t physical_tile = 0;
  std::vector<ProfileStep> steps;
  friend bool operator==(const ProfileTileSteps&, const ProfileTileSteps&) = default;
};

// Everything a package holds. The reader gives back exactly what the writer was given: list
// order, metadata order and duplicate names included.
struct ApplicationPackage {
  // The four host binding lists of the executable graph.
  std::vector<Binding> outputs;
  std::vector<Binding> host_weights;
  std::vector<Binding> host_inputs;
  std::vector<Binding> host_outputs;
  // The profile steps of each profiled tile.
  std::vector<ProfileTileSteps> profile_steps;
  // The decoded cycle samples, with the device clock.
  ProfileReport profile_report;
  memory_profile::MemoryProfile memory_profile;
  // True when the profile readings come from a model of the device rather than from a device
  // (always false in a version-1 package, which does not record it).
  bool simulated_samples = false;
  friend bool operator==(const ApplicationPackage&, const ApplicationPackage&) = default;
};

// Test hooks of the writer.
struct PackageWriteOptions {
  // Called inside the write transaction after each table is filled, with the table's name, and
  // once more with "commit" when the temporary file is complete, just before it is renamed into
  // place. An error it returns fails the write like any other failure.
  std::function<PackageResult<void>(std::string_view stage)> checkpoint;
};

// Writes `package` to `path`, replacing any file there only once the new package is complete.
// On failure the temporary file is removed and the path is as it was.
[[nodiscard]] PackageResult<void> write_application_package(
    const ApplicationPackage& package, const std::filesystem::path& path,
    const PackageWriteOptions& options = {});

// A package written in parts, for a producer that hands each part over as soon as it is ready and
// so overlaps writing with its own work:
//
//   auto writer = PackageWriter::create("model.quarn");
//   writer->write_bindings(outputs, host_weights, host_inputs, host_outputs);
//   for (chunk of tiles) writer->write_memory_tiles(TILE_MEMORY_BASE, TILE_MEMORY_SIZE, chunk);
//   for (profiled tile) writer->write_profile_tiles(std::span(&steps, 1), std::span(&samples, 1),
//   clock_hz); writer->commit();   // only now is the package at the path replaced
//
// The bindings are written at most once; memory tiles and profile tiles any number of times,
// appended in call order (every memory call names the same memory window, every profile call the
// same clock). A part never written is stored empty. The package reads back as the
// `ApplicationPackage` of the parts. Until `commit` succeeds the path is untouched; a writer
// dropped before that, or whose commit failed, leaves no temporary file behind. After a failed call
// the writer can only be dropped. Using it after a failure or a commit, writing a part twice or two
// memory windows is a caller error
// (`std::logic_error`). One writer is used by one thread at a time.
class PackageWriter {
 public:
  [[nodiscard]] static PackageResult<PackageWriter> create(const std::filesystem::path& path,
                                                           const PackageWriteOptions& options = {});
  PackageWriter(PackageWriter&&) noexcept;
  PackageWriter& operator=(PackageWriter&&) noexcept;
  ~PackageWriter();

  [[nodiscard]] PackageResult<void> write_bindings(const std::vector<Binding>& outputs,
                                                   const std::vector<Binding>& host_weights,
                                                   const std::vector<Binding>& host_inputs,
                                                   const std::vector<Binding>& host_outputs);
  // The profile steps of each profiled tile and the decoded report.
  [[nodiscard]] PackageResult<void> write_profile(std::span<const ProfileTileSteps> steps,
                                                  const ProfileReport& report);
  // Profile tiles after those written before: step lists, appended to the package's
  // `profile_steps`, and decoded tiles, appended to the report's `tiles`, with the report's clock.
  [[nodiscard]] PackageResult<void> write_profile_tiles(std::span<const ProfileTileSteps> steps,
                                                        std::span<const TileProfile> samples,
                                                        std::uint64_t clock_hz);
  // Records that the profile readings come from a model of the device (stored with the package's
  // other information at `commit`; false unless set).
  void set_samples_simulated(bool simulated);
  // Tiles of the memory profile, after those written before.
  [[nodiscard]] PackageResult<void> write_memory_tiles(
      std::uint32_t memory_base, std::uint32_t memory_size,
      std::span<const memory_profile::TileMemory> tiles);
  // Completes the package and renames it into place.
  [[nodiscard]] PackageResult<void> commit();

 private:
  struct State;
  explicit PackageWriter(std::unique_ptr<State> state);
  State& usable(bool State::*part, std::string_view what);
  template <typename Write>
  [[nodiscard]] PackageResult<void> guarded(Write&& write);
  // Stores empty the parts that were never written.
  [[nodiscard]] PackageResult<void> write_missing_parts();
  std::unique_ptr<State> state_;
};

// Reads the package at `path`.
[[nodiscard]] PackageResult<ApplicationPackage> read_application_package(
    const std::filesystem::path& path);

}  // namespace quarn::package
