// The station's parts without a port: tiles painted offscreen for every state, the grid's
// layout, the model's batched updates, the totals texts and the profile file.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QKeySequence>
#include <QLineEdit>
#include <QPaintEngine>
#include <QPainter>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextItem>

#include "log_worker.h"
#include "pty.h"
#include "setup_dialog.h"
#include "silent_server.h"
#include "slot_grid.h"
#include "slot_model.h"
#include "station_profile.h"
#include "station_run.h"
#include "station_window.h"
#include "stats_view.h"
#include "totals_bar.h"

namespace velta::station {
namespace {

// A paint device that keeps the text drawn on it, to see which words a tile shows.
class TextRecorder : public QPaintDevice {
 public:
  explicit TextRecorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  QString Text() const { return engine_.text.join(QLatin1Char(' ')); }
  // The lowest baseline any text was drawn at.
  double Lowest() const { return engine_.lowest; }
  // Where `text` was drawn, from its left end to its right end; empty when it was not.
  QRectF Extent(const QString& text) const { return engine_.extents.value(text); }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return QPaintDevice::metric(metric);
    }
  }

 private:
  class Engine : public QPaintEngine {
   public:
    Engine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF& at, const QTextItem& item) override {
      text << item.text();
      const QPointF baseline = state->transform().map(at);
      lowest = std::max(lowest, baseline.y());
      const QFontMetricsF metrics(item.font());
      extents.insert(item.text(), QRectF(baseline.x(), baseline.y() - metrics.ascent(),
                                         metrics.horizontalAdvance(item.text()), metrics.height()));
    }
    Type type() const override { return User; }
    QStringList text;
    double lowest = 0;
    QHash<QString, QRectF> extents;
  };
  QSize size_;
  mutable Engine engine_;
};

SlotView Sample(SlotState state) {
  SlotView slot;
  slot.number = 3;
  slot.port = QStringLiteral("COM 1003");
  slot.device = QStringLiteral("/dev/ttyUSB2");
  slot.state = state;
  slot.chip = QStringLiteral("STM32F10x MD 128k");
  slot.uid = QStringLiteral("3c0a1b00124d3331362d0f51");
  slot.serial = QStringLiteral("1042");
  slot.step = QStringLiteral("Program + Verify 0x08003C40");
  slot.percent = 40;
  slot.elapsed_s = 17;
  slot.boards = 5;
  slot.done = 4;
  slot.failed = 1;
  if (state == SlotState::kError) slot.error = QStringLiteral("chip does not answer");
  return slot;
}

TEST(StationTile, EveryStateShowsItsWordAndColour) {
  const QSize size(360, 250);
  for (int s = 0; s < kSlotStateCount; ++s) {
    const auto state = static_cast<SlotState>(s);
    SCOPED_TRACE(StateWord(state).toStdString());
    const SlotView slot = Sample(state);

    TextRecorder recorder(size);
    {
      QPainter painter(&recorder);
      PaintTile(painter, QRect(QPoint(), size), slot);
    }
    const QString text = recorder.Text();
    EXPECT_TRUE(text.contains(StateWord(state))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("COM 1003")));
    EXPECT_TRUE(text.contains(QStringLiteral("362d0f51")));  // the UID's last 8 digits
    EXPECT_FALSE(text.contains(QStringLiteral("3c0a1b00")));
    EXPECT_TRUE(text.contains(QStringLiteral("1042")));
    EXPECT_TRUE(text.contains(QStringLiteral("17 s")));
    EXPECT_TRUE(text.contains(QStringLiteral("done 4 · failed 1")));
    // An error replaces the step, so the operator reads why.
    EXPECT_EQ(text.contains(QStringLiteral("chip does not answer")), state == SlotState::kError);

    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      PaintTile(painter, image.rect(), slot);
    }
    const QRgb colour = StateColour(state).rgb();
    int matching = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x)
        matching += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    }
    // The state block is the tile's largest area of one colour.
    EXPECT_GT(matching, image.width() * image.height() / 6);
  }
}

// A reason is wrapped whole inside its tile, in the small tiles of 16 slots at 1280x720 too,
// never elided; "no port" shows its device the same way.
TEST(StationTile, LongReasonsAreWrappedWholeInsideTheTile) {
  const QString reasons[] = {
      QStringLiteral("no progress for 10 s at Program + Verify 0x08020000: the chip stopped "
                     "answering"),
      QStringLiteral("read-back differs at 0x08003C40 (3 bytes differ) after three reads that "
                     "agree: the flash keeps other bytes"),
  };
  for (const QSize size : {QSize(300, 135), QSize(460, 300), QSize(900, 480)}) {
    for (const QString& reason : reasons) {
      for (const SlotState state : {SlotState::kError, SlotState::kNoPort}) {
        SCOPED_TRACE(reason.toStdString() + " in " + std::to_string(size.width()));
        SlotView slot = Sample(state);
        slot.error = reason;
        TextRecorder recorder(size);
        {
          QPainter painter(&recorder);
          PaintTile(painter, QRect(QPoint(), size), slot);
        }
        EXPECT_TRUE(recorder.Text().contains(reason)) << recorder.Text().toStdString();
        EXPECT_FALSE(recorder.Text().contains(QStringLiteral("…  ")));
        EXPECT_LT(recorder.Lowest(), size.height());
      }
    }
  }
}

