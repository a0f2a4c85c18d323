// Texts from a package made safe for where the tool puts them.
//
// A package's texts (names, categories, operations, metadata) are whatever bytes its file holds:
// markup, control characters, bytes that are not UTF-8. Every text that leaves the tool goes
// through the function for its destination:
//
//   svg += "<title>" + xml_text(region.name) + "</title>";      // pictures and pages
//   html += "<script>const data = " + json_string(name) + ";</script>";
//   out << "binding '" << terminal_text(binding.name) << "'\n";    // the terminal
//
// Each result is valid UTF-8: a byte that does not start a well-formed UTF-8 character (overlong
// forms, surrogates and values above U+10FFFF included) is replaced, by U+FFFD in XML and JSON
// and by its visible "\xNN" form on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace quarn::tools {

// For XML and HTML element text and quoted attribute values: & < > " ' become entities;
// characters XML does not allow or a reader cannot see (C0 controls other than tab and newline,
// DEL, C1 controls, U+FFFE and U+FFFF) are written visibly as "\xNN" or "\uNNNN".
[[nodiscard]] std::string xml_text(std::string_view text);

// A quoted JSON string literal. Besides what JSON requires (quote, backslash, control
// characters), < > & and U+2028 U+2029 are written as \u escapes, so that the literal may also
// stand inside an HTML <script> element.
[[nodiscard]] std::string json_string(std::string_view text);

// For a terminal: control characters (C0 including tab and newline, DEL, C1) and the characters
// that reorder the text around them (bidirectional marks, embeddings, overrides, isolates) are
// written visibly as \t, \n, \r, "\xNN" or "\uNNNN"; so a text cannot move the cursor, change
// colours, or start a new line that looks like the tool's own.
[[nodiscard]] std::string terminal_text(std::string_view text);

}  // namespace quarn::tools
