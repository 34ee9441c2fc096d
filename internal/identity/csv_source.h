// A directory source read from a CSV export of the customer's directory, one
// person per row, group membership written on each person's row.
//
//   auto src = NewCSV(file, CSVConfig{.source = path});
//   if (!src) return src.error();
//   std::vector<Human> people = *(*src)->Users(ctx);
//
// The header names columns from CSVColumns() in any order, trimmed and
// compared in lower case; only "subject" is required. Every cell is trimmed.
// "groups" splits at every "|" and ";" (parts trimmed, blanks and repeats
// dropped, sorted bytewise); "active" is a truth value (empty means active);
// "manager" is the person this one reports to. A short row leaves its missing
// cells empty; cells beyond the header are ignored.
//
// The whole export is read and checked when the source is built; the first
// refusal (wrapping ErrInvalid, naming the row or the column) ends it and no
// source is made. Afterwards the source answers from memory, with copies.
#ifndef TEVU_INTERNAL_IDENTITY_CSV_SOURCE_H_
#define TEVU_INTERNAL_IDENTITY_CSV_SOURCE_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/identity/ports.h"

namespace tevu::identity {

// The most data rows a CSV export may have when no ceiling is configured.
inline constexpr int64_t kDefaultCSVMaxRows = 100000;

struct CSVConfig {
  std::string source;    // the label the source reports ("-" for standard input)
  int64_t max_rows = 0;  // the most data rows accepted; <= 0 means kDefaultCSVMaxRows
};

// The accepted column names, in order: subject, actor_id, email, name,
// groups, active, manager.
std::span<const std::string_view> CSVColumns();

class CSV final : public DirectoryImport {
 public:
  CSV(std::vector<Human> people, std::vector<Group> groups, std::string source)
      : people_(std::move(people)), groups_(std::move(groups)), source_(std::move(source)) {}

  // Copies of the people in file order; never fails.
  base::Result<std::vector<Human>> Users(const base::Context* ctx) override;
  // Copies of the groups sorted by name; never fails.
  base::Result<std::vector<Group>> Groups(const base::Context* ctx) override;
  const std::string& Source() const { return source_; }

 private:
  std::vector<Human> people_;
  std::vector<Group> groups_;
  std::string source_;
};

// Reads `in` to its end. A null stream is refused ("%w: no CSV reader").
[[nodiscard]] base::Result<std::unique_ptr<CSV>> NewCSV(std::istream* in, const CSVConfig& config);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_CSV_SOURCE_H_
