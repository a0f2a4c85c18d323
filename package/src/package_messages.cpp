// The failure texts of the package library (see package_messages.hpp). Keeping every "cannot
// write package" message here makes the writer, the temporary file and the final rename report
// in one form that callers and tests can rely on.
#include "package_messages.hpp"

#include <algorithm>
#include <cstring>

#include "quarn/support/format.hpp"

namespace quarn::package::messages {

PackageError write_failure(std::string_view path, std::string_view detail) {
  return PackageError{support::format("cannot write package '{}': {}", path, detail)};
}

PackageError write_failure(std::string_view path, std::string_view what, std::string_view detail) {
  return PackageError{support::format("cannot write package '{}': {}: {}", path, what, detail)};
}

std::string errno_text(int error) {
  return std::string(std::strerror(error));
}

std::string one_line(std::string_view text) {
  constexpr std::string_view HEADING = "*** in database main ***";
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line != HEADING) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace quarn::package::messages