TEST(StationTile, StateWordsAndColoursAreDistinct) {
  for (int a = 0; a < kSlotStateCount; ++a) {
    for (int b = a + 1; b < kSlotStateCount; ++b) {
      EXPECT_NE(StateWord(static_cast<SlotState>(a)), StateWord(static_cast<SlotState>(b)));
      EXPECT_NE(StateColour(static_cast<SlotState>(a)), StateColour(static_cast<SlotState>(b)));
    }
  }
}

TEST(StationGrid, ShapesFillTheWindowWithoutEmptyRows) {
  EXPECT_EQ(ShapeFor(1, {1280, 800}).columns, 1);
  EXPECT_EQ(ShapeFor(4, {1280, 800}).columns, 2);
  EXPECT_EQ(ShapeFor(4, {1800, 300}).columns, 4);  // a wide strip: one row
  EXPECT_EQ(ShapeFor(4, {400, 1200}).columns, 1);  // a tall one: one column
  for (int n = 1; n <= kMaxSlots; ++n) {
    const GridShape shape = ShapeFor(n, {1600, 1000});
    EXPECT_GE(shape.columns * shape.rows, n);
    EXPECT_LT((shape.rows - 1) * shape.columns, n) << n << " slots";
  }
}

TEST(StationGrid, TilesDoNotOverlapAndClicksFindThem) {
  SlotModel model;
  std::vector<SlotView> views;
  for (int i = 0; i < 7; ++i) views.push_back(Sample(SlotState::kIdle));
  model.Update(views);
  SlotGrid grid;
  grid.SetModel(&model);
  grid.resize(1200, 700);
  QSignalSpy activated(&grid, &SlotGrid::Activated);
  for (int row = 0; row < 7; ++row) {
    const QRect tile = grid.TileRect(row);
    EXPECT_TRUE(grid.rect().contains(tile));
    EXPECT_EQ(grid.RowAt(tile.center()), row);
    for (int other = 0; other < row; ++other) EXPECT_FALSE(tile.intersects(grid.TileRect(other)));
  }
}

// The arrow keys walk the grid by its rows and columns and stop at its edges; Enter asks for
// the selected slot's details.
TEST(StationGrid, ArrowKeysSelectASlotAndEnterAsksForItsDetails) {
  SlotModel model;
  model.Update(std::vector<SlotView>(7, Sample(SlotState::kIdle)));
  SlotGrid grid;
  grid.SetModel(&model);
  grid.resize(1200, 700);
  const int columns = ShapeFor(7, grid.size()).columns;
  ASSERT_EQ(columns, 3);
  QSignalSpy details(&grid, &SlotGrid::DetailsRequested);
  QSignalSpy activated(&grid, &SlotGrid::Activated);
  const struct {
    Qt::Key key;
    int selected;
  } steps[] = {
      {Qt::Key_Right, 0}, {Qt::Key_Right, 1}, {Qt::Key_Down, 4}, {Qt::Key_Down, 4},
      {Qt::Key_Left, 3},  {Qt::Key_Up, 0},    {Qt::Key_Up, 0},   {Qt::Key_End, 6},
      {Qt::Key_Right, 6}, {Qt::Key_Home, 0},  {Qt::Key_Left, 0},
  };
  EXPECT_EQ(grid.Selected(), -1);
  for (const auto& step : steps) {
    QTest::keyClick(&grid, step.key);
    EXPECT_EQ(grid.Selected(), step.selected) << QKeySequence(step.key).toString().toStdString();
  }
  QTest::keyClick(&grid, Qt::Key_Down);
  QTest::keyClick(&grid, Qt::Key_Return);
  ASSERT_EQ(details.count(), 1);
  EXPECT_EQ(details[0][0].toInt(), 3);
  EXPECT_EQ(activated.count(), 0);  // selecting never starts a slot
  const QString text = SlotDetails(model.Slot(3));
  EXPECT_TRUE(text.contains("COM 1003")) << text.toStdString();
  EXPECT_TRUE(text.contains("Device /dev/ttyUSB2"));       // as the log stores it
  EXPECT_TRUE(text.contains("3c0a1b00124d3331362d0f51"));  // the whole unique ID
  EXPECT_TRUE(text.contains("4 done, 1 failed"));
}

TEST(StationModel, AnnouncesOnlyTheRowsThatChanged) {
  SlotModel model;
  std::vector<SlotView> views(6, Sample(SlotState::kIdle));
  QSignalSpy reset(&model, &SlotModel::modelReset);
  model.Update(views);
  EXPECT_EQ(reset.count(), 1);

  QSignalSpy changed(&model, &SlotModel::dataChanged);
  model.Update(views);
  EXPECT_EQ(changed.count(), 0);

  views[1].percent = 50;
  views[2].state = SlotState::kWorking;
  views[5].boards = 6;
  model.Update(views);
  ASSERT_EQ(changed.count(), 2);  // rows 1-2 in one announcement, row 5 in another
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
  EXPECT_EQ(changed[1][0].toModelIndex().row(), 5);
  EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), QStringLiteral("working"));
  EXPECT_EQ(reset.count(), 1);
}

