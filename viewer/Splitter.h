#pragma once

#include <QWidget>

class QSplitter;

namespace dv {

// A three-pane splitter: pane 0 top left, pane 1 bottom left, pane 2 the rest
// on the right. Panes 0 and 1 share one column, so they have the same width.
// Sizes are in pixels.
class Splitter : public QWidget {
    Q_OBJECT
public:
    explicit Splitter(QWidget* parent = nullptr);

    // The container widget of a pane (0 to 2); put the pane's control in it.
    QWidget* Pane(int pane) const;

    int PaneWidth(int pane) const;
    int PaneHeight(int pane) const;
    // Pane 0 and 1 widths set the left column; pane 2's width is what is left.
    void SetPaneWidth(int pane, int width);
    // Heights of panes 0 and 1 split the left column.
    void SetPaneHeight(int pane, int height);

Q_SIGNALS:
    // The user moved a divider, or the panes changed size with the window.
    void PanesResized();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void FitToSize();

    QSplitter* outer_ = nullptr;
    QSplitter* left_ = nullptr;
    QWidget* panes_[3] = {nullptr, nullptr, nullptr};
};

} // namespace dv
