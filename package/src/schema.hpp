// The tables and views of a package file and the fixed texts stored in them, shared by the
// writer and the reader. The README ("Application package") documents the same schema for
// people who query a package with SQL.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>

#include "quarn/package/profile.hpp"

namespace quarn::package::schema {

// The statements that create every table and view, in the order the writer fills the tables.
[[nodiscard]] std::span<const std::string_view> statements();

// The binding lists in storage order with their role texts: outputs, host weights, host inputs,
// host outputs.
inline constexpr std::array<std::string_view, 4> BINDING_ROLES = {"output", "host_weight",
                                                                  "host_input", "host_output"};

// Every step kind, for reading one back from its text.
inline constexpr std::array<ProfileStepKind, 4> STEP_KINDS = {
    ProfileStepKind::Exchange, ProfileStepKind::Compute, ProfileStepKind::Synchronization,
    ProfileStepKind::Idle};

// Integers that the records hold as unsigned 64-bit values are stored as the signed 64-bit
// integer with the same bits ("live to the end" reads as -1 in SQL).
[[nodiscard]] inline std::int64_t stored(std::uint64_t value) {
  return std::bit_cast<std::int64_t>(value);
}

}  // namespace quarn::package::schema
