// plan_static_templates on small programs made of repeated layers: the layers mostly line up,
// but now and then a repetition changes a call, an address, a phase's kind, its number of exchange
// epochs or its calls, or leaves a gap. The per-exchange plan addresses, rows and patches may be
// short or long, there are 1 to 3 regions, and the cursor may lie anywhere (near 2^32 included).
//
// Oracles. Two calls give equal results. A failure gives one of the planner's messages (listed
// below), exactly the "unused ..." one when a list is too long. A success:
//   - maps every instance to the steps holding exactly its phases, instances touching;
//   - has one record per instance, all of one length L, split at ceil(L / 2);
//   - has patches that, applied in order, turn each record into the next (and, cyclic, the last
//     back into the first);
//   - places the record parts and the patch groups (with their storage sizes) 4-aligned,
//     ascending from the cursor without overlap, inside [cursor, returned cursor];
//   - has generic steps that, read through each instance's record and the shared table, give back
//     that instance's data: activity, plan address, plan row words and sender patch of each
//     exchange, and the presence, kernel and operands of each call.
// Moving the cursor moves every address by the same amount and changes nothing else, until the
// data no longer fits below 2^32, where the call fails with an overflow message instead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"

using namespace quarn::runtime::static_codegen;
using quarn::compiler::LoweredComputeCommand;
using quarn::compiler::LoweredTileProgram;
using quarn::compiler::LoweredTileStep;
using quarn::fuzz::FuzzInput;
using quarn::fuzz::require;
using quarn::runtime::StaticTemplateRegion;
using Word = StaticTemplateRecordWord;

