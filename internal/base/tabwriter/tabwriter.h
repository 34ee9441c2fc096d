// An elastic tab-stop filter: text written to a Writer is split into
// tab-terminated cells, the cells of adjacent lines form columns, and each
// column is padded to the width of its widest cell when the Writer flushes.
//
//   tabwriter::Writer w(out, 0, 8, 2, ' ', 0);
//   w.Write("NAME\tSIZE\n");
//   w.Write("a.txt\t12\n");
//   if (auto r = w.Flush(); !r) { ... }
//
// Rules:
//  - A cell is the text up to a '\t' (or '\v', a "soft" tab that does not keep
//    an otherwise empty column from being discarded). The text after the last
//    tab of a line is not part of any column.
//  - A column block is the run of consecutive lines that all have a cell in
//    that column; a line with fewer cells ends the block, so the widths of
//    different blocks are independent.
//  - Widths count runes of UTF-8 text. Text between two kEscape bytes is one
//    unit of uninterpreted text (tabs inside it do not end cells); with
//    kFilterHTML, HTML tags count as width zero and entities as width one.
//  - '\n' ends a line; a line with a single cell lets the Writer emit what it
//    holds. '\f' ends a line and always flushes (column blocks restart).
//
// A Writer is not safe for concurrent use. Call Flush after the last Write;
// text that has not been flushed is held in memory.
#ifndef TEVU_INTERNAL_BASE_TABWRITER_TABWRITER_H_
#define TEVU_INTERNAL_BASE_TABWRITER_TABWRITER_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::tabwriter {

// Formatting flags, combined with `|`.
inline constexpr unsigned kFilterHTML = 1u << 0;           // HTML tags width 0, entities width 1.
inline constexpr unsigned kStripEscape = 1u << 1;          // Drop kEscape bytes from the output.
inline constexpr unsigned kAlignRight = 1u << 2;           // Pad on the left of cell text.
inline constexpr unsigned kDiscardEmptyColumns = 1u << 3;  // Width 0 for all-empty soft columns.
inline constexpr unsigned kTabIndent = 1u << 4;            // Pad leading empty cells with tabs.
inline constexpr unsigned kDebug = 1u << 5;                // Print '|' between columns.

// Brackets a run of text whose bytes are not interpreted (0xFF never occurs
// in valid UTF-8).
inline constexpr char kEscape = '\xff';

class Writer {
 public:
  // `out` must outlive the Writer. minwidth is the minimal cell width
  // including padding, tabwidth the width of a tab stop when padding with
  // tabs, padding the number of pad characters added to a cell's width.
  // With padchar '\t' cells are left-aligned and padded with tabs to
  // multiples of tabwidth (kAlignRight is ignored). Negative widths abort.
  Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds text. Complete lines may be written to the stream at once when no
  // later line can change their layout.
  void Write(std::string_view text);

  // Writes everything held, ending an unterminated escape, and resets the
  // column state. Fails when the stream failed during this or an earlier
  // Write or Flush; the failure is reported once.
  [[nodiscard]] Result<void> Flush();

 private:
  struct Cell {
    int size = 0;       // bytes in buf_
    int width = 0;      // runes, escapes and HTML accounted for
    bool htab = false;  // ended by '\t' rather than '\v'
  };

  void Reset();
  void AddLine();
  void Append(std::string_view text);
  void UpdateWidth();
  void StartEscape(char ch);
  void EndEscape();
  int TerminateCell(bool htab);
  void FlushInternal();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int textw, int cellw, bool use_tabs);
  void Emit(std::string_view bytes);
  void EmitRepeated(char c, int n);
  // Hands what Emit gathered to the stream.
  void WriteOut();

  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;
  unsigned flags_;

  std::string buf_;                       // cell text, without tabs and line breaks
  size_t pos_ = 0;                        // buf_ offset up to which cell_.width is counted
  Cell cell_;                             // the cell being collected
  char end_char_ = 0;                     // byte that ends the current escape, or 0
  std::vector<std::vector<Cell>> lines_;  // held lines, each a list of cells
  std::vector<int> widths_;               // column widths while formatting
  std::string out_buf_;                   // emitted text not yet handed to out_
  std::optional<Error> error_;            // first stream failure not yet reported
};

}  // namespace tevu::base::tabwriter

#endif  // TEVU_INTERNAL_BASE_TABWRITER_TABWRITER_H_
