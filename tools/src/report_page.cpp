// The report page's HTML: the fixed sections the script fills and the header with the package's
// facts. Package texts reach the page only through `xml_text` (the header) or inside the data
// JSON (report.cpp), and the script sets them as text content, never as markup.
#include "report_page.hpp"

#include "prepare_stages.hpp"
#include "quarn/analysis/figures.hpp"
#include "quarn/support/format.hpp"
#include "text_escape.hpp"

namespace quarn::tools::report {

namespace {

using support::format;

// A clock of 0 is shown as not recorded. Otherwise the hertz value is divided by 1e9 and printed
// to three places, with the exact hertz value in parentheses.
std::string clock_text(std::uint64_t clock_hz) {
  if (clock_hz == 0) return "not recorded";
  return format("{} GHz ({} Hz)", analysis::fixed_text(static_cast<double>(clock_hz) / 1e9, 3),
                thousands(clock_hz));
}

// Three cases: absent, simulated and device.
std::string readings_text(const std::optional<bool>& simulated) {
  if (!simulated) return "not recorded in the package";
  return *simulated ? "simulated (a cycle model, not a device)" : "from the device";
}

// The element ids are where the page's script fills in its content; the text at the bottom gives
// the formulas behind the table's figures.
constexpr std::string_view BODY = R"html(<main>
<section id="overview" aria-label="the whole run"></section>
<div class="columns">
<section id="card">
<h2>Card map</h2>
<div class="controls">
<span>colour by</span>
<label><input type="radio" name="metric" value="memory" checked> peak memory</label>
<label><input type="radio" name="metric" value="compute"> compute share</label>
<label><input type="radio" name="metric" value="sync"> synchronisation wait</label>
<label>over <select id="scope"></select></label>
</div>
<div id="map" class="map"></div>
<p id="map-axis" class="axis-note"></p>
<div class="legend"><span id="legend-low"></span><span id="legend-bar"></span><span id="legend-high"></span><span class="swatch map-empty"></span><span>no data</span><span id="legend-text"></span></div>
</section>
<section id="tile">
<h2 id="tile-title">Tile</h2>
<p id="tile-hint" class="hint">Click a tile of the card map to see its memory and its steps.</p>
<div id="tile-body" hidden>
<dl id="tile-facts"></dl>
<h3>Memory over phases</h3>
<div id="tile-memory"></div>
<h3 id="timeline-title">Steps</h3>
<div id="tile-timeline"></div>
</div>
</section>
</div>
<section id="regions">
<h2>Layers and phases, worst first</h2>
<div class="controls">
<label><input type="radio" name="mode" value="layers" checked> layers</label>
<label><input type="radio" name="mode" value="phases"> phases</label>
<span id="table-note" class="muted"></span>
</div>
<div class="table-wrap"><table><thead id="table-head"></thead><tbody id="table-body"></tbody></table></div>
<p class="muted">Useful compute is a tile's compute steps. Load balance = average useful compute / largest useful compute; communication = largest useful compute / duration; parallel = their product. Values of 0.8 and above are usually taken as acceptable. Lost to imbalance: the cycles the tiles wait for the slowest one's compute, summed over the tiles. Times are counter cycles from the earliest first reading of any tile, the tiles' counters taken to agree; 32-bit counters are unwrapped per tile.</p>
</section>
</main>
<div id="tooltip" role="tooltip" hidden></div>
<noscript><p>The report draws its map, table and tile view with JavaScript; enable it to see them.</p></noscript>
)html";

}  // namespace

// An empty text is not plain and becomes ''. Example: "my file" becomes 'my file', and "it's"
// becomes 'it'\''s'.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_./+-:,@%") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::uint64_t write_page(const PageHeader& header, const std::string& data_json,
                         const std::vector<std::pair<std::string, std::string>>& blobs,
                         std::ostream& out) {
  // The byte count is the sum of the text sizes put, not read from the stream.
  std::uint64_t bytes = 0;
  const auto put = [&](std::string_view text) {
    out << text;
    bytes += text.size();
  };
  // Escaped once and used both in the title and in the header.
  const std::string name = xml_text(header.name);
  put(
      format("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<title>quarn report: {}</title>\n<style>\n",
             name));
  put(REPORT_STYLE);
  put(format(
      "</style>\n</head>\n<body>\n<header>\n<h1>quarn report</h1><span "
      "class=\"package\">{}</span>\n"
      "<dl>\n<div><dt>tiles</dt><dd>{}</dd></div>\n"
      "<div><dt>profiled</dt><dd>{} tiles, {} samples</dd></div>\n"
      "<div><dt>clock</dt><dd>{}</dd></div>\n<div><dt>readings</dt><dd>{}</dd></div>\n"
      "<div><dt>trace of the selected tile</dt><dd><code id=\"trace-command\"></code></dd></div>\n"
      "</dl>\n</header>\n",
      name, thousands(header.tiles), thousands(header.profiled_tiles), thousands(header.samples),
      xml_text(clock_text(header.clock_hz)), xml_text(readings_text(header.simulated))));
  put(BODY);
  // `data_json` goes in unchanged; the caller has already made it safe inside a script element.
  put("<script type=\"application/json\" id=\"report-data\">");
  put(data_json);
  put("</script>\n");
  // Blob ids are escaped; blob texts are base64 and go in as they are.
  for (const auto& [id, text] : blobs) {
    put(format("<script type=\"application/octet-stream\" id=\"{}\">", xml_text(id)));
    put(text);
    put("</script>\n");
  }
  // The script comes last, so the sections, data and blobs above it are already parsed when it
  // runs.
  put("<script>\n");
  put(REPORT_SCRIPT);
  put("</script>\n</body>\n</html>\n");
  return bytes;
}

}  // namespace quarn::tools::report
