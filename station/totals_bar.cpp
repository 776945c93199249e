#include "totals_bar.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

namespace velta::station {

QString ImageText(const QString& name, uint64_t bytes, const QString& sha256) {
  return QStringLiteral("Image: %1, %2 bytes, SHA-256 %3")
      .arg(name)
      .arg(bytes)
      .arg(sha256.left(12));
}

QString TotalsText(const TotalsView& totals) {
  const QString yield = totals.first_pass_yield < 0
                            ? QStringLiteral("-")
                            : QStringLiteral("%1 %").arg(totals.first_pass_yield * 100, 0, 'f', 1);
  return QStringLiteral("Done %1   Errors %2   First-pass yield %3   Boards per hour %4")
      .arg(totals.done)
      .arg(totals.errors)
      .arg(yield)
      .arg(std::lround(totals.boards_per_hour));
}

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

TotalsBar::TotalsBar(QWidget* parent)
    : QWidget(parent), image_(new QLabel(this)), totals_(new QLabel(this)), log_(new QLabel(this)) {
  QFont big = font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(2);
  for (QLabel* label : {image_, totals_, log_}) {
    label->setFont(big);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
  }
  QFont bold = big;
  bold.setBold(true);
  totals_->setFont(bold);
  SetTotals({});
  SetLog({});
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
  return image_->text() + QLatin1Char('\n') + totals_->text() + QLatin1Char('\n') + log_->text();
}

}  // namespace velta::station
