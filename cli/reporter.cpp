/*
 * Turns the callbacks of running ports into output in one of three forms, picked by MakeReporter.
 * JSON and plain output append lines and drop progress that comes too often or repeats a step; the
 * live form keeps finished results until the next draw and rebuilds its block from the ports'
 * present state. Per-port state is keyed by the address of the PortRun, so a run has to stay at
 * its address while a reporter is in use. The FILE is borrowed: it is flushed after each write and
 * never closed here.
 */
#include "reporter.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "chip_info.h"
#include "json_text.h"
#include "line_figures.h"
#include "run_result.h"
#include "text.h"

namespace velta::cli {

using production::Cat;

namespace {

std::string Fixed(double v, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A rate of zero or less gives the empty text, which FitLiveLine takes as nothing to show; 2048
// gives "2.0 KiB/s".
std::string RateText(double bytes_per_s) {
  if (bytes_per_s <= 0) return {};
  return Cat({Fixed(bytes_per_s / 1024, 1), " KiB/s"});
}

// Each count brings its own trailing ", ", so the optional ones can drop out without leaving a
// stray separator before the boards per hour.
std::string TotalsText(const Totals& t) {
  std::string text =
      Cat({"totals: ", std::to_string(t.done), " done, ", Counted(t.errors, "error"), ", "});
  // Boards taken away and runs cut short are neither done nor failed; said only when there were.
  if (t.removed > 0) text += Cat({std::to_string(t.removed), " removed, "});
  if (t.interrupted > 0) text += Cat({std::to_string(t.interrupted), " interrupted, "});
  if (t.bench > 0) text += Cat({Counted(t.bench, "bench fault"), ", "});
  return Cat({text, Fixed(production::BoardsPerHour(t), 0), " boards per hour"});
}

// "done", or the word of the result and its reason: "error: ...", "removed: ...".
std::string EndText(const PortResult& r) {
  if (r.done) return kResultDone;
  const std::string word = production::RunEndWord(r.Ending());
  // An interrupted run's reason is its word.
  if (r.error.empty() || r.error == word) return word;
  return Cat({word, ": ", r.error});
}

// Progress reports at most kProgressPerSecond per port; a change of step always goes out.
class RateLimit {
 public:
  bool Allow(const PortRun& run) {
    Entry& e = entries_[&run];
    const bool new_step = e.step != run.CurrentStep();
    // At 4 reports per second the gap is 250 ms. A report inside it is dropped, not queued, and
    // leaves the clock alone, so a steady stream still gets through every 250 ms. The clock is
    // invalid until the first report, which therefore passes.
    if (!new_step && e.clock.isValid() && e.clock.elapsed() < 1000 / Reporter::kProgressPerSecond)
      return false;
    e.step = run.CurrentStep();
    e.clock.start();
    return true;
  }

 private:
  struct Entry {
    RunPhase step = RunPhase::kNone;
    QElapsedTimer clock;
  };
  std::map<const PortRun*, Entry> entries_;
};

class JsonReporter : public Reporter {
 public:
  explicit JsonReporter(std::FILE* out) : out_(out) {}

  void SetPorts(const std::vector<PortRun*>&) override {}

  void OnProgress(PortRun& run) override {
    if (!limit_.Allow(run)) return;
    Print({{"event", "progress"},
           {"port", run.Given()},
           {"step", run.Step()},
           {"percent", run.Percent()},
           {"chip", OrNull(run.Chip())},
           {"bytes", run.BytesDone()},
           {"rate", Millis(run.Rate())}});
  }

  void OnResult(PortRun& run, const PortResult& r) override {
    // Missing chip details are written as null so that their keys are present on every result
    // line; "serial" and "protected" appear only when they apply.
    Json line = {{"event", "result"},
                 {"port", run.Given()},
                 {"result", production::RunEndWord(r.Ending())},
                 // As the log stores it and the catalogue and the simulator name it: "0410".
                 {"chip_id", OrNull(r.chip_hex)},
                 {"chip", OrNull(r.chip)},
                 {"bootloader", OrNull(r.bootloader)},
                 {"uid", OrNull(r.uid)},
                 {"bytes", r.bytes},
                 {"seconds", Millis(r.seconds)}};
    if (r.serial) line["serial"] = *r.serial;
    if (r.operation == Operation::kInfo && r.done) AddChipInfo(line, r);
    if (r.protected_set) line["protected"] = true;
    // "error" is null after a completed run, whatever r.error holds, so a reader can test this one
    // key for failure.
    line["error"] = r.done ? Json() : Json(r.error);
    Print(line);
  }

  void OnWaiting(PortRun& run) override { Print({{"event", "waiting"}, {"port", run.Given()}}); }

  void Summary(const Totals& t) override {
    Print({{"event", "summary"},
           {"done", t.done},
           {"errors", t.errors},
           {"removed", t.removed},
           {"interrupted", t.interrupted},
           {"bench", t.bench},
           {"seconds", Millis(t.seconds)},
           {"boards_per_hour", Millis(BoardsPerHour(t))}});
  }

 private:
  void Print(const Json& line) {
    const std::string text = Cat({JsonLineText(line), "\n"});
    // The line and its newline go out in one write and are flushed at once, so a program reading a
    // pipe gets whole lines without waiting for the buffer to fill.
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  RateLimit limit_;
};

// Plain lines: one per step a port enters, one per result.
class PlainReporter : public Reporter {
 public:
  explicit PlainReporter(std::FILE* out) : out_(out) {}

  void SetPorts(const std::vector<PortRun*>&) override {}

  void OnProgress(PortRun& run) override {
    // The reference points into the map, so assigning to it below records the step for the next
    // call.
    RunPhase& last = steps_[&run];
    if (last == run.CurrentStep()) return;
    last = run.CurrentStep();
    Print(Cat({run.Given(), ": ", run.StepPhase()}));
  }

  void OnResult(PortRun& run, const PortResult& r) override {
    // Forgets the last step, so that the next board's run prints its first step even if this run
    // ended in the same one.
    steps_[&run] = RunPhase::kNone;
    Print(ResultText(run.Given(), r));
  }

  void OnWaiting(PortRun& run) override {
    Print(Cat({run.Given(), ": waiting for the next board"}));
  }

  void Summary(const Totals& t) override { Print(TotalsText(t)); }

 protected:
  void Print(const std::string& text) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

  std::FILE* out_;
  std::map<const PortRun*, RunPhase> steps_;  // the step each port last printed
};

// A terminal: one line per port redrawn in place, at most ten times a second; results and
// summaries are printed above the block and stay.
class LiveReporter : public Reporter {
 public:
  // The single-shot timer gathers bursts of progress into one redraw 100 ms after the first of
  // them. It fires only while the thread's Qt event loop runs. Capturing this is sound because the
  // timer is a member and its connection ends with it.
  explicit LiveReporter(std::FILE* out) : out_(out) {
    redraw_.setSingleShot(true);
    redraw_.setInterval(100);
    QObject::connect(&redraw_, &QTimer::timeout, [this] { Draw(); });
  }

  void SetPorts(const std::vector<PortRun*>& runs) override {
    runs_ = runs;
    // The width only grows, so names stay aligned if the ports are set again.
    for (const PortRun* r : runs_) width_ = std::max(width_, r->Given().size());
    Draw();
  }

  void OnProgress(PortRun&) override { Schedule(); }

  void OnResult(PortRun& run, const PortResult& r) override {
    lasting_.push_back(ResultText(run.Given(), r));
    // Stored before Draw, because Line reads this text once the run has left its running phase.
    last_result_[&run] = EndText(r);
    Draw();
  }

  void OnWaiting(PortRun&) override { Schedule(); }

  void Summary(const Totals& t) override {
    lasting_.push_back(TotalsText(t));
    Draw();
  }

 private:
  void Schedule() {
    // A timer already running is left alone; restarting it on each report would keep pushing the
    // redraw back while progress streams in.
    if (!redraw_.isActive()) redraw_.start();
  }

  // Only a running port sets percent, and that is what makes FitLiveLine draw a bar; in the other
  // phases the line is just the port and a sentence. The map's operator[] gives an empty text for
  // a port with no result yet.
  std::string Line(const PortRun& run, size_t columns) {
    LiveFields fields;
    fields.port = run.Given();
    switch (run.CurrentPhase()) {
      case PortRun::Phase::kRunning:
        fields.percent = run.Percent();
        fields.step = run.Step();
        fields.chip = run.Chip().value_or("");
        fields.rate = RateText(run.Rate());
        break;
      case PortRun::Phase::kAwaitRemoval:
        fields.step = Cat({last_result_[&run], " - remove the board"});
        break;
      case PortRun::Phase::kAwaitBoard:
        fields.step = "waiting for the next board";
        break;
      default:
        fields.step = last_result_[&run];
        break;
    }
    return FitLiveLine(fields, width_, columns);
  }

  // The terminal's width now (it may have been resized since the last redraw).
  size_t Columns() const {
    winsize size{};
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
      const long n = std::strtol(columns, nullptr, 10);
      if (n > 0) return static_cast<size_t>(n);
    }
    return 80;
  }

  // Composes the whole update in one string and writes it once, so a half-drawn block is hardly
  // ever seen. Lasting lines go where the old block began and the block follows below them, so
  // they scroll up and are not drawn again.
  void Draw() {
    std::string out;
    // Back to the top of the block and clear it.
    if (drawn_ > 0) out += Cat({"\x1b[", std::to_string(drawn_), "F"});
    out += "\x1b[J";
    for (const std::string& line : lasting_) out += Cat({line, "\n"});
    lasting_.clear();
    const size_t columns = Columns();
    for (const PortRun* run : runs_) out += Cat({Line(*run, columns), "\n"});
    // Counts the port lines alone: the lasting lines above must not be overwritten by the next
    // redraw.
    drawn_ = runs_.size();
    std::fwrite(out.data(), 1, out.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  QTimer redraw_;
  std::vector<PortRun*> runs_;
  size_t width_ = 0;
  size_t drawn_ = 0;
  std::vector<std::string> lasting_;
  std::map<const PortRun*, std::string> last_result_;
};

}  // namespace

// Joins the outcome and its details, as in "p1: done  bootloader 2.2, 1024 bytes, after 3.5 s".
// Chip information from a completed info run follows on lines of its own, so the text may span
// several lines.
std::string ResultText(const std::string& port, const PortResult& r) {
  std::string text = Cat({port, ": ", EndText(r)});
  std::vector<std::string> details;
  if (r.chip) details.push_back(Cat({*r.chip, " (", r.chip_hex.value_or("?"), ")"}));
  if (r.bootloader) details.push_back(Cat({"bootloader ", *r.bootloader}));
  const bool moves_data = r.operation == Operation::kProgram || r.operation == Operation::kRead ||
                          r.operation == Operation::kVerify;
  // A failed run shows its byte count only if some data moved; a completed one shows it even when
  // it is 0.
  if (moves_data && (r.done || r.bytes > 0)) {
    details.push_back(Cat({std::to_string(r.bytes), " bytes"}));
  }
  details.push_back(Cat({"after ", Fixed(r.seconds, 1), " s"}));
  if (r.protected_set) details.push_back("read-out protected");
  text.append("  ");
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(details[i]);
  }
  if (r.operation == Operation::kInfo && r.done) {
    for (const std::string& info : ChipInfoLines(r)) text += Cat({"\n", info});
  }
  return text;
}

size_t TextColumns(const std::string& text) {
  size_t columns = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é"
    // count as one column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

namespace {

// The first `columns` characters of `text`, ending in "…" when something was cut.
std::string CutToColumns(const std::string& text, size_t columns) {
  if (TextColumns(text) <= columns) return text;
  if (columns == 0) return {};
  std::string cut;
  size_t taken = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // One column is kept for the ellipsis: "ABCDE" cut to 4 gives "ABC…". Breaking only at a lead
    // byte keeps multi-byte characters whole.
    if (lead && ++taken > columns - 1) break;
    cut.push_back(text[i]);
  }
  return cut + "…";
}

std::string Padded(std::string text, size_t columns) {
  const size_t have = TextColumns(text);
  if (have < columns) text.append(columns - have, ' ');
  return text;
}

}  // namespace

std::string FitLiveLine(const LiveFields& f, size_t port_width, size_t columns) {
  // A width below 21 counts as 21, so the subtraction cannot wrap round and the name may take at
  // least 6 columns. At 80 columns the limit is 79 and the name gets at most 26.
  const size_t limit = std::max<size_t>(columns, 21) - 1;
  // A name longer than a third of the line is shortened: the line is about the run.
  const size_t port_columns = std::min(std::max(port_width, TextColumns(f.port)), limit / 3);
  const std::string port = Cat({Padded(CutToColumns(f.port, port_columns), port_columns), "  "});
  if (!f.percent) return CutToColumns(Cat({port, f.step}), limit);

  std::string percent = Cat({std::to_string(*f.percent), "%"});
  // Right-aligns to four characters, "  7%" to "100%", so the step does not shift sideways. The
  // min keeps the unsigned subtraction from wrapping for longer text.
  percent.insert(0, 4 - std::min<size_t>(4, percent.size()), ' ');
  auto bar = [&](int width) {
    if (width == 0) return std::string();
    // Integer division rounds down: 45% of 20 gives 9 marks, and 99% of 10 gives 9, so the bar is
    // full only from 100%.
    const int filled = std::clamp(*f.percent, 0, 100) * width / 100;
    return Cat({"[", std::string(static_cast<size_t>(filled), '#'),
                std::string(static_cast<size_t>(width - filled), '-'), "] "});
  };
  // From the fullest line to the barest; the first that fits is taken.
  const struct {
    int bar;
    bool chip;
    bool rate;
  } shapes[] = {{20, true, true},
                {20, true, false},
                {10, true, false},
                {10, false, false},
                {0, false, false}};
  std::string line;
  for (const auto& shape : shapes) {
    line = Cat({port, bar(shape.bar), percent, "  ", f.step});
    if (shape.chip && !f.chip.empty()) line += Cat({"  ", f.chip});
    if (shape.rate && !f.rate.empty()) line += Cat({"  ", f.rate});
    if (TextColumns(line) <= limit) return line;
  }
  // Here line still holds the barest shape, so the cut takes the end of the step and spares the
  // port and percent.
  return CutToColumns(line, limit);
}

std::unique_ptr<Reporter> MakeReporter(OutputStyle style, std::FILE* out) {
  switch (style) {
    case OutputStyle::kJson:
      return std::make_unique<JsonReporter>(out);
    case OutputStyle::kLive:
      return std::make_unique<LiveReporter>(out);
    case OutputStyle::kPlain:
      break;
  }
  // Plain output is built after the switch, so a style value outside the enum also gets a
  // reporter.
  return std::make_unique<PlainReporter>(out);
}

}  // namespace velta::cli
