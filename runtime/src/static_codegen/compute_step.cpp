// Planning one kernel call position of a template's compute phase: gather each instance's call
// there, check that they share a compute ABI, then ask the records table for each per-instance
// value in a fixed order (condition, kernel, operands), so equal requests meet equal columns.
#include "quarn/runtime/static_codegen/compute_step.hpp"

#include <algorithm>
#include <stdexcept>

#include "lowered_call.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::runtime::static_codegen {

namespace {

using compiler::LoweredComputeCommand;

// Each instance's call at one position, or null, and the first of them that is not null.
struct PositionCalls {
  support::SmallVector<const LoweredComputeCommand*, 32> calls;
  const LoweredComputeCommand* first = nullptr;
  std::size_t present = 0;
};

PositionCalls calls_at(std::span<const TemplateCallList> commands, std::size_t command_index) {
  PositionCalls position;
  for (const auto& list : commands) {
    const LoweredComputeCommand* call = command_index < list.size() ? list[command_index] : nullptr;
    position.calls.push_back(call);
    if (call == nullptr) continue;
    detail::checked_call(*call);
    ++position.present;
    if (position.first == nullptr) position.first = call;
  }
  return position;
}

// Fails unless every call has the first call's numbers of inputs and arguments, and those numbers
// are a compute ABI a template supports.
Result<void> check_compute_abi(const PositionCalls& position, std::string_view template_name,
                               std::size_t relative_phase, std::size_t command_index) {
  const std::size_t inputs = position.first->input_addresses.size();
  const std::size_t arguments = position.first->arguments().size();
  for (const auto* call : position.calls) {
    if (call != nullptr &&
        (call->input_addresses.size() != inputs || call->arguments().size() != arguments)) {
      return fail(support::format("template {} changes compute ABI in phase {} call {}",
                                  template_name, relative_phase, command_index));
    }
  }
  if (inputs == 0 || inputs + arguments > MAX_TEMPLATE_CALL_OPERANDS) {
    return fail(support::format("template {} has unsupported compute ABI in phase {} call {}",
                                template_name, relative_phase, command_index));
  }
  return {};
}

TemplateOperandBuffer operand_words(const LoweredComputeCommand& call) {
  TemplateOperandBuffer words;
  words.push_back(call.output_address);
  for (const std::uint32_t address : call.input_addresses) words.push_back(address);
  for (const std::uint32_t argument : call.arguments()) words.push_back(argument);
  return words;
}

// Per instance, the symbol of the kernel it calls, or 0 where it makes no call.
std::vector<StaticTemplateRecordWord> kernel_words(const PositionCalls& position) {
  std::vector<StaticTemplateRecordWord> kernels;
  kernels.reserve(position.calls.size());
  for (const auto* call : position.calls) {
    if (call != nullptr) {
      kernels.emplace_back(StaticTemplateRecordWord::Symbol{
          support::format("quarn_stack_{}", call->specialization().operation.view())});
    } else {
      kernels.emplace_back(StaticTemplateRecordWord::Value{0});
    }
  }
  return kernels;
}

}  // namespace

Result<StaticTemplateStep> plan_template_compute_step(std::span<const TemplateCallList> commands,
                                                      std::size_t command_index,
                                                      TemplateRecords& records,
                                                      std::string_view template_name,
                                                      std::size_t relative_phase) {
  if (commands.size() != records.rows.size()) {
    throw std::logic_error(support::format(
        "template compute step has call lists for {} instances in a table of {} instances",
        commands.size(), records.rows.size()));
  }
  const PositionCalls position = calls_at(commands, command_index);
  if (position.first == nullptr) {
    throw std::logic_error(support::format("template {} has no call in phase {} call {}",
                                           template_name, relative_phase, command_index));
  }
  QUARN_TRY(check_compute_abi(position, template_name, relative_phase, command_index));

  // Every instance's operand words; an instance without the call repeats the first call's, so
  // absent calls never make an operand vary.
  const TemplateOperandBuffer first_operands = operand_words(*position.first);
  support::SmallVector<TemplateOperandBuffer, 32> operands;
  for (const auto* call : position.calls) {
    operands.push_back(call != nullptr ? operand_words(*call) : first_operands);
  }

  const std::string_view operation = position.first->specialization().operation.view();
  const bool kernel_varies =
      std::any_of(position.calls.begin(), position.calls.end(), [&](const auto* call) {
        return call != nullptr && call->specialization().operation.view() != operation;
      });

  template_step::Compute step;
  step.operation = std::string(operation);
  TemplateValueBuffer column;
  if (position.present < position.calls.size()) {
    for (const auto* call : position.calls) column.push_back(call != nullptr ? 1 : 0);
    QUARN_TRY_ASSIGN(step.condition, records.values(column.span()));
  }
  if (kernel_varies) {
    QUARN_TRY_ASSIGN(step.kernel, records.words(kernel_words(position)));
  }
  step.operands.reserve(first_operands.size());
  for (std::size_t k = 0; k < first_operands.size(); ++k) {
    column.clear();
    for (const auto& words : operands) column.push_back(words[k]);
    QUARN_TRY_ASSIGN(auto operand, records.values(column.span()));
    step.operands.push_back(operand);
  }
  return StaticTemplateStep{std::move(step)};
}

}  // namespace quarn::runtime::static_codegen
