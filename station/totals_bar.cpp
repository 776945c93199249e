/*
 * Turns plain figures about the image, the session and the log into lines of text, each shown in
 * its own label. The free functions work from their arguments alone, and the setters hand their
 * results to the labels. Besides the labels, the bar keeps just the text size and whether the log
 * line is styled as a warning, so that unchanged values skip restyling.
 */
#include "totals_bar.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velta::station {

QString ImageText(const QString& name, uint64_t bytes, const QString& sha256) {
  return QStringLiteral("Image: %1, %2 bytes, SHA-256 %3")
      .arg(name)
      .arg(bytes)
      .arg(sha256.left(12));
}

// A negative yield means no board yet and shows as "-"; 0.973 shows as "97.3 %".
QString TotalsText(const TotalsView& totals) {
  const QString yield = totals.first_pass_yield < 0
                            ? QStringLiteral("-")
                            : QStringLiteral("%1 %").arg(totals.first_pass_yield * 100, 0, 'f', 1);
  QString text = QStringLiteral("Session: done %1   failed %2").arg(totals.done).arg(totals.failed);
  // Said only when there were: no board was tried on those runs.
  if (totals.bench_faults > 0)
    text += QStringLiteral("   bench faults %1").arg(totals.bench_faults);
  // The two-argument arg() fills both places in one pass, so a percent sign in the inserted text
  // is not taken for a marker.
  return text + QStringLiteral("   first-pass yield %1   %2")
                    .arg(yield, QString::fromStdString(totals.rate));
}

// Spooled rows take precedence over a problem: with both, the line gives the row count and the
// problem is left to the tooltip set in SetLog.
QString LogText(const LogView& log) {
  if (log.target.isEmpty()) return QStringLiteral("Log: none");
  QString text = QStringLiteral("Log: %1").arg(log.target);
  if (log.spooled > 0) {
    text += QStringLiteral(" - %1 row(s) spooled, delivered when the log is back").arg(log.spooled);
  } else if (!log.problem.isEmpty()) {
    text += QStringLiteral(" - ") + log.problem;
  } else {
    text += QStringLiteral(" - ok");
  }
  return text;
}

int TotalsPixels(int window_height) {
  // 20 px in a window of 720 lines, 30 px in one of 1080: about the tiles' text of 8 slots.
  return std::clamp(window_height / 36, 14, 40);
}

TotalsBar::TotalsBar(QWidget* parent)
    : QWidget(parent),
      image_(new QLabel(this)),
      totals_(new QLabel(this)),
      log_(new QLabel(this)),
      continuous_(new QLabel(QString::fromLatin1(kContinuousText), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(2);
  continuous_->setStyleSheet(
      QStringLiteral("background: #e0a800; color: #101418; font-weight: bold; padding: 2px 6px;"));
  // Hidden explicitly, otherwise it would appear together with the bar.
  continuous_->hide();
  for (QLabel* label : {continuous_, image_, totals_, log_}) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
  }
  // Height 0 clamps to 14 px, which differs from the initial 0, so the labels get their fonts
  // here.
  ScaleTo(0);
  SetTotals({});
  SetLog({});
}

void TotalsBar::ScaleTo(int window_height) {
  const int pixels = TotalsPixels(window_height);
  // Heights 720 to 755 all give 20 px, so most small resizes stop here.
  if (pixels == pixels_) return;
  pixels_ = pixels;
  QFont font = this->font();
  font.setPixelSize(pixels);
  for (QLabel* label : {continuous_, image_, log_}) label->setFont(font);
  // Bold is set after the other labels took their copy of the font, so only the totals stand out.
  font.setBold(true);
  totals_->setFont(font);
}

void TotalsBar::SetContinuous(bool on) {
  continuous_->setVisible(on);
}

void TotalsBar::SetImage(const QString& name, uint64_t bytes, const QString& sha256) {
  image_->setText(ImageText(name, bytes, sha256));
  image_->setToolTip(QStringLiteral("SHA-256 ") + sha256);
}

void TotalsBar::SetTotals(const TotalsView& totals) {
  totals_->setText(TotalsText(totals));
}

void TotalsBar::SetLog(const LogView& log) {
  log_->setText(LogText(log));
  // Rows waiting in the spool are the one log state an operator must notice. (A style sheet
  // is set only when it changes: setting one restyles the label.)
  const bool warn = log.spooled > 0 || !log.problem.isEmpty();
  if (warn != log_warns_) {
    log_warns_ = warn;
    log_->setStyleSheet(warn ? QStringLiteral("color: #a04000; font-weight: bold;") : QString());
  }
  log_->setToolTip(log.problem);
}

QString TotalsBar::Text() const {
  QString text =
      image_->text() + QLatin1Char('\n') + totals_->text() + QLatin1Char('\n') + log_->text();
  // isHidden() tells the label's own state; isVisible() would also be false while the window is
  // not shown.
  if (!continuous_->isHidden()) text.prepend(continuous_->text() + QLatin1Char('\n'));
  return text;
}

}  // namespace velta::station