TEST(StationTotals, Texts) {
  EXPECT_EQ(ImageText("built-in", 52168, "0123456789abcdef0123"),
            "Image: built-in, 52168 bytes, SHA-256 0123456789ab");
  TotalsView totals;
  totals.done = 9;
  totals.failed = 1;
  totals.rate = "412 per hour (last 60 min)";
  EXPECT_EQ(TotalsText(totals),
            "Session: done 9   failed 1   first-pass yield -   412 per hour (last 60 min)");
  totals.first_pass_yield = 0.875;
  totals.bench_faults = 2;
  EXPECT_EQ(TotalsText(totals),
            "Session: done 9   failed 1   bench faults 2   first-pass yield "
            "87.5 %   412 per hour (last 60 min)");
  EXPECT_EQ(LogText({}), "Log: none");
  EXPECT_TRUE(LogText({"sqlite:/p.db", 0, {}}).endsWith(" - ok"));
  EXPECT_TRUE(LogText({"sqlite:/p.db", 2, {}}).contains("2 row(s)"));

  TotalsBar bar;
  EXPECT_FALSE(bar.Text().contains("Continuous"));
  bar.SetContinuous(true);
  EXPECT_TRUE(bar.Text().startsWith("Continuous: ")) << bar.Text().toStdString();
  // The bar's text grows with the window, as the tiles' does.
  EXPECT_LT(TotalsPixels(720), TotalsPixels(1080));
  EXPECT_GE(TotalsPixels(300), 14);
}

// The session's figures as the statistics view takes them: the last hour slides, slots keep
// their own yield, and the view paints what it was given.
TEST(StationStats, LastHourSlotYieldsAndCycleTimes) {
  SessionFigures f;
  EXPECT_FALSE(f.LastHourPerHour(0));
  f.Add(0, true, 20.0, 10);
  f.Add(2, false, 4.0, 1200);
  EXPECT_EQ(f.LastHour(1800).Boards(), 2);
  EXPECT_DOUBLE_EQ(*f.LastHourPerHour(1800), 4);  // 2 boards in half an hour
  // Without a new board the view has nothing new to show a second later (it repaints only for
  // a snapshot that differs).
  EXPECT_TRUE(TakeStats(f, 1800, 4) == TakeStats(f, 1801, 4));
  f.Add(0, true, 21.0, 3000);
  f.Add(1, true, 30.0, 4000);
  // At 4000 s the hour starts at 400 s: the first board has left it.
  EXPECT_EQ(f.LastHour(4000).done, 2);
  EXPECT_EQ(f.LastHour(4000).errors, 1);
  EXPECT_DOUBLE_EQ(*f.LastHourPerHour(4000), 3);
  for (int i = 0; i < 200; ++i) f.Add(0, true, 20.0, 8000 + i);  // drops the old ones as it goes
  EXPECT_EQ(f.LastHour(8200).Boards(), 200);

  const StatsSnapshot s = TakeStats(f, 8200, 4);
  ASSERT_EQ(s.per_slot.size(), 4u);
  EXPECT_EQ(s.per_slot[0].done, 202);
  EXPECT_EQ(s.per_slot[2].errors, 1);
  EXPECT_EQ(s.per_slot[3].Boards(), 0);
  EXPECT_EQ(s.total.Boards(), 204);
  EXPECT_EQ(s.cycle_boards, 203);
  EXPECT_DOUBLE_EQ(*s.median_s, 20.0);

  StatsView view;
  view.resize(640, 480);
  view.Show(s);
  EXPECT_EQ(view.Headline(),
            "Last hour: 200 done, 0 failed. Session: first-pass yield -, 200 "
            "per hour (last 60 min)");
  EXPECT_EQ(view.SlotLabel(2), "3: 0.0 % (0/1)");
  EXPECT_EQ(view.SlotLabel(3), "4: - (0/0)");
  TextRecorder recorder(view.size());
  view.render(&recorder);
  EXPECT_TRUE(recorder.Text().contains(view.Headline())) << recorder.Text().toStdString();
  EXPECT_TRUE(recorder.Text().contains("Cycle time of 203 done boards: median 20.0 s"))
      << recorder.Text().toStdString();
}

// The totals bar and the statistics view read one set of figures: the same rate over the same
// stated window, the same first pass, and bench faults in neither. Boards per hour waits for
// five minutes of session instead of guessing from the first board.
TEST(StationFigures, TotalsBarAndStatisticsAgree) {
  const struct {
    double now_s;
    const char* rate;
  } cases[] = {
      {5, "- per hour (from 5 min on)"},
      {299, "- per hour (from 5 min on)"},
      {1800, "6 per hour (last 30 min)"},
      {3600, "3 per hour (last 60 min)"},
  };
  SessionFigures f;
  f.Add(0, false, 3.0, 1, std::string("a"));  // a board failed its first run...
  f.Add(0, true, 20.0, 2, std::string("a"));  // ...and passed its second
  f.Add(1, true, 20.0, 4, std::string("b"));
  f.AddBenchFault(2);
  EXPECT_EQ(f.FirstPass(), (BoardTally{1, 1}));
  EXPECT_EQ(f.Total(), (BoardTally{2, 1}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_s);
    EXPECT_EQ(f.Rate(c.now_s).Text(), c.rate);
    TotalsView totals;
    totals.done = f.Total().done;
    totals.failed = f.Total().errors;
    totals.bench_faults = f.BenchFaults();
    totals.first_pass_yield = f.FirstPass().Yield().value_or(-1);
    totals.rate = f.Rate(c.now_s).Text();
    StatsView view;
    view.Show(TakeStats(f, c.now_s, 3));
    for (const QString& figure : {QStringLiteral("first-pass yield 50.0 %"),
                                  QString::fromLatin1(c.rate), QStringLiteral("bench fault")}) {
      EXPECT_TRUE(TotalsText(totals).contains(figure)) << TotalsText(totals).toStdString();
      EXPECT_TRUE(view.Headline().contains(figure)) << view.Headline().toStdString();
    }
  }
}