namespace {

// The first word of an inactive row.
constexpr std::uint32_t INACTIVE_WORD = quarn::exchange::sans(0);
// Low cursor for the second planning call; the first call's result must equal this one with every
// address moved by the rounded cursor difference.
constexpr std::uint32_t BASE_CURSOR = 0x10000;
// Indexed by Call::operation, which decode_call and mutate keep below 3; compute_step turns the
// index into the kernel's operation text, and check_steps expects the kernel symbol "quarn_stack_"
// followed by that text.
const char* const OPERATIONS[] = {"gemm_f16_accumulate", "add_f16", "mul_f16"};

// Every failure text that names no region; is_planner_message accepts a failure only if it is
// listed here or matches one of the region-named forms.
const std::vector<std::string> FIXED_MESSAGES = {
    "unused exchange plan while planning static templates",
    "unused exchange plan row while planning static templates",
    "unused exchange plan patch while planning static templates",
    "static template phase range is empty",
    "static template phase range does not map to contiguous tile steps",
    "static template steps are not ordered by phase",
    "template exchange has no normalized row",
    "template exchange has no plan address",
    "static template record address overflow",
    "static template patch size overflow",
    "static template patch address overflow",
    "out of range integral type conversion attempted",
};

// The failures that moving the cursor may introduce: a base-cursor failure may differ from the
// input-cursor failure only when the latter is one of these, and data ending past 2^32 must fail
// with one of them.
bool is_overflow(const std::string& message) {
  return message == "static template record address overflow" ||
         message == "static template patch size overflow" ||
         message == "static template patch address overflow";
}

// Rebuilds each region-named message by concatenation, "template <name> " followed by a fixed
// tail, sometimes with a phase and a call index, and compares it whole.
bool is_planner_message(const std::string& message,
                        const std::vector<StaticTemplateRegion>& regions) {
  if (std::find(FIXED_MESSAGES.begin(), FIXED_MESSAGES.end(), message) != FIXED_MESSAGES.end()) {
    return true;
  }
  for (const StaticTemplateRegion& region : regions) {
    const std::string t = "template " + region.name + " ";
    if (message == t + "has no instances" ||
        message == t + "instances must be ordered, contiguous, and non-overlapping" ||
        message == t + "instances have different phase counts") {
      return true;
    }
    // Phase indices up to 31 and call indices up to 7 reach past what decode can build. At most 2
    // prefix phases, 4 repetitions of up to 4 phases, 3 gaps and one trailing phase give 22
    // phases, and a phase holds at most 3 calls plus 2 from mutations.
    for (std::size_t p = 0; p < 32; ++p) {
      const std::string phase = std::to_string(p);
      if (message == t + "changes phase kind in phase " + phase ||
          message == t + "changes exchange epoch count in phase " + phase) {
        return true;
      }
      for (std::size_t c = 0; c < 8; ++c) {
        const std::string call = " call " + std::to_string(c);
        if (message == t + "changes compute ABI in phase " + phase + call ||
            message == t + "has unsupported compute ABI in phase " + phase + call) {
          return true;
        }
      }
    }
  }
  return false;
}

// One layer, repeated to make the program.
struct Call {
  // Index into OPERATIONS.
  std::uint32_t operation = 0;
  // Output and input addresses are moved by append_phase for each repetition; arguments are passed
  // to the kernel unmoved.
  std::uint32_t output = 0;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> arguments;
};
struct Epoch {
  // Selects the row's first word in append_phase; empty_row gives the exchange step an empty row,
  // which check_steps counts as active.
  bool active = true;
  bool empty_row = false;
  // Words and patch for this exchange's entries in the per-exchange lists; word_address of the
  // patch is only filled in by append_phase.
  std::vector<std::uint32_t> plan_row;
  std::optional<StaticPlanPatch> patch;
};
struct Phase {
  // Exchange phases use only epochs and compute phases only calls; mutate's default case clears
  // both, leaving a phase that emits no steps.
  bool exchange = false;
  std::vector<Epoch> epochs;
  // A call, or nothing for an idle step.
  std::vector<std::optional<Call>> calls;
};

// Output is one of 4 addresses 0x1000 apart. Inputs are 1 to 3 addresses 0x4000 apart, except that
// 1 in 32 calls gets 0 or 8. Arguments appear in 1 of 3 calls, usually 1 or 2 and sometimes up to
// 6, each a multiple of 0x40 below 0x100.
Call decode_call(FuzzInput& in) {
  Call call;
  call.operation = in.below(3);
  call.output = 0x80000 + 0x1000 * in.below(4);
  std::uint32_t inputs = 1 + in.below(3);
  if (in.one_in(32)) inputs = in.below(2) == 0 ? 0 : 8;
  for (std::uint32_t i = 0; i < inputs; ++i) call.inputs.push_back(0x50000 + 0x4000 * in.below(4));
  if (in.one_in(3)) {
    const std::uint32_t arguments = in.one_in(8) ? 1 + in.below(6) : 1 + in.below(2);
    for (std::uint32_t a = 0; a < arguments; ++a) call.arguments.push_back(in.below(4) * 0x40);
  }
  return call;
}

Epoch decode_epoch(FuzzInput& in) {
  Epoch epoch;
  // Active in 3 of 4 epochs and given an empty row in 1 of 8. The plan row has 0 to 4 words, each
  // below 4, and a patch appears in 1 of 3 epochs with word offset 0 to 3.
  epoch.active = !in.one_in(4);
  epoch.empty_row = in.one_in(8);
  epoch.plan_row.resize(in.below(5));
  for (auto& word : epoch.plan_row) word = in.below(4);
  if (in.one_in(3)) {
    StaticPlanPatch patch;
    patch.word_offset = static_cast<std::uint16_t>(in.below(4));
    patch.instruction = 0x78001230 + in.below(16);
    epoch.patch = patch;
  }
  return epoch;
}

Phase decode_phase(FuzzInput& in) {
  Phase phase;
  // An exchange phase gets 1 or 2 epochs. A compute phase gets 0 to 3 calls, each left as an idle
  // gap in 1 of 6 cases; a compute phase with no calls emits no steps.
  phase.exchange = in.boolean();
  if (phase.exchange) {
    phase.epochs.resize(1 + in.below(2));
    for (auto& epoch : phase.epochs) epoch = decode_epoch(in);
  } else {
    phase.calls.resize(in.below(4));
    for (auto& call : phase.calls) {
      if (!in.one_in(6)) call = decode_call(in);
    }
  }
  return phase;
}

// Changes one thing of a repetition's copy of the layer.
void mutate(FuzzInput& in, std::vector<Phase>& layer) {
  // The layer is never empty: decode builds 1 to 4 phases, and no case removes a phase.
  Phase& phase = layer[in.below(static_cast<std::uint32_t>(layer.size()))];
  // Cases: 0 redraws the phase; 1 adds or drops an epoch or adds a call; 2 drops the first call; 3
  // redraws operations; 4 adds an input; 5 flips activity; 6 drops or moves patches; otherwise the
  // phase is emptied.
  switch (in.below(8)) {
    case 0:
      phase = decode_phase(in);  // perhaps another kind
      break;
    case 1:
      if (phase.exchange) {
        // Pops only when more than one epoch remains, so an exchange phase keeps at least one.
        if (phase.epochs.size() > 1 && in.boolean()) {
          phase.epochs.pop_back();
        } else {
          phase.epochs.push_back(decode_epoch(in));
        }
      } else {
        // Always a real call, never an idle gap.
        phase.calls.push_back(decode_call(in));
      }
      break;
    case 2:
      // Erasing the first entry moves every later call one position earlier, so this instance's
      // call c lines up with call c+1 of the others.
      if (!phase.calls.empty()) phase.calls.erase(phase.calls.begin());
      break;
    case 3:
      for (auto& call : phase.calls) {
        if (call) call->operation = in.below(3);
      }
      break;
    case 4:
      for (auto& call : phase.calls) {
        // The added input is appended before append_phase, so it is moved by the repetition's
        // shift like the others.
        if (call && in.boolean()) call->inputs.push_back(0x70000);
      }
      break;
    case 5:
      for (auto& epoch : phase.epochs) {
        epoch.active = !epoch.active;
        // Bumping word 0 makes that plan word differ from unmutated instances, so check_steps
        // expects it in plan_words.
        if (!epoch.plan_row.empty()) epoch.plan_row[0] += 1;
      }
      break;
    case 6:
      for (auto& epoch : phase.epochs) {
        if (in.boolean()) {
          epoch.patch.reset();
        } else if (epoch.patch) {
          epoch.patch->word_offset = static_cast<std::uint16_t>(in.below(4));
        }
      }
      break;
    default:
      phase.calls.clear();
      phase.epochs.clear();
      // Its phase number is still consumed by decode, so the instance spans a phase with no steps.
      phase.exchange = false;  // a phase without steps
  }
}

// The kernel gets one default input per input address and a copy of the arguments. The lowered
// command carries the phase number, the output address and the input addresses.
LoweredTileStep compute_step(std::size_t phase, const Call& call) {
  quarn::compiler::KernelCommand kernel;
  kernel.inputs.resize(call.inputs.size());
  kernel.arguments = call.arguments;
  kernel.specialization.operation = quarn::compiler::Text::constant(OPERATIONS[call.operation]);
  LoweredComputeCommand lowered;
  lowered.phase = phase;
  lowered.command = quarn::compiler::make_kernel_command(std::move(kernel));
  lowered.output_address = call.output;
  lowered.input_addresses = call.inputs;
  return LoweredTileStep::Compute{std::move(lowered)};
}

struct Input {
  // The three per-exchange lists hold one entry per exchange step in program order until decode's
  // adjust shortens or lengthens one. `exchanges` counts the exchange steps actually appended,
  // which the unused-list check compares against.
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::vector<std::uint32_t>> plan_rows;
  std::vector<std::optional<StaticPlanPatch>> plan_patches;
  std::vector<StaticTemplateRegion> regions;
  std::uint32_t cursor = 0;
  bool cyclic = false;
  std::size_t exchanges = 0;
};

// Appends `phase` as global phase `number`, moving its addresses by `shift`.
void append_phase(Input& input, const Phase& phase, std::size_t number, std::uint32_t shift) {
  // An exchange phase emits one Exchange step per epoch, numbered by its epoch index. Its row is
  // two words, INACTIVE_WORD + 1 when active and INACTIVE_WORD otherwise, or empty.
  auto& steps = input.program.steps;
  if (phase.exchange) {
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      const Epoch& epoch = phase.epochs[e];
      std::vector<std::uint32_t> row;
      if (!epoch.empty_row) row = {epoch.active ? INACTIVE_WORD + 1 : INACTIVE_WORD, 0};
      steps.push_back(
          LoweredTileStep::Exchange{number, e, quarn::compiler::make_exchange_row(std::move(row))});
      // Plan addresses follow the global exchange count and are not moved by `shift`; the third
      // exchange, for example, gets 0x52000 + 0x40 = 0x52040.
      const std::uint32_t address = 0x52000 + 0x20 * static_cast<std::uint32_t>(input.exchanges);
      input.plan_addresses.push_back(address);
      input.plan_rows.push_back(epoch.plan_row);
      std::optional<StaticPlanPatch> patch = epoch.patch;
      // The patch targets its word within the plan: offset 3 at 0x52040 gives 0x5204C.
      if (patch) patch->word_address = address + 4u * patch->word_offset;
      input.plan_patches.push_back(patch);
      ++input.exchanges;
    }
    return;
  }
  // An idle entry becomes an IdleCompute step. A real call is copied and its output and inputs are
  // moved by `shift`, wrapping modulo 2^32.
  for (const auto& call : phase.calls) {
    if (!call) {
      steps.push_back(LoweredTileStep::IdleCompute{{}, number});
      continue;
    }
    Call moved = *call;
    moved.output += shift;
    for (auto& address : moved.inputs) address += shift;
    steps.push_back(compute_step(number, moved));
  }
}

