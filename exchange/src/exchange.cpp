// The zelk card's topology and the display and debug texts of exchange errors.
#include <string>
#include <type_traits>
#include <variant>

#include "quarn/exchange/error.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/support/format.hpp"

namespace quarn::exchange {

using support::format;
using support::Hex;

Topology Topology::zelk() {
  Topology topology;
  // The table has 1472 entries, and entry l is `zelk_logical_to_physical(l)`. A 16-bit loop
  // counter suffices because 1472 is far below 65536.
  topology.logical_to_physical.reserve(ZELK_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < ZELK_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(zelk_logical_to_physical(logical));
  }
  return topology;
}

// The chain of `if constexpr` picks one branch per alternative. The final `static_assert` makes
// any alternative not matched above fail to compile here.
std::string to_string(const ExchangeError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ExchangeError::Tile>) {
          return format("logical tile {} is out of range", e.tile);
        } else if constexpr (std::is_same_v<E, ExchangeError::DuplicateTile>) {
          return "exchange endpoints must be distinct";
        } else if constexpr (std::is_same_v<E, ExchangeError::Count>) {
          // The bound comes from `MAX_TRANSFER_WORDS`, which the tests pin at 4148, giving
          // "outside 1..=4148".
          return format("exchange count {} is outside 1..={}", e.count, MAX_TRANSFER_WORDS);
        } else if constexpr (std::is_same_v<E, ExchangeError::ReceiverSet>) {
          return "invalid multicast receiver set";
        } else if constexpr (std::is_same_v<E, ExchangeError::Schedule>) {
          return format("exchange schedule is not encodable: {}", e.text);
        } else if constexpr (std::is_same_v<E, ExchangeError::Address>) {
          // `Hex` prints lowercase digits without a prefix, so 0x9C000 reads "0x9c000". The "0x"
          // comes from the literal.
          return format("tile address 0x{} is not encodable", Hex{e.address});
        } else {
          static_assert(std::is_same_v<E, ExchangeError::HostPacket>);
          return "host exchange address or length is not encodable";
        }
      },
      error);
}

// Unlike `to_string`, the last branch here has no `static_assert`, so any alternative not matched
// above prints "HostPacket".
std::string debug_string(const ExchangeError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ExchangeError::Tile>) {
          return format("Tile({})", e.tile);
        } else if constexpr (std::is_same_v<E, ExchangeError::DuplicateTile>) {
          return "DuplicateTile";
        } else if constexpr (std::is_same_v<E, ExchangeError::Count>) {
          return format("Count({})", e.count);
        } else if constexpr (std::is_same_v<E, ExchangeError::ReceiverSet>) {
          return "ReceiverSet";
        } else if constexpr (std::is_same_v<E, ExchangeError::Schedule>) {
          return format("Schedule(\"{}\")", e.text);
        } else if constexpr (std::is_same_v<E, ExchangeError::Address>) {
          // The debug form prints the address in decimal, so 0x9C000 becomes "Address(638976)".
          return format("Address({})", e.address);
        } else {
          return "HostPacket";
        }
      },
      error);
}

}  // namespace quarn::exchange