// One board, one bench fault: the view's counts say so in the singular.
TEST(StationStats, CountsOfOneAreSingular) {
  SessionFigures f;
  f.Add(0, true, 20.0, 10);
  f.AddBenchFault(0);
  StatsSnapshot s = TakeStats(f, 3600, 1);
  StatsView view;
  view.resize(640, 480);
  view.Show(s);
  EXPECT_EQ(view.Headline().toStdString(),
            "Last hour: 1 done, 0 failed. Session: first-pass yield -, 1 per hour (last 60 min), 1 "
            "bench fault");
  TextRecorder recorder(view.size());
  view.render(&recorder);
  const std::string text = recorder.Text().toStdString();
  EXPECT_NE(text.find("Runs done per slot (session: 1 run,"), std::string::npos) << text;
  EXPECT_NE(text.find("Cycle time of 1 done board:"), std::string::npos) << text;
}

// The names of the median and 95th percentile marks stay inside the view, also when the slowest
// boards put the 95% line at the plot's right edge, and they never overlap.
TEST(StationStats, MarkNamesStayInsideTheView) {
  SessionFigures f;
  for (int i = 0; i < 10; ++i) f.Add(0, true, 20.0, i);
  for (int i = 10; i < 20; ++i) f.Add(0, true, 39.9, i);  // 20 bins of exactly 1 s
  StatsView view;
  view.resize(view.minimumSize());
  view.Show(TakeStats(f, 60, 1));
  ASSERT_DOUBLE_EQ(*view.Stats().p95_s, 39.9);
  ASSERT_DOUBLE_EQ(view.Stats().cycle_bins.back().to, 40.0);
  TextRecorder recorder(view.size());
  view.render(&recorder);
  const QRectF p95 = recorder.Extent("95%");
  const QRectF median = recorder.Extent("median");
  ASSERT_FALSE(p95.isEmpty()) << recorder.Text().toStdString();
  ASSERT_FALSE(median.isEmpty());
  EXPECT_TRUE(QRectF(view.rect()).contains(p95)) << p95.x() << " + " << p95.width();
  EXPECT_TRUE(QRectF(view.rect()).contains(median));
  EXPECT_FALSE(p95.intersects(median));
}

// A station of seven slots with nothing behind their ports, in its window.
std::unique_ptr<StationWindow> SevenSlotWindow() {
  production::ProgramOptions options;
  options.no_log = true;
  for (int i = 1; i <= 7; ++i) options.ports.push_back("/dev/velta-none-" + std::to_string(i));
  auto window = std::make_unique<StationWindow>(std::make_unique<StationRun>(options), QString());
  window->show();
  return window;
}

// Open details follow the selection; closed ones stay closed while it moves.
TEST(StationWindowKeys, DetailsFollowTheSelection) {
  const auto window = SevenSlotWindow();
  SlotGrid* grid = window->Grid();
  QTest::keyClick(grid, Qt::Key_End);
  QTest::keyClick(grid, Qt::Key_Return);
  EXPECT_TRUE(window->Details().startsWith("Slot 7:")) << window->Details().toStdString();
  QTest::keyClick(grid, Qt::Key_Left);
  EXPECT_TRUE(window->Details().startsWith("Slot 6:")) << window->Details().toStdString();
  QTest::keyClick(grid, Qt::Key_Return);  // the same slot again: closed
  EXPECT_EQ(window->Details(), "");
  QTest::keyClick(grid, Qt::Key_Left);
  EXPECT_EQ(window->Details(), "");
}

// Escape closes the statistics window as it closes a dialog; F7 knows it is closed.
TEST(StationWindowKeys, EscapeClosesTheStatistics) {
  const auto window = SevenSlotWindow();
  window->StatisticsAction()->trigger();
  ASSERT_TRUE(window->Statistics()->isVisible());
  QTest::keyClick(window->Statistics(), Qt::Key_Escape);
  EXPECT_FALSE(window->Statistics()->isVisible());
  EXPECT_FALSE(window->StatisticsAction()->isChecked());
  EXPECT_TRUE(window->isVisible());
}

// The window at 1920x1080 with 8 and 16 slots: a tile's step line is shown whole, inside its
// tile, with the address that tells where the run is; its header names a stable port briefly.
TEST(StationWindowTiles, TheStepLineIsShownWholeAt1920x1080) {
  const QString step = QStringLiteral("Program + Verify 0x0800BE00");
  for (const int count : {8, 16}) {
    SCOPED_TRACE(count);
    production::ProgramOptions options;
    options.no_log = true;
    for (int i = 1; i <= count; ++i)
      options.ports.push_back("/dev/velta-none-" + std::to_string(i));
    StationWindow window(std::make_unique<StationRun>(options), QString());
    window.resize(1920, 1080);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::vector<SlotView> views = window.Model().Slots();
    for (SlotView& view : views) {
      view = Sample(SlotState::kWorking);
      view.step = step;
      view.port = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0");
    }
    window.Model().Update(views);
    const SlotGrid* grid = window.Grid();
    // The first tile as the grid paints it, where the grid places it.
    TextRecorder recorder(grid->size());
    {
      QPainter painter(&recorder);
      PaintTile(painter, grid->TileRect(0), window.Model().Slot(0));
    }
    const QRect tile = grid->TileRect(0);
    ASSERT_GT(tile.width(), 100);
    const QRectF shown = recorder.Extent(step);
    ASSERT_FALSE(shown.isEmpty()) << recorder.Text().toStdString();
    EXPECT_GE(shown.left(), tile.left());
    EXPECT_LE(shown.right(), tile.right()) << "tile " << tile.width() << " wide";
    // A slot on a USB socket's stable name is headed by the socket.
    EXPECT_TRUE(recorder.Text().contains("USB socket 1.2")) << recorder.Text().toStdString();
  }
}

