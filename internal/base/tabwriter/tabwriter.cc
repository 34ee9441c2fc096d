#include "internal/base/tabwriter/tabwriter.h"

#include <cstdlib>
#include <utility>

#include "internal/base/text/unicode.h"

namespace tevu::base::tabwriter {

Writer::Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar,
               unsigned flags)
    : out_(out),
      minwidth_(minwidth),
      tabwidth_(tabwidth),
      padding_(padding),
      padchar_(padchar),
      flags_(flags) {
  if (minwidth < 0 || tabwidth < 0 || padding < 0) std::abort();
  // Padding with tabs only works towards the right, so it forces left alignment.
  if (padchar == '\t') flags_ &= ~kAlignRight;
  Reset();
}

void Writer::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  end_char_ = 0;
  lines_.clear();
  widths_.clear();
  AddLine();
}

// A new line is made room for as many cells as the line before it: the
// lines of a table mostly have the same number.
void Writer::AddLine() {
  const size_t cells = lines_.empty() ? 0 : lines_.back().size();
  lines_.emplace_back().reserve(cells);
}

void Writer::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += static_cast<int>(text.size());
}

void Writer::UpdateWidth() {
  cell_.width += static_cast<int>(text::RuneCount(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
}

void Writer::StartEscape(char ch) {
  switch (ch) {
    case kEscape:
      end_char_ = kEscape;
      break;
    case '<':
      end_char_ = '>';
      break;
    case '&':
      end_char_ = ';';
      break;
  }
}

// Escaped text counts as its rune width without the two kEscape bytes (which
// were counted when kept), an HTML tag as zero and an entity as one.
void Writer::EndEscape() {
  switch (end_char_) {
    case kEscape:
      UpdateWidth();
      if ((flags_ & kStripEscape) == 0) cell_.width -= 2;
      break;
    case '>':
      break;
    case ';':
      cell_.width++;
      break;
  }
  pos_ = buf_.size();
  end_char_ = 0;
}

int Writer::TerminateCell(bool htab) {
  cell_.htab = htab;
  std::vector<Cell>& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return static_cast<int>(line.size());
}

// What is emitted is gathered and handed to the stream in large writes:
// a table's cells and paddings are many and small.
constexpr size_t kEmitChunk = 64 << 10;

void Writer::Emit(std::string_view bytes) {
  if (bytes.empty() || error_) return;
  out_buf_.append(bytes);
  if (out_buf_.size() >= kEmitChunk) WriteOut();
}

void Writer::EmitRepeated(char c, int n) {
  if (n <= 0 || error_) return;
  out_buf_.append(static_cast<size_t>(n), c);
  if (out_buf_.size() >= kEmitChunk) WriteOut();
}

void Writer::WriteOut() {
  if (!out_buf_.empty() && !error_) {
    out_.write(out_buf_.data(), static_cast<std::streamsize>(out_buf_.size()));
    if (!out_) error_ = Error::New("short write");
  }
  out_buf_.clear();
}

void Writer::WritePadding(int textw, int cellw, bool use_tabs) {
  if (padchar_ == '\t' || use_tabs) {
    // Tabs have no width of their own when tabwidth is 0: no padding possible.
    if (tabwidth_ == 0) return;
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    const int n = cellw - textw;
    if (n < 0) std::abort();  // widths_ holds the maximum, so this cannot happen
    EmitRepeated('\t', (n + tabwidth_ - 1) / tabwidth_);
    return;
  }
  EmitRepeated(padchar_, cellw - textw);
}

size_t Writer::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    // Leading empty cells are padded with tabs under kTabIndent.
    bool use_tabs = (flags_ & kTabIndent) != 0;
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug) != 0) Emit("|");
      if (c.size == 0) {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], use_tabs);
        continue;
      }
      use_tabs = false;
      const std::string_view content = std::string_view(buf_).substr(pos, c.size);
      if ((flags_ & kAlignRight) == 0) {
        Emit(content);
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
      } else {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        Emit(content);
      }
      pos += c.size;
    }
    if (i + 1 == lines_.size()) {
      // The last held line has no line break yet: write its open cell as is.
      Emit(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      Emit("\n");
    }
  }
  return pos;
}

// Lays out lines [line0, line1) given the widths of the columns to the left
// (widths_). Each run of lines that has a cell in the next column is a block
// whose width is its widest cell plus padding; blocks nest column by column.
// The last cell of a line is the text after its final tab and belongs to no
// column.
size_t Writer::Format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;

    // This line opens a block in `column`: write the lines before it.
    pos = WriteLines(pos, line0, current);
    line0 = current;

    int width = minwidth_;
    bool discardable = true;  // every cell empty and ended by a soft tab
    for (; current < line1; ++current) {
      const std::vector<Cell>& line = lines_[current];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      if (c.width + padding_ > width) width = c.width + padding_;
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & kDiscardEmptyColumns) != 0) width = 0;

    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    // The line that ended the block (if any) has no cell in this column, so
    // the loop may step past it.
    line0 = current;
  }
  return WriteLines(pos, line0, line1);
}

void Writer::FlushInternal() {
  if (cell_.size > 0) {
    // An escape still open at the end is closed here.
    if (end_char_ != 0) EndEscape();
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  WriteOut();
  Reset();
}

void Writer::Write(std::string_view text) {
  size_t n = 0;  // start of the text not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (end_char_ == 0) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          const int ncells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            // A line of one cell adds nothing to any column, so nothing held
            // can change its layout any more; '\f' flushes unconditionally.
            if (ch == '\f' || ncells == 1) {
              FlushInternal();
              if (ch == '\f' && (flags_ & kDebug) != 0) {
                Emit("---\n");
                WriteOut();
              }
            }
          }
          break;
        }
        case kEscape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i;
          if ((flags_ & kStripEscape) != 0) n++;
          StartEscape(kEscape);
          break;
        case '<':
        case '&':
          if ((flags_ & kFilterHTML) != 0) {
            Append(text.substr(n, i - n));
            UpdateWidth();
            n = i;
            StartEscape(ch);
          }
          break;
        default:
          break;
      }
    } else if (ch == end_char_) {
      size_t j = i + 1;
      if (ch == kEscape && (flags_ & kStripEscape) != 0) j = i;
      Append(text.substr(n, j - n));
      n = i + 1;
      EndEscape();
    }
  }
  Append(text.substr(n));
}

Result<void> Writer::Flush() {
  FlushInternal();
  if (error_) {
    Error err = std::move(*error_);
    error_.reset();
    return err;
  }
  return Ok();
}

}  // namespace tevu::base::tabwriter