// Builds one layer and appends it once per repetition. Each copy may be mutated and preceded by a
// gap, and is moved by r * stride; instances record each repetition's half-open global phase
// range. Prefix, gap and trailing phases belong to no instance.
Input decode(FuzzInput& in) {
  Input input;
  input.program.tile = 7;
  std::vector<Phase> layer(1 + in.below(4));
  for (Phase& phase : layer) phase = decode_phase(in);
  const std::uint32_t repetitions = 1 + in.below(4);
  std::uint32_t stride = 0;
  // A stride of 0 gives every repetition the same call addresses; an arbitrary 32-bit stride can
  // wrap them.
  switch (in.below(6)) {
    case 0:
      break;
    case 1:
      stride = 0x100;
      break;
    case 2:
      stride = 0x20000;
      break;
    case 3:
      stride = in.u32();
      break;
    default:
      stride = 0x1000;
  }

  std::size_t number = 0;
  const std::uint32_t prefix = in.one_in(4) ? 1 + in.below(2) : 0;
  for (std::uint32_t p = 0; p < prefix; ++p) append_phase(input, decode_phase(in), number++, 0);
  std::vector<std::pair<std::size_t, std::size_t>> instances;
  for (std::uint32_t r = 0; r < repetitions; ++r) {
    std::vector<Phase> copy = layer;
    // One copy in 8 gets 1 or 2 mutations, so instances mostly agree.
    for (std::uint32_t m = in.one_in(8) ? 1 + in.below(2) : 0; m > 0; --m) mutate(in, copy);
    // A gap only consumes a phase number or appends a phase outside every instance. Both keep
    // instances from touching in phase numbers.
    if (r > 0 && in.one_in(16)) {
      // A gap between repetitions: a phase without steps, or one with steps.
      if (in.boolean()) {
        ++number;
      } else {
        append_phase(input, decode_phase(in), number++, 0);
      }
    }
    const std::size_t first = number;
    for (const Phase& phase : copy) append_phase(input, phase, number++, r * stride);
    instances.emplace_back(first, number);
  }
  if (in.one_in(4)) append_phase(input, decode_phase(in), number++, 0);

  // Regions: all repetitions in one, or split into two or three consecutive groups; now and then
  // an instance range is disturbed.
  const std::uint32_t groups = std::min<std::uint32_t>(1 + in.below(3), repetitions);
  std::vector<std::size_t> cuts = {0};
  for (std::uint32_t g = 1; g < groups; ++g) {
    // Each cut leaves at least one repetition for every later group. With 4 repetitions and 3
    // groups, cuts[1] is 1 or 2. When cuts[1] is 1, cuts[2] is 2 or 3; when it is 2, cuts[2] is 3,
    // so the bound passed to below is always at least 1.
    cuts.push_back(cuts.back() + 1 +
                   in.below(repetitions - static_cast<std::uint32_t>(cuts.back()) - (groups - g)));
  }
  cuts.push_back(repetitions);
  for (std::size_t g = 0; g + 1 < cuts.size(); ++g) {
    StaticTemplateRegion region;
    region.name = "layer" + std::to_string(g);
    for (std::size_t r = cuts[g]; r < cuts[g + 1]; ++r)
      region.phase_instances.push_back(instances[r]);
    input.regions.push_back(std::move(region));
  }
  // One input in 16 disturbs a region, either emptying it or moving one range's ends by up to 2
  // and sometimes its start back by 1. This breaks order, contiguity or equal phase counts.
  if (in.one_in(16)) {
    auto& region = input.regions[in.below(static_cast<std::uint32_t>(input.regions.size()))];
    if (region.phase_instances.empty() || in.below(4) == 0) {
      region.phase_instances.clear();
    } else {
      auto& range =
          region
              .phase_instances[in.below(static_cast<std::uint32_t>(region.phase_instances.size()))];
      range.first += in.below(3);
      range.second += in.below(3);
      if (in.boolean() && range.first > 0) --range.first;
    }
  }

  // The per-exchange lists: now and then one of them is short or long.
  const auto adjust = [&](auto& list, auto extra) {
    switch (in.below(16)) {
      case 14:
        list.resize(in.below(static_cast<std::uint32_t>(list.size()) + 1));
        break;
      case 15:
        list.push_back(extra);
        break;
      default:
        break;
    }
  };
  for (auto& address : input.plan_addresses) {
    // A random plan address still passes the list-length checks but is expected back verbatim by
    // check_steps.
    if (in.one_in(32)) address = in.u32();
  }
  adjust(input.plan_addresses, std::uint32_t{0x52FE0});
  adjust(input.plan_rows, std::vector<std::uint32_t>{1});
  adjust(input.plan_patches, std::optional<StaticPlanPatch>{});

  // Usually a cursor a few bytes past the plan area and not always 4-aligned. One in 8 inputs puts
  // it within 0x400 of 2^32, and another 1 in 8 anywhere.
  input.cursor = 0x53000 + in.below(8);
  switch (in.below(8)) {
    case 6:
      input.cursor = 0xFFFFFFFFu - in.below(0x400);
      break;
    case 7:
      input.cursor = in.u32();
      break;
    default:
      break;
  }
  // A cyclic plan needs one more patch, from the last record back to the first.
  input.cyclic = in.boolean();
  return input;
}

