// `quarn memory-map`: one tile's memory regions over the phases as an SVG picture.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "quarn/package/memory_profile.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/support/format.hpp"
#include "quarn/tools/memory_map.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using package::memory_profile::EXCHANGE_STAGING_CATEGORY;
using package::memory_profile::HOME_ALIAS_CATEGORY;
using package::memory_profile::HOME_CATEGORY;
using runtime::EXECUTABLE_WINDOW;
using runtime::FIXED_RESERVATIONS;
using runtime::INTERLEAVED_WINDOW;
using support::format;
using support::Hex;

// The fixed areas of every tile drawn behind the regions.
struct Area {
  std::uint32_t start;
  std::uint32_t end;
  std::string_view label;
  std::string_view fill;
};
// The windows and fixed reservations come from the placement rules, so the picture shows exactly
// what placement keeps free.
constexpr Area AREAS[] = {
    {EXECUTABLE_WINDOW.first, EXECUTABLE_WINDOW.second, "executable window", "#eef3fb"},
    {INTERLEAVED_WINDOW.first, INTERLEAVED_WINDOW.second, "interleaved window", "#f6f0e4"},
    {FIXED_RESERVATIONS[0].first, FIXED_RESERVATIONS[0].second, "reserved", "#9a9a9a"},
    {FIXED_RESERVATIONS[1].first, FIXED_RESERVATIONS[1].second, "reserved", "#c8c8c8"},
};
static_assert(FIXED_RESERVATIONS.size() == 2, "draw every fixed reservation");

std::string_view colour(std::string_view category) {
  if (category == HOME_CATEGORY) return "#4e79a7";
  if (category == HOME_ALIAS_CATEGORY) return "#f28e2b";
  if (category == EXCHANGE_STAGING_CATEGORY) return "#59a14f";
  return "#b07aa1";
}

std::string number(double value) {
  const auto scaled = static_cast<std::int64_t>(value * 10.0 + (value >= 0 ? 0.5 : -0.5));
  std::string out = format("{}", scaled / 10);
  const auto tenth = scaled % 10;
  if (tenth != 0) out += format(".{}", tenth < 0 ? -tenth : tenth);
  return out;
}

// Phases shown: up to the last phase any region starts or ends in; live-to-end regions run to
// the right edge. A package may hold any 64-bit phase, so the count saturates instead of
// wrapping.
std::uint64_t shown_phases(const package::memory_profile::TileMemory& tile) {
  constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t phases = 1;
  for (const auto& region : tile.regions) {
    phases =
        std::max<std::uint64_t>(phases, region.live_from == LAST ? LAST : region.live_from + 1);
    if (region.live_until != std::numeric_limits<std::size_t>::max()) {
      phases = std::max<std::uint64_t>(phases, region.live_until);
    }
  }
  return phases;
}

// The plot area: phases along x, tile addresses down y.
struct Frame {
  static constexpr double LEFT = 110, TOP = 40, WIDTH = 860, HEIGHT = 640;
  static constexpr std::uint64_t BASE = package::TILE_MEMORY_BASE;
  static constexpr std::uint64_t END = package::TILE_MEMORY_END;
  std::uint64_t phases;

  [[nodiscard]] double x_of(std::uint64_t phase) const {
    return LEFT +
           WIDTH * static_cast<double>(std::min(phase, phases)) / static_cast<double>(phases);
  }
  [[nodiscard]] double y_of(std::uint64_t address) const {
    const std::uint64_t clamped = std::clamp(address, BASE, END);
    return TOP + HEIGHT * static_cast<double>(clamped - BASE) / static_cast<double>(END - BASE);
  }
};

// The picture's start, its title and the fixed areas behind the regions.
std::string header(const package::memory_profile::TileMemory& tile, const Frame& frame) {
  std::string svg = format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"740\" "
      "viewBox=\"0 0 1000 740\" font-family=\"sans-serif\" font-size=\"11\">\n"
      "<rect x=\"0\" y=\"0\" width=\"1000\" height=\"740\" fill=\"white\"/>\n"
      "<text x=\"500\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">memory of logical tile "
      "{} (physical tile {}): {} regions</text>\n",
      tile.logical_tile, tile.physical_tile, tile.regions.size());
  for (const Area& area : AREAS) {
    svg += format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\">",
                  number(Frame::LEFT), number(frame.y_of(area.start)), number(Frame::WIDTH),
                  number(frame.y_of(area.end) - frame.y_of(area.start)), area.fill);
    svg += format("<title>{} [0x{}, 0x{})</title></rect>\n", area.label, Hex{area.start},
                  Hex{area.end});
  }
  return svg;
}

