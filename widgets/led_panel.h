// An indicator lamp: a framed panel whose background colour shows off, on, blinking, or lit for
// one interval after a trigger. The blink and the end of a flash are driven by a QTimer.
#pragma once

#include <QColor>
#include <QLabel>
#include <QTimer>
#include <cstdint>

namespace velta {

enum TLedType : uint8_t { ltOff = 0, ltOn = 1, ltBlink = 2, ltTrigger = 3 };

class TLedPanel : public QLabel {
  Q_OBJECT

 public:
  explicit TLedPanel(QWidget* parent = nullptr);
  ~TLedPanel() override;

  // Lights the lamp for one Interval, whatever the current mode; a running flash restarts.
  void Trigger();

  bool AutoToggle() const { return auto_toggle_; }
  void SetAutoToggle(bool value) { auto_toggle_ = value; }
  bool AutoTrigger() const { return auto_trigger_; }
  void SetAutoTrigger(bool value) { auto_trigger_ = value; }
  bool ForceRedraw() const { return force_redraw_; }
  void SetForceRedraw(bool value) { force_redraw_ = value; }

  bool LedOn() const { return led_type_ == ltOn; }
  void SetLedOn(bool value) { SetLedType(value ? ltOn : ltOff); }
  bool Blinking() const { return led_type_ == ltBlink; }
  void SetBlinking(bool value) { SetLedType(value ? ltBlink : ltOff); }
  TLedType LedType() const { return led_type_; }
  // Stores and applies a new mode; the current mode again is ignored, except ltTrigger.
  void SetLedType(TLedType value);

  QColor ColorOn() const { return color_on_; }
  void SetColorOn(const QColor& value);
  QColor ColorOff() const { return color_off_; }
  void SetColorOff(const QColor& value);
  QColor ColorDisabled() const { return color_disabled_; }
  void SetColorDisabled(const QColor& value);

  // The lamp's own enabled state; a change is passed to the widget and re-applies the mode.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);

  // Blink half-period and flash length in milliseconds; 0 means the timer never ticks.
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t value);

  QString Caption() const { return text(); }
  // Sets the text; with AutoTrigger a changed text also triggers a flash.
  void SetCaption(const QString& value);

  // Whether the lamp is lit right now, and the background colour it shows.
  bool Lit() const { return lit_; }
  QColor Color() const { return color_; }
  const QTimer& BlinkTimer() const { return *blink_timer_; }

  // A click on the panel: toggles between on and off when AutoToggle, then emits clicked().
  virtual void Click();
  // The tick of BlinkTimer; public so that tests can step the lamp without waiting.
  void TimerTick();

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void ApplyLedType();
  void UpdateColor();
  void SetColorField(QColor& field, const QColor& value);

  QTimer* blink_timer_;
  bool force_redraw_ = false;
  TLedType led_type_ = ltOff;
  bool lit_ = false;
  QColor color_on_;
  QColor color_off_;
  QColor color_disabled_;
  uint32_t interval_ = 500;
  bool timer_on_ = false;  // the blink timer counts (it only ticks while interval_ is not 0)
  bool enabled_ = true;
  bool auto_toggle_ = false;
  bool auto_trigger_ = false;
  QColor color_;  // the background now shown
};

}  // namespace velta