class StationProfileTest : public testing::Test {
 protected:
  QString Write(const QString& name, const QByteArray& text) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(StationProfileTest, ReadsEverySettingWithTheCommandLineParsers) {
  const QString path = Write("bench.ini",
                             "; gang fixture, four boards\n"
                             "[station]\n"
                             "baud=57600\n"
                             "log=sqlite:/tmp/x.db\n"
                             "boot-sequence=rts=1,dtr=0,wait=50,dtr=1\n"
                             "exit-sequence=\"rts=0,dtr=1\"\n"
                             "go=true\n"
                             "repeat=no\n"
                             "serial-at=0x0800FC00\n"
                             "serial-format=ascii:8\n"
                             "image=fw/app.hex\n"
                             "[slots]\n"
                             "2=COM 34\n"
                             "1=/dev/ttyUSB0\n");
  const StationProfile profile = LoadProfile(path);
  EXPECT_EQ(profile.ports, (std::vector<std::string>{"/dev/ttyUSB0", "COM 34"}));
  const production::ProgramOptions o = ResolveProfile(path, profile);
  EXPECT_EQ(o.baud, 57600);
  EXPECT_EQ(o.record_size, kStationRecordSize);
  EXPECT_EQ(o.log_url, "sqlite:/tmp/x.db");
  ASSERT_EQ(o.boot_sequence.size(), 4u);  // an unquoted list is one sequence again
  EXPECT_EQ(o.boot_sequence[2], (FixtureStep{FixtureStep::Kind::kWait, 50}));
  EXPECT_EQ(o.exit_sequence.size(), 2u);
  EXPECT_TRUE(o.go);
  EXPECT_FALSE(o.repeat);
  EXPECT_EQ(o.serial_at, 0x0800FC00u);
  EXPECT_EQ(o.serial_format.digits, 8u);
  EXPECT_EQ(QString::fromStdString(o.image_path), dir_.filePath("fw/app.hex"));
  EXPECT_EQ(o.ports, profile.ports);

  // The command line replaces the slots and the log.
  const production::ProgramOptions over =
      ResolveProfile(path, profile, {{"COM 1001"}, "sqlite:/tmp/y.db", false, ""});
  EXPECT_EQ(over.ports, std::vector<std::string>{"COM 1001"});
  EXPECT_EQ(over.log_url, "sqlite:/tmp/y.db");
  // Serial numbers come from the log: taking the log away refuses the profile's serial-at.
  EXPECT_THROW(ResolveProfile(path, profile, {{}, "", true, ""}), ProfileError);
}

TEST_F(StationProfileTest, BadProfilesAreRefusedWithFileKeyAndReason) {
  struct Case {
    const char* text;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"[station]\nspeed=9600\n[slots]\n1=COM1\n", ": speed: ", "unknown key"},
      {"[station]\njson=true\n[slots]\n1=COM1\n", ": json: ", "unknown key"},
      {"[other]\nx=1\n[slots]\n1=COM1\n", ": other/x: ", "unknown key"},
      {"[station]\nrecord_size=64\n[slots]\n1=COM1\n",
       ": record_size: ", "unknown key; did you mean record-size?"},
      {"[station]\nbaud=fast\n[slots]\n1=COM1\n",
       ": baud: ", "'fast' is not a baud rate (1 to 20000000)"},
      {"[station]\ntimeout=soon\n[slots]\n1=COM1\n",
       ": timeout: ", "'soon' is not a number of seconds above 0"},
      {"[station]\nrecord-size=100\n[slots]\n1=COM1\n",
       ": record-size: ", "'100' is not a record size (64, 128 or 256)"},
      {"[station]\ngo=true\nprotect=true\n[slots]\n1=COM1\n",
       ": go, protect: ", "go=true and protect=true exclude each other"},
      {"[station]\nserial-at=0x0800FC00\nno-log=true\n[slots]\n1=COM1\n", ": ",
       "serial-at takes its numbers from the log: it does not go with no-log"},
      {"[station]\nboot-sequence=\"rts=2\"\n[slots]\n1=COM1\n", ": boot-sequence: ", "rts=2"},
      {"[station]\nlog=ftp://x\n[slots]\n1=COM1\n", ": log: ", ""},
      {"[station]\nserial-at=0x08000002\n[slots]\n1=COM1\n",
       ": serial-at: ", "'0x08000002' is not an address for the serial number (a multiple of 4)"},
      {"[station]\nserial-format=ascii:99\n[slots]\n1=COM1\n", ": serial-format: ", "ascii:N"},
      {"[station]\ngo=maybe\n[slots]\n1=COM1\n", ": go: ", "true or false"},
      {"[slots]\n1=COM1\n2=\n", ": slots/2: ", "missing port"},
      {"[slots]\n1=COM1\n3=COM3\n", ": slots/2: ", "missing port"},
      {"[slots]\n0=COM1\n", ": slots/0: ", "slot number"},
      {"[slots]\n33=COM1\n", ": slots/33: ", "slot number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QString path = Write("bad.ini", c.text);
    try {
      ResolveProfile(path, LoadProfile(path));
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path.toStdString(), 0), 0u) << message;
      EXPECT_NE(message.find(c.key), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      // The profile's words, not the command line's.
      EXPECT_EQ(message.find("--"), std::string::npos) << message;
    }
  }
  // A missing image names the profile and its key.
  const QString no_image = Write("image.ini",
                                 "[station]\nno-log=true\nimage=fw/none.hex\n"
                                 "[slots]\n1=/dev/velta-none\n");
  try {
    OpenStation(no_image, {});
    ADD_FAILURE() << "opened";
  } catch (const ProfileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(no_image.toStdString() + ": image: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("none.hex"), std::string::npos) << e.what();
  }
  // A profile with no slot at all has nothing to run.
  const QString empty = Write("empty.ini", "[station]\nbaud=9600\n");
  EXPECT_THROW(ResolveProfile(empty, LoadProfile(empty)), ProfileError);
  EXPECT_THROW(LoadProfile(dir_.filePath("absent.ini")), ProfileError);
}

TEST_F(StationProfileTest, SavedProfileReadsBackAndABadOneIsNotWritten) {
  StationProfile profile;
  profile.ports = {"COM 1001", "COM 1002", "/dev/ttyUSB3"};
  SetSetting(profile, "serial-format", "u32le");
  SetSetting(profile, "boot-sequence", "rts=1,dtr=0,wait=50,dtr=1,wait=100");
  SetSetting(profile, "baud", "115200");
  SetSetting(profile, "go", "true");
  const QString path = dir_.filePath("sub/station.ini");
  SaveProfile(path, profile);
  const StationProfile back = LoadProfile(path);
  EXPECT_EQ(back.ports, profile.ports);
  EXPECT_EQ(back.settings, profile.settings);
  EXPECT_EQ(back.settings.front().first, "baud");  // kept in the option table's order

  SetSetting(profile, "baud", "0");
  EXPECT_THROW(SaveProfile(path, profile), ProfileError);
  EXPECT_EQ(LoadProfile(path).settings, back.settings);
}

TEST_F(StationProfileTest, SetupWritesTheProfileAndNamesWhatIsMissing) {
  StationProfile profile;
  profile.ports = {"/dev/velta-test-a", "/dev/velta-test-b"};
  SetSetting(profile, "baud", "57600");
  const QString path = dir_.filePath("setup.ini");
  SetupDialog dialog(path, profile);
  dialog.SetPortProber([](int) { return PortStatus::kAbsent; });
  ASSERT_TRUE(dialog.Save()) << dialog.Error().toStdString();
  const StationProfile saved = LoadProfile(path);
  EXPECT_EQ(saved.ports, profile.ports);  // ports the picker does not list are kept
  EXPECT_EQ(SettingOf(saved, "baud"), "57600");
  EXPECT_EQ(SettingOf(saved, "record-size"), "256");

  dialog.SetSlotCount(3);
  EXPECT_FALSE(dialog.Save());
  EXPECT_TRUE(dialog.Error().contains("Slot 3")) << dialog.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports, profile.ports);
  dialog.SetSlotCount(2);
  EXPECT_TRUE(dialog.Error().isEmpty());  // the message was about a slot that is gone
}

