// Escaping of package texts for XML, JSON and the terminal. One UTF-8 decoder walks the text
// character by character (or invalid byte by invalid byte); each destination then decides, per
// character, between copying it and writing it in its escaped form.
#include "text_escape.hpp"

#include <cstdint>
#include <optional>

namespace quarn::tools {

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr char32_t REPLACEMENT = 0xFFFD;

// One step of the walk: a well-formed character and its bytes, or one byte that starts none.
struct Unit {
  std::optional<char32_t> character;
  std::string_view bytes;
};

// The well-formed UTF-8 character at the start of `text` (RFC 3629: shortest form, no
// surrogates, at most U+10FFFF), or the first byte alone.
Unit next_unit(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, text.substr(0, 1)};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  }
  if (length == 0 || text.size() < length) return {std::nullopt, text.substr(0, 1)};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, text.substr(0, 1)};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {std::nullopt, text.substr(0, 1)};
  }
  return {value, text.substr(0, length)};
}

// Calls `each(unit)` for every unit of `text` in order.
template <typename Each>
void for_each_unit(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const Unit unit = next_unit(text);
    each(unit);
    text.remove_prefix(unit.bytes.size());
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "\xNN" for a byte, "\uNNNN" for a character (both lower-case hex).
void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX[byte >> 4];
  out += HEX[byte & 0xF];
}
void append_u_escape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Marks, embeddings, overrides and isolates that change the order in which text is shown.
bool reorders_text(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// A control character written visibly: "\xNN" below U+0100 (the C0 and C1 controls and DEL).
void append_visible(std::string& out, char32_t c) {
  if (c < 0x100) {
    append_byte_escape(out, static_cast<unsigned char>(c));
  } else {
    append_u_escape(out, c);
  }
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_unit(text, [&](const Unit& unit) {
    if (!unit.character) {
      append_utf8(out, REPLACEMENT);
      return;
    }
    const char32_t c = *unit.character;
    switch (c) {
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '"':
        out += "&quot;";
        return;
      case '\'':
        out += "&#39;";
        return;
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        return;
      default:
        break;
    }
    if (is_control(c)) {
      append_visible(out, c);
    } else if (c == 0xFFFE || c == 0xFFFF) {
      append_u_escape(out, c);
    } else {
      out += unit.bytes;
    }
  });
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for_each_unit(text, [&](const Unit& unit) {
    if (!unit.character) {
      append_u_escape(out, REPLACEMENT);
      return;
    }
    const char32_t c = *unit.character;
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      append_u_escape(out, c);
    } else {
      out += unit.bytes;
    }
  });
  out += '"';
  return out;
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_unit(text, [&](const Unit& unit) {
    if (!unit.character) {
      append_byte_escape(out, static_cast<unsigned char>(unit.bytes[0]));
      return;
    }
    const char32_t c = *unit.character;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_control(c) || reorders_text(c)) {
      append_visible(out, c);
    } else {
      out += unit.bytes;
    }
  });
  return out;
}

}  // namespace quarn::tools