// Takes the cursor separately so the same input can be planned at input.cursor and at BASE_CURSOR.
quarn::runtime::Result<StaticTemplatePlans> plan(const Input& input, std::uint32_t cursor) {
  return plan_static_templates(input.program, input.plan_addresses, input.plan_rows,
                               input.plan_patches, input.regions, cursor, input.cyclic);
}

// Reads `value` as instance `i` sees it.
Word read(const TemplateValue& value, const StaticTemplatePlan& plan, std::size_t i) {
  // Resolves a value as instance i sees it. A constant must be below TEMPLATE_CONSTANT_LIMIT and a
  // record slot must lie within the record. Any value of none of the three kinds checked first is
  // taken as a shared-table entry.
  if (const auto* constant = std::get_if<TemplateValue::Constant>(&value)) {
    require(constant->value < TEMPLATE_CONSTANT_LIMIT, "constant beyond the immediate range");
    return Word::Value{constant->value};
  }
  if (const auto* record = std::get_if<TemplateValue::Record>(&value)) {
    require(record->slot < plan.records[i].size(), "record slot beyond the record");
    return plan.records[i][record->slot];
  }
  if (const auto* offset = std::get_if<TemplateValue::RecordOffset>(&value)) {
    require(offset->slot < plan.records[i].size(), "record offset slot beyond the record");
    const auto* base = std::get_if<Word::Value>(&plan.records[i][offset->slot]);
    require(base != nullptr, "record offset on a symbol");
    // The signed offset is added in 64 bits so that a sum below 0 or past 0xFFFFFFFF is caught
    // instead of wrapping.
    const std::int64_t sum = std::int64_t{base->value} + offset->offset;
    require(sum >= 0 && sum <= 0xFFFFFFFF, "record offset leaves 32 bits");
    return Word::Value{static_cast<std::uint32_t>(sum)};
  }
  const auto& shared = std::get<TemplateValue::Shared>(value);
  require(shared.index < plan.shared.size(), "shared index beyond the table");
  return plan.shared[shared.index];
}

