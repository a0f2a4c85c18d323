// A package's tiles, one at a time: the one place the analysis and the tools built on it read a
// package, so that they work the same on any package a reader opens.
//
//   auto analysed = analyse_package("model.quarn");   // summary and figures, or one message
//
//   Accumulator accumulator;                           // or with work of one's own per tile:
//   auto summary = read_package_tiles("model.quarn", {
//       .memory = [&](const auto& tile) { return accumulator.add_memory_tile(tile); },
//       .profile = [&](const auto& tile) { return accumulator.add_profile_tile(tile); }});
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "quarn/analysis/error.hpp"
#include "quarn/analysis/figures.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/package/tile_memory.hpp"

namespace quarn::analysis {

// What a package says about itself beside its tiles.
struct PackageSummary {
  std::uint64_t clock_hz = 0;
  std::uint32_t memory_base = package::TILE_MEMORY_BASE;
  std::uint32_t memory_size = package::TILE_MEMORY_SIZE;
  // Whether the profile readings come from a cycle model; absent where the package does not say.
  std::optional<bool> simulated;
  std::size_t memory_tiles = 0;
  std::size_t profile_tiles = 0;
  std::size_t samples = 0;
  friend bool operator==(const PackageSummary&, const PackageSummary&) = default;
};

// What to do with each tile; an error stops the reading and is passed on. Either may be empty.
struct TileVisitor {
  std::function<std::expected<void, AnalysisError>(const package::memory_profile::TileMemory&)>
      memory;
  std::function<std::expected<void, AnalysisError>(const package::TileProfile&)> profile;
};

// Hands every memory tile, in the package's order, then every decoded profile tile, in the
// package's order, to `visitor`.
[[nodiscard]] std::expected<PackageSummary, AnalysisError> visit_package_tiles(
    const package::ApplicationPackage& package, const TileVisitor& visitor);
// The same for the package `reader` has open, read one tile at a time; fails with the reader's
// message, or with the visitor's error as it is.
[[nodiscard]] std::expected<PackageSummary, AnalysisError> read_package_tiles(
    package::PackageReader& reader, const TileVisitor& visitor);

// The same for the package at `path`.
[[nodiscard]] std::expected<PackageSummary, AnalysisError> read_package_tiles(
    const std::filesystem::path& path, const TileVisitor& visitor);

struct PackageAnalysis {
  PackageSummary summary;
  Analysis analysis;
};

// Every tile of the package through an `Accumulator`.
[[nodiscard]] std::expected<PackageAnalysis, AnalysisError> analyse_package(
    const package::ApplicationPackage& package);
[[nodiscard]] std::expected<PackageAnalysis, AnalysisError> analyse_package(
    const std::filesystem::path& path);

}  // namespace quarn::analysis
