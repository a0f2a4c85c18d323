// The texts of the package library's failures, each built in one place: why a package could not
// be written, and SQLite's or the system's own texts made fit for one line of a message.
#pragma once

#include <string>
#include <string_view>

#include "quarn/package/application_package.hpp"

namespace quarn::package::messages {

// "cannot write package '{path}': {detail}".
[[nodiscard]] PackageError write_failure(std::string_view path, std::string_view detail);
// "cannot write package '{path}': {what}: {detail}", `what` naming the step that failed.
[[nodiscard]] PackageError write_failure(std::string_view path, std::string_view what,
                                         std::string_view detail);

// The system's text of an `errno` value.
[[nodiscard]] std::string errno_text(int error);

// SQLite's text as one line of a message: the structural check puts each problem on a line of
// its own under a "*** in database main ***" heading, and a damaged schema may be quoted with
// its line breaks. The heading is dropped and the remaining lines are joined with "; ".
[[nodiscard]] std::string one_line(std::string_view text);

}  // namespace quarn::package::messages
