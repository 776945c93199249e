/*
 * Checks the lamp widget through its public face: the mode it reports, the colour it shows and
 * whether its blink timer runs. Most tests call TimerTick by hand, so that a tick's effect is seen
 * without waiting; the others let the real timer run, with short intervals where it should fire
 * and 10 s ones where it must not. The tests need a running QApplication, for the palette as well
 * as for the events and timers.
 */
#include "led_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QThread>

namespace velta {
namespace {

const QColor kRed(0xFF, 0, 0);
const QColor kLime(0, 0xFF, 0);
const QColor kGrey(0x80, 0x80, 0x80);

// A function rather than a constant like the colours above: a namespace constant would be
// initialised before main, ahead of an application created there.
QColor ButtonFace() {
  return QApplication::palette().color(QPalette::Button);
}

// A lamp with distinct colours so that each state shows which colour it picked.
struct Lamp : TLedPanel {
  Lamp() {
    SetColorOn(kRed);
    SetColorOff(kLime);
    SetColorDisabled(kGrey);
  }
};

TEST(LedPanel, ConstructionDefaults) {
  TLedPanel lamp;
  EXPECT_EQ(lamp.Interval(), 500u);
  EXPECT_EQ(lamp.BlinkTimer().interval(), 500);
  EXPECT_EQ(lamp.LedType(), ltOff);
  EXPECT_FALSE(lamp.Lit());
  EXPECT_FALSE(lamp.BlinkTimer().isActive());
  EXPECT_TRUE(lamp.Enabled());
  EXPECT_FALSE(lamp.AutoToggle() || lamp.AutoTrigger() || lamp.ForceRedraw());
  EXPECT_EQ(lamp.ColorOn(), ButtonFace());
  EXPECT_EQ(lamp.ColorOff(), ButtonFace());
  EXPECT_EQ(lamp.ColorDisabled(), ButtonFace());
  EXPECT_EQ(lamp.Color(), ButtonFace());
  EXPECT_TRUE(lamp.Caption().isEmpty());
}

TEST(LedPanel, TriggerLightsForOneTickThenGoesOff) {
  Lamp lamp;
  lamp.SetInterval(250);
  lamp.Trigger();
  EXPECT_EQ(lamp.LedType(), ltTrigger);
  EXPECT_EQ(lamp.Color(), kRed);
  EXPECT_TRUE(lamp.BlinkTimer().isActive());
  // Stands in for the timer's timeout, so the 250 ms never have to pass.
  lamp.TimerTick();
  EXPECT_EQ(lamp.LedType(), ltOff);
  EXPECT_FALSE(lamp.Lit());
  EXPECT_EQ(lamp.Color(), kLime);
  EXPECT_FALSE(lamp.BlinkTimer().isActive());
}

TEST(LedPanel, RealTimerEndsTheFlash) {
  Lamp lamp;
  lamp.SetInterval(20);
  lamp.Trigger();
  QTRY_VERIFY_WITH_TIMEOUT(lamp.LedType() == ltOff, 5000);
  EXPECT_EQ(lamp.Color(), kLime);
}

TEST(LedPanel, RetriggerRestartsTheInterval) {
  Lamp lamp;
  lamp.SetInterval(10000);
  lamp.Trigger();
  // Sleeps without running events. About 9800 of the 10000 ms are then left, and a restart brings
  // the figure back near 10000, well clear of timing noise.
  QThread::msleep(200);
  QTest::qWait(1);  // lets the event loop see the time that has passed
  const int before = lamp.BlinkTimer().remainingTime();
  lamp.Trigger();
  EXPECT_GT(lamp.BlinkTimer().remainingTime(), before);

  // A stream of triggers closer together than the interval keeps the lamp lit throughout.
  lamp.SetInterval(2000);
  for (int i = 0; i < 20; ++i) {
    lamp.Trigger();
    QTest::qWait(10);
    ASSERT_TRUE(lamp.Lit());
  }
  // Shortens the interval so that the last flash ends soon; the 5 s below is only a ceiling for a
  // slow machine.
  lamp.SetInterval(20);
  lamp.Trigger();
  QTRY_VERIFY_WITH_TIMEOUT(!lamp.Lit(), 5000);
}

TEST(LedPanel, ModeWrites) {
  Lamp lamp;
  lamp.SetInterval(10000);

  // The current mode written again changes nothing: the blink timer is not restarted.
  lamp.SetBlinking(true);
  QThread::msleep(200);
  QTest::qWait(1);
  const int left = lamp.BlinkTimer().remainingTime();
  lamp.SetLedType(ltBlink);
  // At most, not less: both readings may fall in the same millisecond. A restarted timer would
  // read about 200 ms more.
  EXPECT_LE(lamp.BlinkTimer().remainingTime(), left);

  // ... except ltTrigger, which flashes again.
  lamp.Trigger();
  QThread::msleep(200);
  QTest::qWait(1);
  const int flash_left = lamp.BlinkTimer().remainingTime();
  lamp.SetLedType(ltTrigger);
  EXPECT_GT(lamp.BlinkTimer().remainingTime(), flash_left);

  // LedOn false on a blinking lamp stops the blink and turns it off.
  lamp.SetBlinking(true);
  lamp.SetLedOn(false);
  EXPECT_EQ(lamp.LedType(), ltOff);
  EXPECT_FALSE(lamp.BlinkTimer().isActive());
  EXPECT_EQ(lamp.Color(), kLime);

  // Blinking false on a steadily lit lamp turns it off.
  lamp.SetLedOn(true);
  EXPECT_EQ(lamp.Color(), kRed);
  EXPECT_FALSE(lamp.BlinkTimer().isActive());
  lamp.SetBlinking(false);
  EXPECT_EQ(lamp.LedType(), ltOff);
  EXPECT_EQ(lamp.Color(), kLime);
}

TEST(LedPanel, BlinkStartsLitAndTogglesOnEachTick) {
  Lamp lamp;
  lamp.SetBlinking(true);
  EXPECT_TRUE(lamp.Lit());
  EXPECT_TRUE(lamp.BlinkTimer().isActive());
  // The lamp starts lit, so the first tick darkens it, the second lights it and the third darkens
  // it again, with the timer running throughout.
  const bool expected[] = {false, true, false};
  for (bool lit : expected) {
    lamp.TimerTick();
    EXPECT_EQ(lamp.Lit(), lit);
    EXPECT_EQ(lamp.Color(), lit ? kRed : kLime);
    EXPECT_TRUE(lamp.BlinkTimer().isActive());
  }
}

TEST(LedPanel, DisablingStopsTheTimerAndKeepsTheMode) {
  // Both timed modes are tried because they part at the tick after re-enabling: a blink goes dark
  // but stays a blink, while a flash ends in ltOff. Either way the off colour shows.
  for (TLedType mode : {ltBlink, ltTrigger}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Lamp lamp;
    lamp.SetLedType(mode);
    lamp.SetEnabled(false);
    EXPECT_FALSE(lamp.isEnabled());
    // The mode must outlive the disabling, since enabling again is expected to light the lamp and
    // restart its timer with no new mode write.
    EXPECT_EQ(lamp.LedType(), mode);
    EXPECT_EQ(lamp.Color(), kGrey);
    EXPECT_FALSE(lamp.BlinkTimer().isActive());

    lamp.SetEnabled(true);
    EXPECT_EQ(lamp.Color(), kRed);
    EXPECT_TRUE(lamp.BlinkTimer().isActive());
    lamp.TimerTick();
    EXPECT_EQ(lamp.LedType(), mode == ltBlink ? ltBlink : ltOff);
    EXPECT_EQ(lamp.Color(), kLime);
  }
}

TEST(LedPanel, ZeroIntervalFlashStaysLit) {
  Lamp lamp;
  // With no interval there is no timer to end the flash, so it holds until the mode is written.
  // The wait gives the event loop a chance to deliver a stray tick.
  lamp.SetInterval(0);
  lamp.Trigger();
  EXPECT_FALSE(lamp.BlinkTimer().isActive());
  QTest::qWait(50);
  EXPECT_TRUE(lamp.Lit());
  lamp.SetLedType(ltOff);
  EXPECT_EQ(lamp.Color(), kLime);
}

// An interval set to 0 while the lamp blinks or flashes stops its timer (it does not tick on
// every pass of the event loop); a later interval starts it again.
TEST(LedPanel, IntervalZeroWhileRunningHoldsTheLamp) {
  for (TLedType type : {ltBlink, ltTrigger}) {
    Lamp lamp;
    lamp.SetInterval(20);
    lamp.SetLedType(type);
    lamp.SetInterval(0);
    EXPECT_FALSE(lamp.BlinkTimer().isActive());
    const bool lit = lamp.Lit();
    // Four of the former 20 ms periods: a flash whose timer still ran would have ended by now and
    // changed the mode.
    QTest::qWait(80);
    EXPECT_EQ(lamp.Lit(), lit);
    EXPECT_EQ(lamp.LedType(), type);
    lamp.SetInterval(20);
    EXPECT_TRUE(lamp.BlinkTimer().isActive());
    // Only a flash ends by itself, so only here can the resumed timer be seen to finish its work;
    // a blink is checked by its active timer alone.
    if (type == ltTrigger) {
      QTRY_COMPARE_WITH_TIMEOUT(lamp.LedType(), ltOff, 1000);
      EXPECT_FALSE(lamp.Lit());
    }
  }
}

TEST(LedPanel, ClickTogglesWithAutoToggleAndAlwaysSignals) {
  struct Case {
    bool auto_toggle;
    TLedType before, after;
  } cases[] = {
      {true, ltBlink, ltOn},   {true, ltOn, ltOff},       {true, ltOff, ltOn},
      {true, ltTrigger, ltOn}, {false, ltBlink, ltBlink},
  };
  for (const Case& c : cases) {
    Lamp lamp;
    lamp.SetAutoToggle(c.auto_toggle);
    lamp.SetLedType(c.before);
    // A value no case expects, so the check on `seen` fails if the signal never arrives.
    TLedType seen = static_cast<TLedType>(99);
    // Reads the mode at the moment of the signal, which shows the order of toggle and signal and
    // not just the end state.
    QObject::connect(&lamp, &TLedPanel::clicked, [&] { seen = lamp.LedType(); });
    QTest::mouseClick(&lamp, Qt::LeftButton);
    EXPECT_EQ(lamp.LedType(), c.after);
    EXPECT_EQ(seen, c.after) << "clicked() fires after the toggle";
  }
}

TEST(LedPanel, CaptionTriggersOnlyWhenChangedAndAutoTrigger) {
  Lamp lamp;
  lamp.SetCaption("TX");
  EXPECT_EQ(lamp.Caption(), "TX");
  EXPECT_EQ(lamp.LedType(), ltOff);

  lamp.SetAutoTrigger(true);
  // The same text with auto-trigger now on: only the change is lacking, so this pins down that
  // condition by itself. "RX" then meets both.
  lamp.SetCaption("TX");
  EXPECT_EQ(lamp.LedType(), ltOff);
  lamp.SetCaption("RX");
  EXPECT_EQ(lamp.LedType(), ltTrigger);
}

// Counts paints so that a test can tell an immediate repaint from a later one.
struct CountingLamp : TLedPanel {
  int paints = 0;
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    TLedPanel::paintEvent(e);
  }
};

TEST(LedPanel, ColourWritesRepaintOnlyOnChange) {
  CountingLamp lamp;
  lamp.show();
  // Lets the paints caused by show() happen first, so that they don't count against the baseline
  // taken below.
  QApplication::processEvents();
  lamp.SetForceRedraw(true);

  int paints = lamp.paints;
  // The lamp is in its default off mode, so the off colour is the one on display. No events run
  // before the count is read, so only a direct repaint can raise it.
  lamp.SetColorOff(kLime);
  EXPECT_EQ(lamp.Color(), kLime);
  EXPECT_EQ(lamp.paints, paints + 1) << "ForceRedraw repaints at once";
  lamp.SetColorOff(kLime);
  // Flushes deferred updates, so that a repaint merely scheduled by the repeated write would show
  // up in the count too.
  QApplication::processEvents();
  EXPECT_EQ(lamp.paints, paints + 1) << "same colour: no update";

  lamp.SetForceRedraw(false);
  paints = lamp.paints;
  lamp.SetColorOff(kGrey);
  // Without ForceRedraw the paint waits for the event loop: none yet here, at least one once the
  // wait below runs events.
  EXPECT_EQ(lamp.paints, paints);
  QTRY_VERIFY_WITH_TIMEOUT(lamp.paints > paints, 5000);
}

}  // namespace
}  // namespace velta
