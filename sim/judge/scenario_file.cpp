/*
 * Reads a scenario file's JSON into a Scenario of Injection rows and throws ScenarioError naming
 * the failing row, counted from 1. parse_scenario checks the top level and hands each element of
 * "inject" to parse_row. parse_row converts each key with as_u64, parse_call, parse_result or
 * parse_hex. Checks that involve several keys run after a row's loop, since keys may come in any
 * order.
 */
#include "judge/scenario_file.hpp"

#include <nlohmann/json.hpp>

#include "model/calls.hpp"
#include "model/shapes.hpp"

namespace sim {

namespace {

using json = nlohmann::json;

[[noreturn]] void fail(std::size_t row, const std::string& what) {
  throw ScenarioError("scenario row " + std::to_string(row + 1) + ": " + what);
}

// A 64-bit value from a JSON number; negative numbers wrap as the kernel's
// error codes do.
std::optional<u64> as_u64(const json& value) {
  // Unsigned is tried first, so values above the int64 range keep their bits. -8 becomes
  // 0xFFFFFFFFFFFFFFF8, and floats and other types give nothing.
  if (value.is_number_unsigned()) return value.get<u64>();
  if (value.is_number_integer()) return static_cast<u64>(value.get<std::int64_t>());
  return std::nullopt;
}

// A number, negative ones wrapped by as_u64, must be assigned in the call table. A name is looked
// up there and replaced by its number.
u64 parse_call(std::size_t row, const json& value) {
  if (auto number = as_u64(value)) {
    if (!call_info(*number)) fail(row, "call number " + value.dump() + " is unassigned, so it never fires");
    return *number;
  }
  if (value.is_string()) {
    std::string name = value.get<std::string>();
    for (const CallInfo& info : all_calls())
      if (info.name == name) return info.number;
    fail(row, "no call named \"" + name + "\"");
  }
  fail(row, "\"call\" must be a call name or number");
}

// A negative number is an error code, so it must lie in the error band.
u64 parse_result(std::size_t row, const json& value) {
  // Negative integers only: -1 to -16 pass and wrap to their 64-bit patterns, while -17 fails.
  // Non-negative numbers fall through to as_u64 unchanged.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    if (value.get<std::int64_t>() < -16) fail(row, "result " + value.dump() + " is below the error band -1 to -16");
    return static_cast<u64>(value.get<std::int64_t>());
  }
  if (auto number = as_u64(value)) return *number;
  if (value.is_string()) {
    // error_by_name turns a name into its code; an unknown name fails.
    if (auto code = error_by_name(value.get<std::string>())) return *code;
    fail(row, "unknown error name " + value.dump());
  }
  fail(row, "\"result\" must be a number or an error name");
}

// Two digits per byte, high digit first, either case: "ff" gives 255 and "0a" gives 10. The length
// check runs before any digit is read, so "abc" fails on its length.
std::vector<std::uint8_t> parse_hex(std::size_t row, const std::string& digits) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    fail(row, "\"hex\" holds a non-hex character");
  };
  if (digits.size() % 2 != 0) fail(row, "\"hex\" needs an even number of digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(std::uint8_t(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
  return bytes;
}

Injection parse_row(std::size_t row, const json& entry) {
  if (!entry.is_object()) fail(row, "a row must be an object");
  Injection injection;
  // Presence is tracked separately because call and result are both required and any value, zero
  // included, is legal.
  bool has_call = false, has_result = false;
  for (const auto& [key, value] : entry.items()) {
    if (key == "program") {
      if (!value.is_string()) fail(row, "\"program\" must be a string");
      injection.program = value.get<std::string>();
    } else if (key == "call") {
      injection.call = parse_call(row, value);
      has_call = true;
    } else if (key == "nth") {
      auto nth = as_u64(value);
      // The unsigned test refuses negatives, which as_u64 would wrap into huge counts. With zero
      // refused too, nth counts from 1.
      if (!nth || *nth == 0 || !value.is_number_unsigned()) fail(row, "\"nth\" counts from 1");
      injection.nth = nth;
    } else if (key == "every") {
      // Only literal true is accepted and nothing is stored, so a row with "every" reads the same
      // as one without "nth". Its only effect here is the exclusivity check below.
      if (value != true) fail(row, "\"every\" can only be true");
    } else if (key == "args") {
      // Exactly three slots. A null slot stays unset, and a number fills its slot as wrapped by
      // as_u64.
      if (!value.is_array() || value.size() != 3) fail(row, "\"args\" must list three values or nulls");
      for (std::size_t i = 0; i < 3; ++i) {
        if (value[i].is_null()) continue;
        auto arg = as_u64(value[i]);
        if (!arg) fail(row, "\"args\" entries must be numbers or null");
        injection.args[i] = arg;
      }
    } else if (key == "result") {
      injection.result = parse_result(row, value);
      has_result = true;
    } else if (key == "bytes") {
      if (!value.is_string()) fail(row, "\"bytes\" must be a string");
      std::string text = value.get<std::string>();
      // Each char of the string becomes one byte as stored.
      injection.bytes = std::vector<std::uint8_t>(text.begin(), text.end());
    } else if (key == "hex") {
      if (!value.is_string()) fail(row, "\"hex\" must be a string");
      injection.bytes = parse_hex(row, value.get<std::string>());
    } else if (key == "carry_out") {
      if (!value.is_boolean()) fail(row, "\"carry_out\" must be true or false");
      injection.carry_out = value.get<bool>();
    } else {
      fail(row, "unknown key \"" + key + "\"");
    }
  }
  if (!has_call) fail(row, "\"call\" is missing");
  if (!has_result) fail(row, "\"result\" is missing");
  // The loop would store both keys, the later overwriting the earlier, so the conflict is caught
  // here.
  if (entry.contains("bytes") && entry.contains("hex")) fail(row, "give \"bytes\" or \"hex\", not both");
  if (entry.contains("nth") && entry.contains("every")) fail(row, "give \"nth\" or \"every\", not both");
  if (injection.bytes) {
    auto info = call_info(injection.call);
    // Checked after the loop because "call" may come after "bytes". A call the table does not know
    // also fails.
    if (!info || !fills_buffer(*info)) fail(row, "this call fills no buffer, so it takes no bytes");
  }
  return injection;
}

}  // namespace

// A missing "inject" is allowed and gives a Scenario with no rows; any other top-level key fails.
Scenario parse_scenario(std::string_view json_text) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::parse_error& error) {
    throw ScenarioError(std::string("scenario is not valid JSON: ") + error.what());
  }
  if (!document.is_object()) throw ScenarioError("a scenario is an object with an \"inject\" list");
  for (const auto& [key, value] : document.items())
    if (key != "inject") throw ScenarioError("scenario: unknown key \"" + key + "\"");
  std::vector<Injection> rows;
  if (document.contains("inject")) {
    const json& list = document["inject"];
    if (!list.is_array()) throw ScenarioError("scenario: \"inject\" must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) rows.push_back(parse_row(i, list[i]));
  }
  return Scenario(std::move(rows));
}

}  // namespace sim
