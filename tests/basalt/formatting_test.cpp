// Console formatting: each function's text and its exact number of calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_gate.hpp"

namespace {

using namespace basalt;

// Resets the recording before each test, so the calls a test reads are only its own.
class Formatting : public ::testing::Test {
 protected:
  void SetUp() override { recording::reset(); }

  // Every recorded call is a write of its own text to console stream 1.
  static std::vector<std::string> pieces() {
    // Each recorded call must be call 0 to stream 1 with a length equal to the bytes copied, so
    // the strings returned are the written pieces, one per call.
    std::vector<std::string> out;
    for (const recording::Call& call : recording::calls()) {
      EXPECT_EQ(call.number, 0u);
      EXPECT_EQ(call.args[0], 1u) << "console stream";
      EXPECT_EQ(call.args[2], call.bytes[1].size());
      out.push_back(call.text(1));
    }
    return out;
  }
};

// Each value must be written as one decimal piece, from 0 up to the 20-digit maximum; ERR_DENIED,
// 2^64 − 8, prints unsigned.
TEST_F(Formatting, DecimalInOneCall) {
  const struct {
    u64 value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {18446744073709551615ul, "18446744073709551615"},
      {ERR_DENIED, "18446744073709551608"},
  };
  for (const auto& c : cases) {
    recording::reset();
    write_u64(c.value);
    EXPECT_EQ(pieces(), std::vector<std::string>{c.text}) << c.value;
  }
}

TEST_F(Formatting, HexByteLowerCaseInOneCall) {
  const struct {
    u8 value;
    const char* text;
  } cases[] = {{0x00, "00"}, {0x0a, "0a"}, {0xff, "ff"}, {0xa5, "a5"}};
  for (const auto& c : cases) {
    recording::reset();
    write_hex8(c.value);
    EXPECT_EQ(pieces(), std::vector<std::string>{c.text}) << int(c.value);
  }
}

// Four decimal octets and three dots make seven calls; the all-255 address checks the widest
// octet.
TEST_F(Formatting, Ipv4FirstOctetFirstInSevenCalls) {
  const struct {
    Ipv4 address;
    std::vector<std::string> pieces;
  } cases[] = {
      {{{255, 255, 255, 255}}, {"255", ".", "255", ".", "255", ".", "255"}},
      {{{10, 0, 2, 2}}, {"10", ".", "0", ".", "2", ".", "2"}},
  };
  for (const auto& c : cases) {
    recording::reset();
    write_ipv4(c.address);
    EXPECT_EQ(pieces(), c.pieces);
  }
}

}  // namespace
