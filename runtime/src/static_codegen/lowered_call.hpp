// The one check of a lowered call's kernel command handle for the static code planners.
//
// Every field the planners read of a call (operation, arguments, inputs) lives behind its
// kernel command handle; a call without one comes only from a broken caller, so it is an internal
// error, as it is for the profile builders.
#pragma once

#include <stdexcept>

#include "quarn/compiler/lowered.hpp"

namespace quarn::runtime::static_codegen::detail {

// `call`, once its kernel command handle is known to be set.
inline const compiler::LoweredComputeCommand& checked_call(
    const compiler::LoweredComputeCommand& call) {
  if (!call.command) throw std::logic_error("lowered compute command without a kernel command");
  return call;
}

}  // namespace quarn::runtime::static_codegen::detail
