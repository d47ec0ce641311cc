/*
 * Formats, stores and judges the rows of the comparison table. A row can be written as a CSV line
 * and read back from one, or printed in fixed-width columns. The statistics reduce samples to a
 * median and a spread, and the verdict compares a ratio with its goal. The result text ties these
 * together: printing picks its layout by it, and Passed decides by it whether a row counts as a
 * failure.
 */
#include "bench/table.h"

#include <algorithm>
#include <cstdlib>

namespace oxbench::table {

// The twelve columns here, the fields joined in ToCsv and the indexes in FromCsv share one order
// and must change together.
const char kCsvHeader[] =
    "backend,row,library,library_median,library_spread_pct,comparator,comparator_median,"
    "comparator_spread_pct,unit,ratio,goal,result";

namespace {

std::string Quote(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled, so a"b is stored as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Number(double value) {
  char text[64];
  // Four significant digits are kept: 1234.5678 becomes 1235, and that is what FromCsv gets back.
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

std::vector<std::string> SplitCsv(const std::string& line) {
  // Starting with one empty field makes the count one more than the number of separating commas,
  // so an empty line gives one field and a trailing comma adds an empty one.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Two quotes in a row inside a quoted field stand for one, and the second is skipped; a
      // single one closes the field. The input a,"b,""c""" gives the fields a and b,"c".
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string ToCsv(const Row& row) {
  return Quote(row.backend) + "," + Quote(row.row) + "," + Quote(row.library) + "," +
         Number(row.libraryMedian) + "," + Number(row.librarySpread) + "," + Quote(row.comparator) +
         "," + Number(row.comparatorMedian) + "," + Number(row.comparatorSpread) + "," +
         Quote(row.unit) + "," + Number(row.ratio) + "," + Number(row.goal) + "," +
         Quote(row.result);
}

bool FromCsv(const std::string& line, Row* row) {
  const std::vector<std::string> f = SplitCsv(line);
  // A line with another number of fields, or the header itself, known by its first column, is
  // turned down before the row is touched.
  if (f.size() != 12 || f[0] == "backend") return false;
  row->backend = f[0];
  row->row = f[1];
  row->library = f[2];
  row->libraryMedian = std::strtod(f[3].c_str(), nullptr);
  row->librarySpread = std::strtod(f[4].c_str(), nullptr);
  row->comparator = f[5];
  row->comparatorMedian = std::strtod(f[6].c_str(), nullptr);
  row->comparatorSpread = std::strtod(f[7].c_str(), nullptr);
  row->unit = f[8];
  row->ratio = std::strtod(f[9].c_str(), nullptr);
  row->goal = std::strtod(f[10].c_str(), nullptr);
  row->result = f[11];
  return true;
}

void PrintHeader(std::FILE* out) {
  std::fprintf(out, "%-7s %-44s %12s %7s %12s %7s %-8s %7s %6s  %s\n", "backend", "row", "library",
               "spread", "comparator", "spread", "unit", "ratio", "goal", "result");
  std::fprintf(out, "%s\n", std::string(130, '-').c_str());
  std::fflush(out);
}

void PrintRow(const Row& row, std::FILE* out) {
  // A find with rfind at position 0 is a prefix test, so error texts may carry details after the
  // word. Such rows have no figures to show.
  if (row.result == "skipped" || row.result.rfind("error", 0) == 0) {
    std::fprintf(out, "%-7s %-44s %s\n", row.backend.c_str(), row.row.c_str(), row.result.c_str());
  } else if (row.result.rfind("library only", 0) == 0) {
    // With no comparator measured, dashes fill its median and the ratio, and the columns stay
    // aligned.
    std::fprintf(out, "%-7s %-44s %12.4g %6.1f%% %12s %7s %-8s %7s %6.2f  %s\n",
                 row.backend.c_str(), row.row.c_str(), row.libraryMedian, row.librarySpread, "-",
                 "", row.unit.c_str(), "-", row.goal, row.result.c_str());
  } else {
    std::fprintf(out, "%-7s %-44s %12.4g %6.1f%% %12.4g %6.1f%% %-8s %7.3f %6.2f  %s\n",
                 row.backend.c_str(), row.row.c_str(), row.libraryMedian, row.librarySpread,
                 row.comparatorMedian, row.comparatorSpread, row.unit.c_str(), row.ratio, row.goal,
                 row.result.c_str());
  }
  // Flushing each row shows it as soon as it is printed, even when the output goes to a pipe.
  std::fflush(out);
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

double SpreadPercent(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  const double median = Median(samples);
  // The full range relative to the median: samples 9, 10 and 12 give (12 - 9) / 10, or 30 percent.
  // A median of zero gives 0 instead of a division by zero.
  return median > 0 ? (*high - *low) / median * 100.0 : 0;
}

const char* Verdict(double ratio, double goal) {
  // A goal of 0 marks a row shown for information only. Otherwise a ratio equal to the goal still
  // passes: 1.05 against 1.05 is ok.
  if (goal <= 0) return "no goal";
  return ratio <= goal ? "ok" : "MISSED";
}

bool Passed(const std::string& result) {
  // Only a missed goal or an error fails; skipped rows and those without a goal pass.
  return result != "MISSED" && result.rfind("error", 0) != 0;
}

}  // namespace oxbench::table
