// The report page's HTML: the fixed sections the script fills, the header with the package's
// facts, and the escaping of package texts. The page's HTML escaping lives here, once: package
// texts reach the page only through `escape_html` (HTML text) or inside the data JSON made safe
// by `script_safe`, and the script sets them as text content, never as markup.
#include "report_page.hpp"

#include "quarn/analysis/figures.hpp"
#include "quarn/support/format.hpp"

namespace quarn::tools::report {

namespace {

using support::format;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `at` with a lead byte of 0x80 or more, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  unsigned low = 0x80, high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string clock_text(std::uint64_t clock_hz) {
  if (clock_hz == 0) return "not recorded";
  return format("{} GHz ({} Hz)", analysis::fixed_text(static_cast<double>(clock_hz) / 1e9, 3),
                clock_hz);
}

std::string readings_text(const std::optional<bool>& simulated) {
  if (!simulated) return "not recorded in the package";
  return *simulated ? "simulated (a cycle model, not a device)" : "from the device";
}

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

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        out += REPLACEMENT;
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += REPLACEMENT;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_./+-:,@%") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write_page(const PageHeader& header, const std::string& data_json,
                const std::vector<std::pair<std::string, std::string>>& blobs, std::ostream& out) {
  const std::string name = escape_html(header.name);
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>quarn report: " << name << "</title>\n<style>\n"
      << REPORT_STYLE << "</style>\n</head>\n<body>\n<header>\n<h1>quarn report</h1>"
      << "<span class=\"package\">" << name << "</span>\n<dl>\n"
      << format("<div><dt>tiles</dt><dd>{}</dd></div>\n", header.tiles)
      << format("<div><dt>profiled</dt><dd>{} tiles, {} samples</dd></div>\n",
                header.profiled_tiles, header.samples)
      << "<div><dt>clock</dt><dd>" << escape_html(clock_text(header.clock_hz)) << "</dd></div>\n"
      << "<div><dt>readings</dt><dd>" << escape_html(readings_text(header.simulated))
      << "</dd></div>\n"
      << "<div><dt>trace of the selected tile</dt><dd><code id=\"trace-command\"></code></dd>"
         "</div>\n</dl>\n</header>\n"
      << BODY << "<script type=\"application/json\" id=\"report-data\">" << data_json
      << "</script>\n";
  for (const auto& [id, text] : blobs) {
    out << "<script type=\"application/octet-stream\" id=\"" << escape_html(id) << "\">" << text
        << "</script>\n";
  }
  out << "<script>\n" << REPORT_SCRIPT << "</script>\n</body>\n</html>\n";
}

}  // namespace quarn::tools::report