// New slots are offered the next port no slot has; a port on two slots is refused naming both,
// and the message goes with the next pick.
TEST_F(StationProfileTest, SetupOffersFreePortsAndRefusesAPortOnTwoSlots) {
  StationProfile profile;
  profile.ports = {"COM 1002"};
  const QString path = dir_.filePath("ports.ini");
  SetupDialog dialog(path, profile);
  dialog.SetPortProber(
      [](int com) { return com >= 1001 && com <= 1004 ? PortStatus::kFree : PortStatus::kAbsent; });
  dialog.SetSlotCount(3);
  EXPECT_EQ(dialog.PortPicker(1)->SelectedPort(), 1003);
  EXPECT_EQ(dialog.PortPicker(2)->SelectedPort(), 1004);
  dialog.SetSlotCount(4);
  EXPECT_EQ(dialog.PortPicker(3)->SelectedPort(), 1001);  // past the last: the first free one
  ASSERT_TRUE(dialog.Save()) << dialog.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports,
            (std::vector<std::string>{"COM 1002", "COM 1003", "COM 1004", "COM 1001"}));

  TPortComboBox* fourth = dialog.PortPicker(3);
  fourth->Pick(fourth->findText("COM 1003"));
  EXPECT_FALSE(dialog.Save());
  EXPECT_TRUE(dialog.Error().contains("Slots 2 and 4 both use COM 1003"))
      << dialog.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports[3], "COM 1001");  // nothing written
  fourth->Pick(fourth->findText("COM 1001"));
  EXPECT_TRUE(dialog.Error().isEmpty());

  // The file itself is refused the same way, naming the slot and the one it shares with.
  profile.ports = {"COM 1001", "COM 1002", "COM 1001"};
  try {
    SaveProfile(path, profile);
    ADD_FAILURE() << "saved";
  } catch (const ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("slots/3: port COM 1001 is slot 1's port too"),
              std::string::npos)
        << e.what();
  }
}