Word value_word(std::uint32_t value) {
  return Word::Value{value};
}

// The steps of `range` that lie in each phase of `phases`.
std::vector<std::pair<std::size_t, std::size_t>> split_by_phase(
    const LoweredTileProgram& program, std::pair<std::size_t, std::size_t> range,
    std::pair<std::size_t, std::size_t> phases) {
  // For each phase, returns the first and one-past-last step of `range` in that phase. A phase
  // with no steps gets the empty pair (range.second, range.second). Steps of phases 3, 3, 4, 4 at
  // [5, 9), asked for phases [3, 5), give [5, 7) and [7, 9).
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t p = phases.first; p < phases.second; ++p) {
    std::size_t first = range.second;
    std::size_t last = range.second;
    for (std::size_t s = range.first; s < range.second; ++s) {
      if (step_phase(program.steps[s]) != p) continue;
      if (first == range.second) first = s;
      last = s + 1;
    }
    out.emplace_back(first == range.second ? last : first, last);
  }
  return out;
}

// The generic steps of `plan`, read back instance by instance against the program and lists.
void check_steps(const Input& input, const StaticTemplateRegion& region,
                 const StaticTemplatePlan& plan) {
  // Walks plan.steps in order. Each phase takes one Exchange step per epoch of instance 0, one
  // Idle step when no instance has a call, or otherwise one Compute step per call position up to
  // the most calls any instance has.
  const auto& steps = input.program.steps;
  const std::size_t n = region.phase_instances.size();
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> ranges;
  for (std::size_t i = 0; i < n; ++i) {
    ranges.push_back(
        split_by_phase(input.program, plan.instance_steps[i], region.phase_instances[i]));
  }
  // Exchange step index → its position among the program's exchange steps.
  std::vector<std::size_t> exchange_index(steps.size());
  // Counts the exchange steps before s, which is s's index in the per-exchange lists when s is
  // itself an exchange step.
  for (std::size_t s = 0, k = 0; s < steps.size(); ++s) {
    exchange_index[s] = k;
    if (std::holds_alternative<LoweredTileStep::Exchange>(steps[s])) ++k;
  }

  std::size_t next = 0;
  const auto take = [&]() -> const StaticTemplateStep& {
    require(next < plan.steps.size(), "fewer generic steps than the phases need");
    return plan.steps[next++];
  };
  // Taken from the first instance; check_success has already required every instance to span the
  // same number of phases.
  const std::size_t phase_count =
      region.phase_instances.front().second - region.phase_instances.front().first;
  for (std::size_t p = 0; p < phase_count; ++p) {
    const auto& first_range = ranges[0][p];
    // The phase kind and its epoch count are read from instance 0 alone; other instances are
    // indexed at the same epoch offset within their own phase.
    const bool exchange_phase =
        first_range.first < first_range.second &&
        std::holds_alternative<LoweredTileStep::Exchange>(steps[first_range.first]);
    if (exchange_phase) {
      for (std::size_t e = 0; e < first_range.second - first_range.first; ++e) {
        const auto* step = std::get_if<StaticTemplateStep::Exchange>(&take());
        require(step != nullptr, "exchange epoch planned as another step");
        // `offset` is the word offset of the first instance with a patch; `offsets_differ` becomes
        // true once any patched instance has another offset.
        std::optional<std::uint16_t> offset;
        bool offsets_differ = false;
        std::size_t longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t k = exchange_index[ranges[i][p].first + e];
          if (k < input.plan_patches.size() && input.plan_patches[k]) {
            if (!offset) offset = input.plan_patches[k]->word_offset;
            offsets_differ = offsets_differ || *offset != input.plan_patches[k]->word_offset;
          }
          require(k < input.plan_rows.size() && k < input.plan_addresses.size(),
                  "exchange planned without its data");
          longest = std::max(longest, input.plan_rows[k].size());
        }
        // A sender word offset and instruction are expected exactly when some instance has a
        // patch, and a sender address only when the patched instances disagree on the offset.
        require(step->sender_word_offset == offset, "sender word offset");
        require(step->sender_instruction.has_value() == offset.has_value(),
                "sender instruction present other than with a patch");
        require(step->sender_address.has_value() == offsets_differ,
                "sender address present other than when the offsets differ");
        // plan_words must list, in ascending word order, exactly the words where some instance's
        // row differs from instance 0's, with short rows read as 0. Rows {1, 2} and {1, 3, 0} list
        // word 1 only, since word 2 reads 0 in both.
        std::size_t listed = 0;
        for (std::size_t w = 0; w < longest; ++w) {
          const bool listed_here =
              listed < step->plan_words.size() && step->plan_words[listed].first == w;
          bool differ = false;
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = exchange_index[ranges[i][p].first + e];
            const std::size_t k0 = exchange_index[ranges[0][p].first + e];
            const auto word = [&](std::size_t x) {
              return w < input.plan_rows[x].size() ? input.plan_rows[x][w] : 0;
            };
            differ = differ || word(k) != word(k0);
            if (listed_here) {
              require(read(step->plan_words[listed].second, plan, i) == value_word(word(k)),
                      "plan word reads wrong");
            }
          }
          require(listed_here == differ, "plan word listed other than when it differs");
          if (listed_here) ++listed;
        }
        require(listed == step->plan_words.size(), "plan words beyond the longest row");
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t s = ranges[i][p].first + e;
          const std::size_t k = exchange_index[s];
          const auto& row = std::get<LoweredTileStep::Exchange>(steps[s]).row;
          // An empty row counts as active, like a row whose first word is not INACTIVE_WORD.
          const bool active = row->empty() || row->front() != INACTIVE_WORD;
          require(read(step->active, plan, i) == value_word(active ? 1 : 0), "activity");
          require(read(step->plan_address, plan, i) == value_word(input.plan_addresses[k]),
                  "plan address");
          // An exchange with no patch entry, because the list is short or the entry is empty, must
          // read 0 for both the sender instruction and address.
          const auto& patch = k < input.plan_patches.size() ? input.plan_patches[k] : std::nullopt;
          if (step->sender_instruction) {
            require(read(*step->sender_instruction, plan, i) ==
                        value_word(patch ? patch->instruction : 0),
                    "sender instruction");
          }
          if (step->sender_address) {
            require(
                read(*step->sender_address, plan, i) == value_word(patch ? patch->word_address : 0),
                "sender address");
          }
        }
      }
      continue;
    }
    // Only Compute steps are collected, so idle gaps take no call position.
    std::vector<std::vector<const LoweredComputeCommand*>> calls(n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t s = ranges[i][p].first; s < ranges[i][p].second; ++s) {
        if (const auto* c = std::get_if<LoweredTileStep::Compute>(&steps[s])) {
          calls[i].push_back(&c->command.get());
        }
      }
      count = std::max(count, calls[i].size());
    }
    // No instance has a call here, which also covers phases with no steps at all.
    if (count == 0) {
      require(std::holds_alternative<StaticTemplateStep::Idle>(take()), "idle phase not Idle");
      continue;
    }
    for (std::size_t c = 0; c < count; ++c) {
      const auto* step = std::get_if<StaticTemplateStep::Compute>(&take());
      require(step != nullptr, "call planned as another step");
      const LoweredComputeCommand* first = nullptr;
      bool absent = false;
      bool kernels_differ = false;
      for (std::size_t i = 0; i < n; ++i) {
        // An instance with fewer calls than position c is absent there and needs the condition
        // word; its condition must read 0, and 1 for present instances.
        const auto* call = c < calls[i].size() ? calls[i][c] : nullptr;
        absent = absent || call == nullptr;
        if (call && !first) first = call;
        kernels_differ = kernels_differ ||
                         (call && first &&
                          call->specialization().operation != first->specialization().operation);
      }
      // `first` is never null here: count > 0 means some instance has a call at every position
      // below count.
      require(step->operation == first->specialization().operation.view(), "call operation");
      require(step->condition.has_value() == absent, "condition present other than for a gap");
      require(step->kernel.has_value() == kernels_differ, "kernel present other than for a change");
      // Operands are the output address, then the input addresses, then the arguments, counted
      // from the first present call.
      require(
          step->operands.size() == 1 + first->input_addresses.size() + first->arguments().size(),
          "operand count");
      for (std::size_t i = 0; i < n; ++i) {
        const auto* call = c < calls[i].size() ? calls[i][c] : nullptr;
        if (step->condition) {
          require(read(*step->condition, plan, i) == value_word(call ? 1 : 0), "condition");
        }
        if (step->kernel) {
          const Word kernel =
              call ? Word{Word::Symbol{"quarn_stack_" +
                                       std::string(call->specialization().operation.view())}}
                   : value_word(0);
          require(read(*step->kernel, plan, i) == kernel, "kernel");
        }
        // An absent instance must read the first present call's operands.
        const auto* source = call ? call : first;
        std::vector<std::uint32_t> operands = {source->output_address};
        operands.insert(operands.end(), source->input_addresses.begin(),
                        source->input_addresses.end());
        operands.insert(operands.end(), source->arguments().begin(), source->arguments().end());
        for (std::size_t k = 0; k < step->operands.size(); ++k) {
          require(read(step->operands[k], plan, i) == value_word(operands[k]), "operand");
        }
      }
    }
  }
  require(next == plan.steps.size(), "more generic steps than the phases need");
}

