// The report page's HTML around its data: the page's fixed parts, and the trace command's shell
// quoting. Package texts reach the page through text_escape.hpp: `xml_text` in the HTML,
// `json_string` in the data (report.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::tools::report {

// `text` as one word of a POSIX shell command line: as it is when made only of letters, digits
// and _ . / + - : , @ %, otherwise in single quotes (a ' inside written as '\'').
[[nodiscard]] std::string shell_word(std::string_view text);

// What the page shows beside its data.
struct PageHeader {
  std::string name;
  std::size_t tiles = 0;
  std::size_t profiled_tiles = 0;
  std::size_t samples = 0;
  std::uint64_t clock_hz = 0;
  std::optional<bool> simulated;
};

// The page: header, the page's sections, the data (`data_json` already safe inside a <script>
// element; each blob an (element id, base64 text) pair) and the page's style and script.
// Returns the bytes written.
std::uint64_t write_page(const PageHeader& header, const std::string& data_json,
                         const std::vector<std::pair<std::string, std::string>>& blobs,
                         std::ostream& out);

// The page's script and style, carried in the tool (made from report_script.js and
// report_style.css at build time).
extern const std::string_view REPORT_SCRIPT;
extern const std::string_view REPORT_STYLE;

}  // namespace quarn::tools::report
