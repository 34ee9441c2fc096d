/*
 * Turns a CSV stream into a list of people and the groups derived from their group cells. NewCSV
 * does all the reading: it indexes the header, parses the rows and inverts the memberships, after
 * which Users and Groups return the finished lists without touching the stream. Parsing is strict,
 * so the first bad header or row fails the whole source and no partial list gets out.
 */
#include "internal/identity/csv_source.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "internal/base/csv/csv.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// Lower case, because header names are lowered before they are looked up here. The order is the
// one shown in error messages.
constexpr std::array<std::string_view, 7> kCSVColumns = {"subject", "actor_id", "email",  "name",
                                                         "groups",  "active",   "manager"};

std::string AcceptedColumns() {
  std::string out;
  for (std::string_view c : kCSVColumns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Column name to its position in the header.
using HeaderIndex = std::map<std::string, size_t>;

// Names match after trimming and lowering, so " Email " and "email" count as the same column
// twice. A missing subject column is reported ahead of an unknown one.
base::Result<HeaderIndex> csvHeaderIndex(const std::vector<std::string>& header) {
  HeaderIndex index;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = base::text::ToLower(TrimSpace(header[i]));
    if (name.empty()) {
      return Errorf("%w: the CSV header has an empty column at index %d", ErrInvalid(),
                    static_cast<int64_t>(i));
    }
    if (index.contains(name)) {
      return Errorf("%w: the CSV header names column %q twice", ErrInvalid(), name);
    }
    index.emplace(std::move(name), i);
  }
  if (!index.contains("subject")) {
    return Errorf("%w: the CSV header has no %q column; the accepted columns are %s", ErrInvalid(),
                  std::string_view("subject"), AcceptedColumns());
  }
  // Walks the map in name order, so with "subject,zeta,dept" the error names dept, not the
  // leftmost stranger.
  for (const auto& [name, pos] : index) {
    if (std::find(kCSVColumns.begin(), kCSVColumns.end(), name) == kCSVColumns.end()) {
      return Errorf("%w: the CSV header names column %q, which is not one of %s", ErrInvalid(),
                    name, AcceptedColumns());
    }
  }
  return index;
}

// The named cell of a row, trimmed; empty when the column or the cell is
// missing.
std::string Cell(const HeaderIndex& index, const std::vector<std::string>& row,
                 std::string_view column) {
  auto it = index.find(std::string(column));
  if (it == index.end() || it->second >= row.size()) return "";
  return std::string(TrimSpace(row[it->second]));
}

std::vector<std::string> splitCSVList(std::string_view cell) {
  std::set<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= cell.size(); ++i) {
    // The extra step at i == size closes the last part, which has no separator after it. "ops;
    // admins||ops" gives admins, ops: blanks dropped, duplicates merged, sorted. Merging keeps a
    // subject from being listed twice in one group.
    if (i == cell.size() || cell[i] == '|' || cell[i] == ';') {
      std::string_view part = TrimSpace(cell.substr(start, i - start));
      if (!part.empty()) parts.emplace(part);
      start = i + 1;
    }
  }
  return {parts.begin(), parts.end()};
}

// An empty cell is an error here, so the caller must settle what a blank means first. The error
// carries no row number; the caller adds it.
base::Result<bool> parseCSVBool(std::string_view cell) {
  const std::string v = base::text::ToLower(TrimSpace(cell));
  for (std::string_view t : {"1", "y", "yes", "true", "active"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "n", "no", "false", "inactive"}) {
    if (v == f) return false;
  }
  return Errorf("%q is not a boolean; accepted spellings are true/false, yes/no, 1/0",
                TrimSpace(cell));
}

