// The report page's HTML around its data: the escaping of package texts for the two places they
// go (HTML text and a JSON script element) and the page's fixed parts.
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

// `text` as HTML text or attribute value: & < > " ' as character references, NUL and bytes that
// are not UTF-8 as U+FFFD.
[[nodiscard]] std::string escape_html(std::string_view text);

// A JSON text made safe inside a <script> element: < > & written as \u escapes, so no package
// text can close the element or open a comment. JSON keeps its meaning, since these characters
// only occur inside JSON strings.
[[nodiscard]] std::string script_safe(std::string json);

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

// The page: header, the page's sections, the data (`data_json` already script-safe; each blob
// an (element id, base64 text) pair) and the page's style and script.
void write_page(const PageHeader& header, const std::string& data_json,
                const std::vector<std::pair<std::string, std::string>>& blobs, std::ostream& out);

// The page's script and style, carried in the tool (made from report_script.js and
// report_style.css at build time).
extern const std::string_view REPORT_SCRIPT;
extern const std::string_view REPORT_STYLE;

}  // namespace quarn::tools::report
