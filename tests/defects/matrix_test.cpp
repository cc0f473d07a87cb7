// The matrix holds the expected catchers on a representative part of the
// catalogue (the whole runs by command: velmora-sim matrix): a few programs,
// a defect of each kind they catch, and a known gap that stays a gap.
#include <gtest/gtest.h>

#include "backends/backends.hpp"
#include "defects/matrix.hpp"

namespace sim {
namespace {

std::vector<std::string> caught_by(const Matrix& matrix, const MatrixRow& row) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < matrix.columns.size(); ++i)
    if (row.changed[i]) names.push_back(matrix.columns[i]);
  return names;
}

TEST(Matrix, HoldsTheExpectedCatchersOnARepresentativePart) {
  MatrixSettings settings;
  settings.runner = backend_factory("ptrace");
  settings.bin_dir = VELMORA_BIN_DIR;
  settings.jobs = 2;
  // In the boot's order. tome-cycle reads the long file back whole within
  // a boot, so that tome-keep's short file after the restart tells a lost
  // tail from a short read.
  settings.programs = {"armor-scout", "scribe-cycle", "keepsake", "wire-scout", "token-scout", "tome-cycle",
                       "tome-keep"};
  settings.defects = {Defect::revoke_ignored, Defect::store_overwrite_appends, Defect::store_not_kept,
                      Defect::store_write_prefix, Defect::umip_off, Defect::net_link_down, Defect::restrict_widens};
  Matrix matrix = run_matrix(settings);

  ASSERT_EQ(matrix.columns, settings.programs);
  EXPECT_TRUE(matrix.sound_holds()) << matrix.sound.error << matrix_table(matrix);
  EXPECT_TRUE(matrix.expected_hold()) << matrix_table(matrix);
  ASSERT_EQ(matrix.rows.size(), settings.defects.size());
  using Names = std::vector<std::string>;
  const std::vector<std::pair<Names, std::string>> want = {
      {{"token-scout"}, "[token-scout] console line 4 is \"TOKEN-REVOKE-IGNORED\""},
      {{"scribe-cycle"}, "[scribe-cycle] console line 2 is \"SCRIBE-FAILED step=read-after-overwrite\""},
      {{"keepsake", "tome-keep"}, "[keepsake] second boot: console line 1 is \"KEEPSAKE-WROTE bytes=38\""},
      // Past its first block the long file is lost on the way to the disk.
      {{"tome-keep"}, "[tome-keep] second boot: console line 1 is \"TOME-KEEP-CORRUPT bytes=512\""},
      {{"armor-scout"}, "[armor-scout] console has extra line 2: \"ARMOR-LEAK-SGDT base="},
      {{"wire-scout"}, "[wire-scout] console line 1 is \"WIRESCOUT-IFACE mac=52:54:00:12:34:56 ip=10.0.2.15 link_up=0\""},
      {{}, ""},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const MatrixRow& row = matrix.rows[i];
    std::string name(defect_info(row.defect).name);
    EXPECT_EQ(caught_by(matrix, row), want[i].first) << name;
    EXPECT_EQ(row.evidence.substr(0, want[i].second.size()), want[i].second) << name;
    // diagnose names each caught defect first from its console.
    if (row.caught()) EXPECT_EQ(row.diagnosed, 1u) << name << "\n" << matrix_table(matrix);
  }
  EXPECT_EQ(matrix.gaps(), std::vector<Defect>{Defect::restrict_widens});
  EXPECT_NE(matrix_markdown(matrix).find("- `restrict-widens`: "), std::string::npos);
}

}  // namespace
}  // namespace sim
