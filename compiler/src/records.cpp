// The compiler records' display and debug texts, and the copy-on-write of shared kernel commands.
#include <string>
#include <type_traits>
#include <variant>

#include "quarn/compiler/error.hpp"
#include "quarn/compiler/ids.hpp"
#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/support/format.hpp"

namespace quarn::compiler {

using support::format;

// Renders ids, allocation kinds and compile errors as text, joins shapes for display, and copies
// shared kernel commands on write. Each variant is rendered by visiting it and choosing the text
// for its alternative at compile time. Debug texts name the alternative with its fields, while
// `to_string` of an error prefixes the message with the stage that failed.
std::string debug_string(TensorId id) {
  return format("TensorId({})", id.value);
}
std::string debug_string(OpId id) {
  return format("OpId({})", id.value);
}

std::string debug_string(const AllocationKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // The final else branch takes `ExchangeStaging`, the only alternative left after the first
        // two.
        if constexpr (std::is_same_v<K, AllocationKind::Home>) {
          return "Home";
        } else if constexpr (std::is_same_v<K, AllocationKind::HomeAlias>) {
          return format("HomeAlias { source: {} }", debug_string(k.source));
        } else {
          return format("ExchangeStaging { phase: {} }", k.phase);
        }
      },
      kind);
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  return support::join(shape, "x");
}

KernelCommand& make_unique_command(KernelCommandHandle& handle) {
  // `use_count()` is 1 only when this handle alone holds the record. When there is a second
  // holder, such as the phase plus one lowered command, the count is 2, so this handle is
  // repointed at a fresh copy and the other holder keeps the old record.
  if (handle.use_count() != 1) handle = std::make_shared<KernelCommand>(*handle);
  // The record was created as a non-const `KernelCommand`; this handle is now its only owner.
  return const_cast<KernelCommand&>(*handle);
}

std::string to_string(const CompileError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CompileError::Graph>) {
          return format("invalid graph: {}", e.message);
        } else if constexpr (std::is_same_v<E, CompileError::Memory>) {
          return format("SRAM allocation failed: {}", e.message);
        } else {
          return format("exchange lowering failed: {}", exchange::to_string(e.error));
        }
      },
      error);
}

// Example: a memory error with message "x" prints as Memory("x").
std::string debug_string(const CompileError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CompileError::Graph>) {
          return format("Graph(\"{}\")", e.message);
        } else if constexpr (std::is_same_v<E, CompileError::Memory>) {
          return format("Memory(\"{}\")", e.message);
        } else {
          return format("Exchange({})", exchange::debug_string(e.error));
        }
      },
      error);
}

}  // namespace quarn::compiler