// A profile edited by hand with one port on two slots still shows every slot: the second one
// says whose port it is, and the others are untouched.
TEST_F(StationProfileTest, APortOnTwoSlotsLeavesTheOtherSlotsWorking) {
  production::ProgramOptions options;
  options.no_log = true;
  options.ports = {"/dev/velta-none-a", "/dev/velta-none-b", "/dev/velta-none-a"};
  StationRun run(options);
  ASSERT_EQ(run.SlotCount(), 3u);
  const std::vector<SlotView> views = run.Snapshot();
  EXPECT_EQ(views[0].state, SlotState::kNoPort);
  EXPECT_EQ(views[0].error, "no such port: /dev/velta-none-a does not exist");
  EXPECT_EQ(views[2].state, SlotState::kNoPort);
  EXPECT_TRUE(views[2].error.contains("slot 1's port too")) << views[2].error.toStdString();
  EXPECT_NE(run.Problem().find("slots 1 and 3 both use port /dev/velta-none-a"), std::string::npos)
      << run.Problem();
}

// Closing (or reloading) the station while its PostgreSQL server hangs returns at once; the row
// of the run it interrupted is still stored, in the spool, before the program ends.
TEST(StationClose, NeverWaitsForTheLogAndLosesNoRow) {
  QTemporaryDir dir;
  const QByteArray data_home = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());  // where the log keeps its spool
  const QString spool = dir.filePath("velta/spool.db");
  test::SilentServer server;
  ASSERT_NE(server.Port(), 0);
  test::Pty board;  // a port on which nothing ever answers: the run stays at "Connecting"
  production::ProgramOptions options;
  options.ports = {board.Slave()};
  options.log_url =
      "postgresql://velta@127.0.0.1:" + std::to_string(server.Port()) + "/line?connect_timeout=5";
  auto run = std::make_unique<StationRun>(options);
  run->StartAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return run->AnyWorking(); }, 10000));

  QElapsedTimer clock;
  clock.start();
  run.reset();  // the interrupted run's row is queued and the log is handed over
  const qint64 close_ms = clock.elapsed();
  std::printf("closing the station with its log server hanging took %lld ms\n",
              static_cast<long long>(close_ms));
  // The row can reach the spool only after the 5 s connect time-out: had closing waited for
  // the log, it would be there now.
  EXPECT_FALSE(QFile::exists(spool)) << "closing waited for the log";

  production::LogWorker::WaitRetired();
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "station-spool");
    db.setDatabaseName(spool);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT result, error FROM spooled_runs"));
    ASSERT_TRUE(q.next()) << "the interrupted run's row was lost";
    EXPECT_EQ(q.value(0).toString(), "interrupted");
    EXPECT_EQ(q.value(1).toString(), "interrupted");
    EXPECT_FALSE(q.next());
  }
  QSqlDatabase::removeDatabase("station-spool");
  if (data_home.isNull()) {
    qunsetenv("XDG_DATA_HOME");
  } else {
    qputenv("XDG_DATA_HOME", data_home);
  }
}

}  // namespace
}  // namespace velta::station

namespace velta::station {
namespace {

// A hand-written profile: comments, blank lines, [slots] before [station], keys in no order.
const char kHandWritten[] =
    "; bench 3, gang fixture of the second line\n"
    "; slots left to right as wired\n"
    "\n"
    "[slots]\n"
    "2=COM 1002\n"
    "1 = COM 1001\n"
    "\n"
    "[station]\n"
    "# what the line runs at\n"
    "record-size=256\n"
    "go=yes\n"
    "baud=57600\n"
    "\n"
    "boot-sequence=\"rts=1,dtr=0,wait=50,dtr=1\"\n"
    "no-log=on\n"
    "; end of the station's keys\n";

TEST_F(StationProfileTest, SetupKeepsAHandWrittenProfileAsWrittenAndChangesOnlyWhatChanged) {
  const QString path = Write("hand.ini", kHandWritten);
  SetupDialog dialog(path, LoadProfile(path));
  dialog.SetPortProber(
      [](int com) { return com >= 1001 && com <= 1003 ? PortStatus::kFree : PortStatus::kAbsent; });
  auto file = [&] {
    QFile in(path);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    return in.readAll();
  };
  ASSERT_TRUE(dialog.Save()) << dialog.Error().toStdString();
  EXPECT_EQ(file(), QByteArray(kHandWritten));  // nothing changed: not a byte

  // A value changed, a flag cleared, a key and a slot added.
  for (QComboBox* box : dialog.findChildren<QComboBox*>()) {
    if (box->isEditable() && box->currentText() == "57600") box->setCurrentText("115200");
  }
  for (QCheckBox* box : dialog.findChildren<QCheckBox*>()) {
    if (box->text().contains("(Go)")) box->setChecked(false);
  }
  for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
    if (edit->placeholderText().contains("u32le")) edit->setText("ascii:8");
  }
  dialog.SetSlotCount(3);
  ASSERT_TRUE(dialog.Save()) << dialog.Error().toStdString();
  EXPECT_EQ(file().toStdString(),
            "; bench 3, gang fixture of the second line\n"
            "; slots left to right as wired\n"
            "\n"
            "[slots]\n"
            "2=COM 1002\n"
            "1 = COM 1001\n"
            "3=COM 1003\n"
            "\n"
            "[station]\n"
            "# what the line runs at\n"
            "record-size=256\n"
            "baud=115200\n"
            "\n"
            "boot-sequence=\"rts=1,dtr=0,wait=50,dtr=1\"\n"
            "no-log=on\n"
            "serial-format=ascii:8\n"
            "; end of the station's keys\n");
  const StationProfile back = LoadProfile(path);
  EXPECT_EQ(back.ports, (std::vector<std::string>{"COM 1001", "COM 1002", "COM 1003"}));
  EXPECT_EQ(SettingOf(back, "boot-sequence"), "rts=1,dtr=0,wait=50,dtr=1");

