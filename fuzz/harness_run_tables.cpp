// plan_exchange_compute_runs on small programs of exchange steps (active, inactive and empty
// rows), kernel calls drawn from a few candidates (1 to 3 inputs, sometimes arguments) and idle
// steps, with plan address lists that may be short, long or misaligned, any cursor and either
// setting of the switch. The result must equal a plain transcription of the run search kept in
// this file (same runs, tables and cursor, or the same message), and a success must hold the run
// invariants: runs in program order and disjoint, each 2 × iterations steps (at least 2
// iterations) alternating exchange and the same two-input call without arguments, tables
// 4-aligned and laid out from the cursor without overlapping, entry bit 0 the exchange's activity.
// Switched off, the result is empty with the cursor unchanged whatever the inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"

using namespace quarn::runtime::static_codegen;
using quarn::compiler::LoweredComputeCommand;
using quarn::compiler::LoweredTileProgram;
using quarn::compiler::LoweredTileStep;
using quarn::fuzz::FuzzInput;
using quarn::fuzz::require;

namespace {

// The first word of an inactive row.
constexpr std::uint32_t INACTIVE_WORD = quarn::exchange::sans(0);

struct Call {
  std::string operation;
  std::uint32_t output = 0;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> arguments;
};

LoweredTileStep compute_step(std::size_t phase, const Call& call) {
  quarn::compiler::KernelCommand kernel;
  kernel.inputs.resize(call.inputs.size());
  kernel.arguments = call.arguments;
  kernel.specialization.operation = quarn::compiler::Text(call.operation);
  LoweredComputeCommand lowered;
  lowered.phase = phase;
  lowered.command = quarn::compiler::make_kernel_command(std::move(kernel));
  lowered.output_address = call.output;
  lowered.input_addresses = call.inputs;
  return LoweredTileStep::Compute{std::move(lowered)};
}

Call decode_call(FuzzInput& in) {
  Call call;
  call.operation = in.boolean() ? "gemm_f16_accumulate" : "add_f16";
  call.output = 0x80000 + 0x1000 * in.below(2);
  // Mostly two inputs, which is what a run needs.
  const std::uint32_t inputs = in.one_in(4) ? 1 + 2 * in.below(2) : 2;
  for (std::uint32_t i = 0; i < inputs; ++i) call.inputs.push_back(0x50000 + 0x4000 * in.below(3));
  if (in.one_in(4)) call.arguments.assign(1 + in.below(2), 0x40 * in.below(2));
  return call;
}

// The run search written out step by step, the plan addresses looked up by counting exchanges.
struct Expected {
  ExchangeComputeRuns runs;
  std::optional<std::string> error;
};

Expected transcription(const LoweredTileProgram& program, const std::vector<std::uint32_t>& plans,
                       std::uint32_t cursor, bool enabled) {
  Expected out;
  out.runs.cursor = cursor;
  if (!enabled) return out;
  const auto& steps = program.steps;
  const auto is_exchange = [&](std::size_t s) {
    return std::holds_alternative<LoweredTileStep::Exchange>(steps[s]);
  };
  const auto call_at = [&](std::size_t s) -> const LoweredComputeCommand* {
    const auto* c = std::get_if<LoweredTileStep::Compute>(&steps[s]);
    return c ? &c->command.get() : nullptr;
  };
  std::size_t exchanges = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) exchanges += is_exchange(s) ? 1 : 0;
  if (plans.size() > exchanges) {
    out.error = "unused exchange plan while finding compact compute runs";
    return out;
  }
  const auto plan_of = [&](std::size_t step) -> std::optional<std::uint32_t> {
    std::size_t k = 0;
    for (std::size_t s = 0; s < step; ++s) k += is_exchange(s) ? 1 : 0;
    if (k < plans.size()) return plans[k];
    return std::nullopt;
  };
  const auto same = [](const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
    return a.specialization().operation == b.specialization().operation &&
           a.output_address == b.output_address && a.input_addresses == b.input_addresses &&
           a.arguments() == b.arguments();
  };

  std::uint64_t at = cursor;
  std::size_t s = 0;
  while (s + 3 < steps.size()) {
    const LoweredComputeCommand* c = is_exchange(s) ? call_at(s + 1) : nullptr;
    if (c == nullptr || !c->arguments().empty() || c->input_addresses.size() != 2) {
      s += 1;
      continue;
    }
    std::size_t e = s + 2;
    while (e + 1 < steps.size() && is_exchange(e) && call_at(e + 1) != nullptr &&
           same(*c, *call_at(e + 1))) {
      e += 2;
    }
    if ((e - s) / 2 < 2) {
      s += 1;
      continue;
    }
    const std::uint64_t table = (at + 3) / 4 * 4;
    if (table > 0xFFFFFFFFu) {
      out.error = "compact exchange/compute run table address overflow";
      return out;
    }
    ExchangeComputeRun run;
    run.start_step = s;
    run.iterations = (e - s) / 2;
    run.table_address = static_cast<std::uint32_t>(table);
    for (std::size_t x = s; x < e; x += 2) {
      const auto plan = plan_of(x);
      if (!plan) {
        out.error = "compact compute run exchange has no plan address";
        return out;
      }
      if (*plan % 4 != 0) {
        out.error = "exchange plan address is not word aligned";
        return out;
      }
      const auto& row = std::get<LoweredTileStep::Exchange>(steps[x]).row;
      const bool active = row->empty() || row->front() != INACTIVE_WORD;
      run.table_entries.push_back(*plan + (active ? 1 : 0));
    }
    at = table + 4 * run.table_entries.size();
    if (at > 0xFFFFFFFFu) {
      out.error = "compact exchange/compute run table address overflow";
      return out;
    }
    out.runs.runs.push_back(std::move(run));
    s = e;
  }
  out.runs.cursor = static_cast<std::uint32_t>(at);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  std::vector<Call> calls(1 + in.below(3));
  for (Call& call : calls) call = decode_call(in);

