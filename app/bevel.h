// The line above the board's bottom row (the board's documented interface fixes the name
// TBevel).
//
// Threads: GUI thread only.
#pragma once

#include <QWidget>

namespace clapdeck {

// A line along the top edge of its rectangle.
class TBevel : public QWidget {
    Q_OBJECT
public:
    explicit TBevel(QWidget* parent = nullptr) : QWidget(parent) { }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace clapdeck
