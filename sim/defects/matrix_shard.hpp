// A shard of the defect matrix as a file, and shards joined into the whole
// matrix: the file holds what makes the matrix one campaign, the shard,
// the report of its rows (matrix_json) and every configuration's record,
// from which the merge compares each row with the sound kernel again.
#pragma once

#include <string>
#include <vector>

#include "defects/matrix.hpp"

namespace sim {

// The matrix's report as JSON with the campaign, the shard and the records.
std::string matrix_shard_json(const Matrix& matrix, const MatrixSettings& settings);

struct MatrixShard {
  std::string campaign;  // as JSON text, to compare
  Shard shard;
  std::vector<std::string> columns;
  std::vector<std::string> rows;  // every row of the campaign, by defect name
  BootRecord sound;
  unsigned sound_runs = 1;
  std::vector<BootRecord> sound_others;
  std::vector<RowRuns> records;  // the shard's rows
  unsigned repeat = 1;
  std::vector<LoadSpan> load;
};

// Throws std::runtime_error naming source when the text is no matrix shard.
MatrixShard matrix_shard_from_json(const std::string& text, const std::string& source);

// The whole matrix. Throws ShardError when the shards are of different
// campaigns, or one is missing or given twice. The sound kernel compared
// with is the first shard's that holds (each shard ran it), else the first.
Matrix merge_matrix(const std::vector<MatrixShard>& shards);

}  // namespace sim