base::Result<Human> parseCSVRow(const HeaderIndex& index, const std::vector<std::string>& row,
                                int64_t row_number, const std::set<std::string>& seen) {
  Human h;
  h.subject = Cell(index, row, "subject");
  if (h.subject.empty()) {
    return Errorf("%w: the CSV row %d has an empty subject", ErrInvalid(), row_number);
  }
  // Compares exact text, so subjects that differ in case are two people.
  if (seen.contains(h.subject)) {
    return Errorf("%w: the CSV names subject %q twice", ErrInvalid(), h.subject);
  }
  // A missing column or blank cell means active, so a file without this column marks nobody
  // inactive.
  h.active = true;
  if (const std::string active = Cell(index, row, "active"); !active.empty()) {
    base::Result<bool> b = parseCSVBool(active);
    if (!b) return Errorf("%w: the CSV row %d: %v", ErrInvalid(), row_number, b.error());
    h.active = *b;
  }
  h.actor_id = Cell(index, row, "actor_id");
  h.email = Cell(index, row, "email");
  h.name = Cell(index, row, "name");
  h.groups = splitCSVList(Cell(index, row, "groups"));
  h.reports_to = Cell(index, row, "manager");
  return h;
}

// Group name to the subjects of its members.
using Memberships = std::map<std::string, std::vector<std::string>>;

base::Result<void> csvReadRows(base::csv::Reader& reader, const HeaderIndex& index, int64_t ceiling,
                               std::vector<Human>& people, Memberships& groups) {
  std::set<std::string> seen;
  // The header is row 1, so data starts at 2. This counts records, not text lines; a quoted cell
  // with a line break makes the two differ.
  for (int64_t row_number = 2;; ++row_number) {
    auto record = reader.Read();
    if (!record) {
      return Errorf("%w: the CSV row %d could not be read: %v", ErrInvalid(), row_number,
                    record.error());
    }
    if (!*record) return base::Ok();
    // Checked once another record has been read, so exactly `ceiling` rows pass: with a ceiling of
    // 2, the third record is refused before it is parsed.
    if (static_cast<int64_t>(people.size()) >= ceiling) {
      return Errorf("%w: the CSV has more than %d rows", ErrInvalid(), ceiling);
    }
    base::Result<Human> h = parseCSVRow(index, **record, row_number, seen);
    if (!h) return h.error();
    seen.insert(h->subject);
    // Must come before the move below, which empties h.
    for (const std::string& g : h->groups) groups[g].push_back(h->subject);
    people.push_back(std::move(*h));
  }
}

// Groups come out in name order and members in subject order, so reordering the rows does not
// change the result. The file has no group ids, so the name serves as both.
std::vector<Group> csvDeriveGroups(Memberships memberships) {
  std::vector<Group> out;
  for (auto& [name, members] : memberships) {
    std::sort(members.begin(), members.end());
    out.push_back(Group{.id = name, .name = name, .members = std::move(members)});
  }
  return out;
}

}  // namespace

std::span<const std::string_view> CSVColumns() { return kCSVColumns; }

base::Result<std::vector<Human>> CSV::Users(const base::Context*) { return people_; }

base::Result<std::vector<Group>> CSV::Groups(const base::Context*) { return groups_; }

base::Result<std::unique_ptr<CSV>> NewCSV(std::istream* in, const CSVConfig& config) {
  if (in == nullptr) return Errorf("%w: no CSV reader", ErrInvalid());
  base::csv::Reader reader(*in);
  auto header = reader.Read();
  if (!header) {
    return Errorf("%w: the CSV has no header row: %v", ErrInvalid(), header.error());
  }
  // An empty stream is not a read error but a missing record, so it needs its own check before the
  // header is dereferenced.
  if (!*header) return Errorf("%w: the CSV has no header row: %v", ErrInvalid(), "EOF");
  base::Result<HeaderIndex> index = csvHeaderIndex(**header);
  if (!index) return index.error();
  // Zero or a negative limit selects the default; it does not mean unlimited.
  const int64_t ceiling = config.max_rows > 0 ? config.max_rows : kDefaultCSVMaxRows;
  std::vector<Human> people;
  Memberships memberships;
  if (base::Result<void> ok = csvReadRows(reader, *index, ceiling, people, memberships); !ok) {
    return ok.error();
  }
  return std::make_unique<CSV>(std::move(people), csvDeriveGroups(std::move(memberships)),
                               config.source);
}

}  // namespace tevu::identity