  // Steps in stretches: mostly exchange/call pairs repeating one candidate call, so that runs
  // form, broken now and then by another call, an idle step or a lone exchange.
  LoweredTileProgram program;
  program.tile = 7;
  const std::size_t target = in.below(8) == 0 ? in.below(64) : in.below(20);
  std::size_t exchanges = 0;
  const auto push_exchange = [&] {
    std::vector<std::uint32_t> row;
    switch (in.below(4)) {
      case 0:
        break;  // empty: active
      case 1:
        row = {INACTIVE_WORD, in.below(2)};
        break;
      default:
        row = {INACTIVE_WORD + 1 + in.below(2), INACTIVE_WORD};
    }
    program.steps.push_back(LoweredTileStep::Exchange{
        program.steps.size(), 0, quarn::compiler::make_exchange_row(std::move(row))});
    ++exchanges;
  };
  while (program.steps.size() < target && !in.empty()) {
    const std::uint32_t kind = in.below(8);
    if (kind < 5) {
      const Call& call = calls[in.below(static_cast<std::uint32_t>(calls.size()))];
      const std::uint32_t pairs = 1 + in.below(4);
      for (std::uint32_t p = 0; p < pairs; ++p) {
        push_exchange();
        program.steps.push_back(compute_step(program.steps.size(), call));
      }
    } else if (kind == 5) {
      push_exchange();
    } else if (kind == 6) {
      program.steps.push_back(compute_step(
          program.steps.size(), calls[in.below(static_cast<std::uint32_t>(calls.size()))]));
    } else {
      program.steps.push_back(LoweredTileStep::IdleCompute{{}, program.steps.size()});
    }
  }

  // Plan addresses: one per exchange, sometimes fewer or more, now and then misaligned.
  std::size_t plan_count = exchanges;
  switch (in.below(8)) {
    case 6:
      plan_count = in.below(static_cast<std::uint32_t>(exchanges) + 1);
      break;
    case 7:
      plan_count = exchanges + 1 + in.below(2);
      break;
    default:
      break;
  }
  std::vector<std::uint32_t> plans;
  for (std::size_t k = 0; k < plan_count; ++k) {
    std::uint32_t address = 0x52000 + 0x20 * static_cast<std::uint32_t>(k);
    if (in.one_in(64)) address += 1 + in.below(3);
    if (in.one_in(128)) address = in.u32();
    plans.push_back(address);
  }
  std::uint32_t cursor = 0x53000 + in.below(8);
  switch (in.below(8)) {
    case 6:
      cursor = 0xFFFFFFFFu - in.below(0x40);
      break;
    case 7:
      cursor = in.u32();
      break;
    default:
      break;
  }
  const bool enabled = !in.one_in(8);

  const auto result = plan_exchange_compute_runs(program, plans, cursor, enabled);
  const Expected expected = transcription(program, plans, cursor, enabled);
  if (!result) {
    require(expected.error.has_value(), "failed where the transcription succeeds");
    require(result.error().message == *expected.error, "message differs from the transcription");
    return 0;
  }
  require(!expected.error.has_value(), "succeeded where the transcription fails");
  require(*result == expected.runs, "runs differ from the transcription");

  if (!enabled) {
    require(result->runs.empty() && result->cursor == cursor, "switched off, yet planned");
    return 0;
  }
  // The invariants, checked on their own.
  std::size_t next_step = 0;
  std::uint64_t free = cursor;
  for (const ExchangeComputeRun& run : result->runs) {
    require(run.start_step >= next_step, "runs overlap or are out of order");
    require(run.iterations >= 2, "run of fewer than 2 iterations");
    require(run.start_step + 2 * run.iterations <= program.steps.size(), "run past the end");
    require(run.table_entries.size() == run.iterations, "one table entry per iteration");
    const auto& first = std::get<LoweredTileStep::Compute>(program.steps[run.start_step + 1]);
    require(first.command->input_addresses.size() == 2 && first.command->arguments().empty(),
            "run of a call that is not two inputs without arguments");
    for (std::size_t i = 0; i < run.iterations; ++i) {
      const std::size_t at = run.start_step + 2 * i;
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[at]);
      const auto* compute = std::get_if<LoweredTileStep::Compute>(&program.steps[at + 1]);
      require(exchange != nullptr && compute != nullptr, "run does not alternate");
      require(same_compute_abi(*first.command, *compute->command), "run changes its call");
      const bool active = exchange->row->empty() || exchange->row->front() != INACTIVE_WORD;
      require((run.table_entries[i] & 1) == (active ? 1u : 0u), "entry bit 0 is not activity");
      require((run.table_entries[i] & 3) == (active ? 1u : 0u), "entry of a misaligned plan");
    }
    require(run.table_address % 4 == 0, "table not 4-aligned");
    require(run.table_address >= free && run.table_address - free < 4,
            "table not placed at the rounded cursor");
    free = std::uint64_t{run.table_address} + 4 * run.iterations;
    next_step = run.start_step + 2 * run.iterations;
  }
  require(result->cursor == free, "cursor is not the end of the last table");
  return 0;
}
