#include "led_panel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>
#include <algorithm>
#include <climits>

namespace velta {

namespace {

QColor ButtonFace() {
  return QApplication::palette().color(QPalette::Button);
}

}  // namespace

TLedPanel::TLedPanel(QWidget* parent) : QLabel(parent), blink_timer_(new QTimer(this)) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setAlignment(Qt::AlignCenter);
  color_on_ = color_off_ = color_disabled_ = ButtonFace();
  // No colour is applied here: the panel keeps the default panel colour until the first update.
  color_ = ButtonFace();
  blink_timer_->setSingleShot(false);
  blink_timer_->setTimerType(Qt::PreciseTimer);
  blink_timer_->setInterval(static_cast<int>(interval_));
  connect(blink_timer_, &QTimer::timeout, this, &TLedPanel::TimerTick);
  enabled_ = isEnabled();
}

TLedPanel::~TLedPanel() {
  delete blink_timer_;
  blink_timer_ = nullptr;
}

void TLedPanel::Trigger() {
  led_type_ = ltTrigger;
  ApplyLedType();
}

void TLedPanel::SetLedType(TLedType value) {
  if (value != led_type_ || value == ltTrigger) {
    led_type_ = value;
    ApplyLedType();
  }
}

void TLedPanel::SetColorField(QColor& field, const QColor& value) {
  if (field == value) return;
  field = value;
  UpdateColor();
}

void TLedPanel::SetColorOn(const QColor& value) {
  SetColorField(color_on_, value);
}
void TLedPanel::SetColorOff(const QColor& value) {
  SetColorField(color_off_, value);
}
void TLedPanel::SetColorDisabled(const QColor& value) {
  SetColorField(color_disabled_, value);
}

void TLedPanel::SetEnabled(bool value) {
  if (value == enabled_) return;
  setEnabled(value);
  enabled_ = value;
  ApplyLedType();
}

void TLedPanel::SetInterval(uint32_t value) {
  interval_ = value;
  // QTimer takes an int; anything longer than INT_MAX ms (about 24 days) is the same in practice.
  // A running QTimer set to 0 ms would fire on every pass of the event loop, where the lamp's
  // timer of 0 never ticks: it is stopped then, and runs again once the interval is not 0.
  blink_timer_->setInterval(static_cast<int>(std::min<uint32_t>(value, INT_MAX)));
  if (timer_on_) {
    if (value == 0) {
      blink_timer_->stop();
    } else {
      blink_timer_->start();
    }
  }
}

void TLedPanel::SetCaption(const QString& value) {
  if (value == text()) return;
  setText(value);
  if (auto_trigger_) Trigger();
}

void TLedPanel::Click() {
  if (enabled_ && auto_toggle_) {
    led_type_ = led_type_ == ltOn ? ltOff : ltOn;
    ApplyLedType();
  }
  emit clicked();
}

void TLedPanel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Click();
}

void TLedPanel::ApplyLedType() {
  blink_timer_->stop();
  timer_on_ = false;
  switch (led_type_) {
    case ltOff:
      lit_ = false;
      break;
    case ltOn:
      lit_ = true;
      break;
    case ltBlink:
    case ltTrigger:
      lit_ = true;
      // A QTimer of 0 ms would fire on every pass of the event loop; a lamp timer of 0 never
      // ticks, so it is simply not started.
      timer_on_ = enabled_;
      if (timer_on_ && interval_ != 0) blink_timer_->start();
      break;
  }
  UpdateColor();
}

void TLedPanel::TimerTick() {
  if (led_type_ != ltBlink) {
    blink_timer_->stop();
    timer_on_ = false;
  }
  switch (led_type_) {
    case ltBlink:
      lit_ = !lit_;
      UpdateColor();
      break;
    case ltTrigger:
      led_type_ = ltOff;
      lit_ = false;
      UpdateColor();
      break;
    case ltOff:
    case ltOn:
      break;
  }
}

void TLedPanel::UpdateColor() {
  const QColor wanted = !enabled_ ? color_disabled_ : (lit_ ? color_on_ : color_off_);
  if (wanted == color_) return;
  color_ = wanted;
  QPalette pal = palette();
  pal.setColor(QPalette::Window, wanted);
  setPalette(pal);
  setAutoFillBackground(true);
  if (force_redraw_) repaint();
}

}  // namespace velta
