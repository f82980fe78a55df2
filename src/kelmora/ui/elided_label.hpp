// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QLabel>

namespace kelmora::ui {

// A one-line label that keeps its whole text (text() is unchanged) but draws only what fits its width,
// cut with "…" at the end, and asks for no more width than it is given.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // What the label shows at its current width.
  QString shown_text() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelmora::ui
