// One row of the comparison table and its two forms: a line of the printed table and a line of
// the CSV file in the build tree. Shared by the benchmark harness (in-process rows) and the
// whole-program runner (process rows), so both files have one schema:
//
//   backend,row,library,library_median,library_spread_pct,comparator,comparator_median,
//   comparator_spread_pct,unit,ratio,goal,result
//
// medians in `unit` (ns per item, ms, KiB), spreads as (max - min) / median in percent, ratio =
// library median / comparator median, result "ok", "MISSED", "no goal" (a row reported without
// one), "library only: <why the comparator is missing>", "skipped" or "error: ...".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace oxbench::table {

struct Row {
  std::string backend;
  std::string row;
  std::string library;
  double libraryMedian = 0;
  double librarySpread = 0;
  std::string comparator;
  double comparatorMedian = 0;
  double comparatorSpread = 0;
  std::string unit;
  double ratio = 0;
  double goal = 0;
  std::string result;
};

extern const char kCsvHeader[];

// The CSV line of a row (no line end).
std::string ToCsv(const Row& row);
// Parses a CSV line written by ToCsv; false for the header or a malformed line.
bool FromCsv(const std::string& line, Row* row);

// The printed table: a header, then one line per row.
void PrintHeader(std::FILE* out);
void PrintRow(const Row& row, std::FILE* out);

// The median and the spread ((max - min) / median, percent) of samples.
double Median(std::vector<double> samples);
double SpreadPercent(const std::vector<double>& samples);

// "ok" when the ratio is within the goal, "MISSED" otherwise, "no goal" for a goal of 0.
const char* Verdict(double ratio, double goal);
// Whether a result counts as met (everything but "MISSED" and errors).
bool Passed(const std::string& result);

}  // namespace oxbench::table
