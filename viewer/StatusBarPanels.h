#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

class QLabel;
class QTimer;

namespace dv {

// A status bar of numbered panels (from 1), each with a text and a tool-tip.
// The last panel is a clock kept by the bar itself. A double click on a panel
// reports its number.
class StatusBarPanels : public QWidget {
    Q_OBJECT
public:
    explicit StatusBarPanels(int panelCount = 8, QWidget* parent = nullptr);

    int PanelCount() const;
    // Out-of-range panel numbers are ignored (reads give "").
    QString PanelText(int panel) const;
    void SetPanelText(int panel, const QString& text);
    QString PanelToolTip(int panel) const;
    void SetPanelToolTip(int panel, const QString& toolTip);
    // Fixed width in pixels; 0 lets the panel share the free space.
    void SetPanelWidth(int panel, int width);
    // Width in pixels a panel needs to show `text` whole (frame and margins
    // included), in the bar's font.
    int WidthFor(const QString& text) const;
    QLabel* Panel(int panel) const;

Q_SIGNALS:
    void PanelDblClick(int panel);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void UpdateClock();

    QVector<QLabel*> panels_;
    QTimer* clock_ = nullptr;
};

} // namespace dv