// Checks instance coverage, records, patches and data placement region by region, then the generic
// steps. `next_step` and `free` carry over between regions, so instances and data areas must not
// overlap across regions either.
void check_success(const Input& input, std::uint32_t cursor, const StaticTemplatePlans& result) {
  require(result.plans.size() == input.regions.size(), "one plan per region");
  require(result.cursor >= cursor, "cursor moved down");
  if (input.regions.empty()) require(result.cursor == cursor, "no regions, yet the cursor moved");
  const auto& steps = input.program.steps;
  std::size_t next_step = 0;
  // 64 bits, so a running end past 2^32 shows up instead of wrapping.
  std::uint64_t free = cursor;
  for (std::size_t r = 0; r < result.plans.size(); ++r) {
    const StaticTemplatePlan& plan = result.plans[r];
    const StaticTemplateRegion& region = input.regions[r];
    const std::size_t n = region.phase_instances.size();
    require(plan.name == region.name, "plan name");
    require(n > 0 && plan.instance_steps.size() == n, "one step range per instance");
    for (std::size_t i = 0; i < n; ++i) {
      const auto [first, last] = plan.instance_steps[i];
      const auto [from, to] = region.phase_instances[i];
      require(first < last && last <= steps.size(), "instance steps empty or outside");
      require(first >= next_step, "instance begins inside an earlier one");
      if (i > 0) require(first == plan.instance_steps[i - 1].second, "instances do not touch");
      for (std::size_t s = first; s < last; ++s) {
        require(step_phase(steps[s]) >= from && step_phase(steps[s]) < to, "step outside phases");
      }
      // With the step before and the step after, no step of the instance's phases is left outside
      // its step range.
      require(first == 0 || step_phase(steps[first - 1]) < from, "phase step left out before");
      require(last == steps.size() || step_phase(steps[last]) >= to, "phase step left out after");
      require(to - from == region.phase_instances[0].second - region.phase_instances[0].first,
              "instances of different phase counts");
      next_step = last;
    }

    require(plan.records.size() == n, "one record per instance");
    const std::size_t length = plan.records[0].size();
    for (const auto& record : plan.records) require(record.size() == length, "record lengths");
    // The first record part holds the rounded-up half: a record of 5 words is split at 3.
    require(plan.record_split == (length + 1) / 2, "record split");
    require(plan.shared_address == 0, "shared address");
    // Patch 0 is empty. Patch p turns record p - 1 into record p, and with cyclic the extra patch
    // n turns the last record into record 0 through p % n.
    require(plan.patches.size() == n + (input.cyclic ? 1 : 0), "patch count");
    require(plan.patches[0].empty(), "first patch not empty");
    for (std::size_t p = 1; p < plan.patches.size(); ++p) {
      const auto& before = plan.records[p - 1];
      const auto& after = plan.records[p % n];
      require(apply_template_record_patch(before, plan.patches[p]) == after,
              "patch does not give the next record");
    }

    // The data areas, in placement order.
    require(plan.record_addresses == std::vector<std::uint32_t>(n, plan.record_addresses[0]) &&
                plan.record_secondary_addresses ==
                    std::vector<std::uint32_t>(n, plan.record_secondary_addresses[0]),
            "instances given different record addresses");
    // Areas in expected placement order: the primary record part, the secondary part, then the
    // four groups of each patch in patch order, each with its storage size.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> areas;
    areas.emplace_back(plan.record_addresses[0], 4 * std::uint64_t{plan.record_split});
    areas.emplace_back(plan.record_secondary_addresses[0], 4 * (length - plan.record_split));
    require(plan.patch_addresses.size() == plan.patches.size(), "patch address count");
    const auto groups = template_patch_ranges(length, plan.record_split);
    for (std::size_t p = 0; p < plan.patches.size(); ++p) {
      for (std::size_t g = 0; g < 4; ++g) {
        areas.emplace_back(plan.patch_addresses[p][g],
                           4 * template_patch_storage_words_range(groups[g], plan.patches[p]));
      }
    }
    for (const auto& [address, bytes] : areas) {
      require(address % 4 == 0, "data area not 4-aligned");
      // Each area must start at `free` rounded up to 4: a free address of 0x53003 requires
      // 0x53004.
      require(address >= free && address - free < 4, "data area not at the rounded cursor");
      free = address + bytes;
      require(free <= result.cursor, "data area past the returned cursor");
    }
    check_steps(input, region, plan);
  }
  // The returned cursor ends exactly at the last area, with no slack.
  require(free == result.cursor, "returned cursor is not the end of the data");
}