// One region as a rectangle, with its name, category, addresses and phases on hover.
std::string region_rect(const package::memory_profile::MemoryRegion& region, const Frame& frame) {
  const std::uint64_t region_end = std::uint64_t{region.address} + region.size;
  const double x = frame.x_of(region.live_from);
  const double w = std::max(1.0, frame.x_of(region.live_until) - x);
  const double y = frame.y_of(region.address);
  const double h = std::max(0.5, frame.y_of(region_end) - y);
  std::string svg = format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" fill-opacity=\"0.8\" "
      "stroke=\"#333\" stroke-width=\"0.3\"><title>",
      number(x), number(y), number(w), number(h), colour(region.category));
  svg += xml_text(region.name);
  svg += format(" ({}): [0x{}, 0x{}), {} bytes, phases ", xml_text(region.category),
                Hex{region.address}, Hex{region_end}, region.size);
  svg += region.live_until == std::numeric_limits<std::size_t>::max()
             ? format("{} to the end", region.live_from)
             : format("[{}, {})", region.live_from, region.live_until);
  svg += "</title></rect>\n";
  return svg;
}

// Axes: addresses every 0x10000 on the left, phases along the bottom.
std::string axes(const Frame& frame) {
  std::string svg = format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n",
      number(Frame::LEFT), number(Frame::TOP), number(Frame::WIDTH), number(Frame::HEIGHT));
  for (std::uint64_t address = Frame::BASE; address <= Frame::END;
       address += 0x10000 - (address % 0x10000)) {
    svg += format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">0x{}</text>\n",
                  number(Frame::LEFT - 6), number(frame.y_of(address) + 4), Hex{address});
    if (address == Frame::END) break;
  }
  svg += format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">0x{}</text>\n",
                number(Frame::LEFT - 6), number(frame.y_of(Frame::END) + 4), Hex{Frame::END});
  // About ten labels; counting labels rather than phases keeps the loop short and free of
  // wrapping whatever the last phase is.
  const std::uint64_t step = std::max<std::uint64_t>(1, frame.phases / 10);
  for (std::uint64_t label = 0; label <= frame.phases / step; ++label) {
    const std::uint64_t phase = label * step;
    svg += format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
                  number(frame.x_of(phase)), number(Frame::TOP + Frame::HEIGHT + 16), phase);
  }
  svg += format(
      "<text x=\"{}\" y=\"732\" text-anchor=\"middle\">phase</text>\n"
      "<text x=\"16\" y=\"{}\" text-anchor=\"middle\" transform=\"rotate(-90 16 {})\">tile "
      "address</text>\n",
      number(Frame::LEFT + Frame::WIDTH / 2), number(Frame::TOP + Frame::HEIGHT / 2),
      number(Frame::TOP + Frame::HEIGHT / 2));
  return svg;
}

std::string legend() {
  std::string svg;
  double legend_x = Frame::LEFT;
  for (const std::string_view category :
       {HOME_CATEGORY, HOME_ALIAS_CATEGORY, EXCHANGE_STAGING_CATEGORY}) {
    svg += format(
        "<rect x=\"{}\" y=\"716\" width=\"10\" height=\"10\" fill=\"{}\"/>"
        "<text x=\"{}\" y=\"725\">{}</text>\n",
        number(legend_x), colour(category), number(legend_x + 14), category);
    legend_x += 130;
  }
  return svg;
}

}  // namespace

std::expected<void, std::string> write_memory_map(
    const package::memory_profile::MemoryProfile& profile, std::uint16_t logical_tile,
    std::ostream& out) {
  const auto tile = std::find_if(profile.tiles.begin(), profile.tiles.end(),
                                 [&](const auto& t) { return t.logical_tile == logical_tile; });
  if (tile == profile.tiles.end()) {
    return std::unexpected(format("the memory profile has no logical tile {}", logical_tile));
  }
  const Frame frame{shown_phases(*tile)};
  out << header(*tile, frame);
  // Written region by region, so the picture never needs a second copy in memory.
  for (const auto& region : tile->regions) out << region_rect(region, frame);
  out << axes(frame) << legend() << "</svg>\n";
  return {};
}

}  // namespace quarn::tools
