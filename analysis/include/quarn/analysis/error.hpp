// Why a package could not be analysed: one message.
#pragma once

#include <string>

namespace quarn::analysis {

struct AnalysisError {
  std::string message;
  friend bool operator==(const AnalysisError&, const AnalysisError&) = default;
};

// The message.
inline std::string to_string(const AnalysisError& error) {
  return error.message;
}
// 'AnalysisError("message")'.
inline std::string debug_string(const AnalysisError& error) {
  return "AnalysisError(\"" + error.message + "\")";
}

}  // namespace quarn::analysis