// Adds delta to every record and patch address and to the cursor; a match with the other result
// then shows that nothing else depends on the cursor.
StaticTemplatePlans shifted(StaticTemplatePlans plans, std::uint32_t delta) {
  for (auto& plan : plans.plans) {
    for (auto& address : plan.record_addresses) address += delta;
    for (auto& address : plan.record_secondary_addresses) address += delta;
    for (auto& group : plan.patch_addresses) {
      for (auto& address : group) address += delta;
    }
  }
  plans.cursor += delta;
  return plans;
}

}  // namespace

// Plans the decoded input twice at its cursor and checks failure or success, then plans again at
// BASE_CURSOR and compares the two cursors' results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const Input input = decode(in);

  const auto result = plan(input, input.cursor);
  require(plan(input, input.cursor) == result, "two calls differ");

  // A list longer than the number of exchange steps must give the matching unused message, checked
  // in the order addresses, rows, patches.
  const std::size_t e = input.exchanges;
  std::optional<std::string> unused;
  if (input.plan_addresses.size() > e) {
    unused = "unused exchange plan while planning static templates";
  } else if (input.plan_rows.size() > e) {
    unused = "unused exchange plan row while planning static templates";
  } else if (input.plan_patches.size() > e) {
    unused = "unused exchange plan patch while planning static templates";
  }
  if (!result) {
    const std::string& message = result.error().message;
    require(is_planner_message(message, input.regions), "message is none of the planner's");
    if (unused) require(message == *unused, "unused-list message");
  } else {
    require(!unused, "a long per-exchange list accepted");
    check_success(input, input.cursor, *result);
  }

  // The same input at a low cursor, moved.
  const auto base = plan(input, BASE_CURSOR);
  if (!base) {
    // A base failure implies a failure at input.cursor too: either the same error, or an overflow
    // that the higher cursor may cause first.
    require(!result && (result.error() == base.error() || is_overflow(result.error().message)),
            "moving the cursor changes a failure");
    return 0;
  }
  check_success(input, BASE_CURSOR, *base);
  // With no regions nothing is placed, so the cursor must come back unchanged.
  if (input.regions.empty()) {
    require(result && result->plans.empty() && result->cursor == input.cursor,
            "no regions at another cursor");
    return 0;
  }
  // The data starts at the cursor rounded up to 4, e.g. 0x53005 gives 0x53008. BASE_CURSOR is
  // already aligned, so start - BASE_CURSOR is the amount every address moves.
  const std::uint64_t start = (std::uint64_t{input.cursor} + 3) / 4 * 4;
  const std::uint64_t span = base->cursor - BASE_CURSOR;
  // `span` is the data size measured at the base cursor; data ending past 0xFFFFFFFF must fail
  // with an overflow.
  if (start + span > 0xFFFFFFFFu) {
    require(!result && is_overflow(result.error().message), "data past 2^32 accepted");
    return 0;
  }
  require(result.has_value(), "data that fits below 2^32 refused");
  require(*result == shifted(*base, static_cast<std::uint32_t>(start - BASE_CURSOR)),
          "moving the cursor changes more than the addresses");
  return 0;
}