  // A slot removed loses its line; a profile the file lacks a section of gets it at the end.
  StationProfile fewer = back;
  fewer.ports.pop_back();
  SaveProfile(path, fewer);
  EXPECT_EQ(file().count("3=COM"), 0);
  const QString bare = Write("bare.ini", "; slots only\n[slots]\n1=COM 1001");
  StationProfile with_baud = LoadProfile(bare);
  SetSetting(with_baud, "baud", "9600");
  SaveProfile(bare, with_baud);
  QFile in(bare);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  EXPECT_EQ(in.readAll().toStdString(),
            "; slots only\n[slots]\n1=COM 1001\n\n[station]\nbaud=9600\n");
}

// The stable names of the adapters (a folder of links standing in for /dev/serial) are offered
// first, by their labels; a slot keeps its link, and a link and its device on two slots are one
// port on two slots.
TEST_F(StationProfileTest, SetupOffersTheStableNamesOfTheAdapters) {
  test::Pty a, b;
  const QString by = dir_.filePath("serial");
  ASSERT_TRUE(QDir().mkpath(by + "/by-path"));
  ASSERT_TRUE(QDir().mkpath(by + "/by-id"));
  const std::string socket_a = (by + "/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0").toStdString();
  const std::string socket_b = (by + "/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0").toStdString();
  const std::string adapter_a =
      (by + "/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").toStdString();
  ASSERT_EQ(symlink(a.Slave().c_str(), socket_a.c_str()), 0);
  ASSERT_EQ(symlink(b.Slave().c_str(), socket_b.c_str()), 0);
  ASSERT_EQ(symlink(a.Slave().c_str(), adapter_a.c_str()), 0);
  qputenv("VELTA_SERIAL_BY_DIR", by.toUtf8());
  struct Unset {
    ~Unset() { qunsetenv("VELTA_SERIAL_BY_DIR"); }
  } unset;

  StationProfile profile;
  profile.ports = {socket_a};
  const QString path = dir_.filePath("stable.ini");
  SetupDialog dialog(path, profile);
  dialog.SetPortProber([](int) { return PortStatus::kAbsent; });
  TPortComboBox* first = dialog.PortPicker(0);
  ASSERT_EQ(first->count(), 3);
  const QString pts_a = QString::fromStdString(a.Slave().substr(5));
  EXPECT_EQ(first->itemText(0), "USB socket 1.2 (" + pts_a + ")");
  EXPECT_EQ(first->itemText(2), "FTDI FT232R USB UART A50285BI (" + pts_a + ")");
  EXPECT_EQ(first->currentIndex(), 0);
  EXPECT_EQ(first->SelectedName(), socket_a);
  // The next slot is offered the next socket, not the adapter already on slot 1.
  dialog.SetSlotCount(2);
  EXPECT_EQ(dialog.PortPicker(1)->SelectedName(), socket_b);
  ASSERT_TRUE(dialog.Save()) << dialog.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports, (std::vector<std::string>{socket_a, socket_b}));

  // The same adapter by its other name is the same port.
  TPortComboBox* second = dialog.PortPicker(1);
  second->Pick(2);
  EXPECT_FALSE(dialog.Save());
  EXPECT_TRUE(dialog.Error().contains("Slots 1 and 2 both use")) << dialog.Error().toStdString();
  profile.ports = {socket_a, a.Slave()};
  EXPECT_THROW(SaveProfile(path, profile), ProfileError);
  EXPECT_EQ(LoadProfile(path).ports, (std::vector<std::string>{socket_a, socket_b}));

  // Opened again, the slots show their sockets.
  SetupDialog again(path, LoadProfile(path));
  EXPECT_EQ(again.PortPicker(1)->currentText().left(14), "USB socket 1.3");
  // The station takes such a slot as a port that is there.
  EXPECT_TRUE(PortExists(socket_b));

  // A slot on the device itself moves to its socket's name when the engineer picks that.
  profile.ports = {a.Slave()};
  SetupDialog moving(path, profile);
  moving.SetPortProber([](int) { return PortStatus::kAbsent; });
  ASSERT_TRUE(moving.Save()) << moving.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports, std::vector<std::string>{a.Slave()});
  moving.PortPicker(0)->Pick(0);
  ASSERT_TRUE(moving.Save()) << moving.Error().toStdString();
  EXPECT_EQ(LoadProfile(path).ports, std::vector<std::string>{socket_a});
}

}  // namespace
}  // namespace velta::station
