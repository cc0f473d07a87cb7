// Scenario files: the JSON form of injected answers.
#include <gtest/gtest.h>

#include "model/calls.hpp"
#include "judge/scenario_file.hpp"

namespace {

using namespace sim;

// One scenario mixes the forms a row may take: a call by name or by number, a result as a number,
// an error name or a negative number, and filled bytes as text or as hex digit pairs.
TEST(ScenarioFile, ReadsNamesNumbersErrorsAndBytes) {
  Scenario scenario = parse_scenario(R"({"inject": [
      {"program": "whirl-bounded", "call": "getpid", "nth": 1, "result": 0},
      {"call": 23, "result": "ERR_TIMED_OUT"},
      {"call": "fs_read", "args": [null, 12, null], "result": 5, "bytes": "hello"},
      {"call": "net_resolve", "every": true, "result": -8, "hex": "0A00020f"}]})");
  const auto& rows = scenario.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].program, "whirl-bounded");
  EXPECT_EQ(rows[0].call, static_cast<u64>(Call::getpid));
  // nth is kept as given; a row without nth leaves it empty, as row 1 shows.
  EXPECT_EQ(rows[0].nth, std::optional<u64>(1));
  EXPECT_EQ(rows[1].call, 23u);
  EXPECT_EQ(rows[1].result, ERR_TIMED_OUT);
  EXPECT_FALSE(rows[1].nth);
  // A null in "args" leaves that argument empty, so args[0] has no value while args[1] holds 12.
  EXPECT_FALSE(rows[2].args[0]);
  EXPECT_EQ(rows[2].args[1], std::optional<u64>(12));
  EXPECT_EQ(rows[2].bytes, std::vector<std::uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  // A negative result is read as a u64 code; here -8 must come back as ERR_DENIED, and the hex
  // string must give exactly the four bytes listed.
  EXPECT_EQ(rows[3].result, ERR_DENIED);
  EXPECT_EQ(rows[3].bytes, std::vector<std::uint8_t>({10, 0, 2, 15}));
}

TEST(ScenarioFile, RefusesWhatWouldSilentlyInjectNothing) {
  // Each text below must be refused with ScenarioError rather than read as a row that could never
  // match; the last two fail on the top-level key and on truncated JSON.
  const char* const bad[] = {
      R"({"inject": [{"call": "getpid", "result": 0, "nht": 1}]})",        // misspelt key
      R"({"inject": [{"call": "get_pid", "result": 0}]})",                 // no such call
      R"({"inject": [{"call": "getpid"}]})",                               // no result
      R"({"inject": [{"result": 0}]})",                                    // no call
      R"({"inject": [{"call": "getpid", "result": 0, "nth": 0}]})",        // nth counts from 1
      R"({"inject": [{"call": "getpid", "result": 0, "bytes": "x"}]})",    // fills no buffer
      R"({"inject": [{"call": "fs_read", "result": 1, "hex": "abc"}]})",   // odd digits
      R"({"inject": [{"call": "fs_read", "result": 1, "hex": "zz"}]})",
      R"({"inject": [{"call": "getpid", "result": "ERR_NOPE"}]})",
      R"({"inject": [{"call": "getpid", "result": 0, "args": [1, 2]}]})",
      R"({"inject": [{"call": "getpid", "result": 0, "nth": 1, "every": true}]})",
      R"({"injections": []})",
      R"({"inject": [)",
  };
  // The failing text is streamed into the message, so a case that parses shows which one it was.
  for (const char* text : bad) EXPECT_THROW(parse_scenario(text), ScenarioError) << text;
}

// Every code of the error list reads back by its name, means something and
// lies in the error band; a scenario can name each of them.
TEST(ScenarioFile, ErrorNamesRoundTrip) {
  // Guards against an empty error list, which would let the loop below pass without checking
  // anything.
  ASSERT_FALSE(sim::all_errors().empty());
  for (const sim::ErrorInfo& error : sim::all_errors()) {
    EXPECT_TRUE(sim::is_error(error.code)) << error.name;
    EXPECT_EQ(error_name(error.code), std::optional<std::string_view>(error.name));
    EXPECT_EQ(error_by_name(error.name), std::optional<u64>(error.code));
    EXPECT_FALSE(sim::error_meaning(error.code).value_or("").empty()) << error.name;
    // Builds a scenario naming the error by its name, so parse_scenario's name lookup is checked
    // against the same table.
    const std::string text = R"({"inject": [{"call": "fs_write", "result": ")" + std::string(error.name) + R"("}]})";
    EXPECT_EQ(parse_scenario(text).rows().at(0).result, error.code) << error.name;
  }
  EXPECT_EQ(error_name(ERR_IO), std::optional<std::string_view>("ERR_IO"));
  // 17 lies outside the error band, so it has no name.
  EXPECT_FALSE(error_name(17));
  EXPECT_FALSE(error_name(~u64{14}));  // -15: in the band, but no code
  EXPECT_FALSE(error_by_name("ERR_NOPE"));
}

}  // namespace
