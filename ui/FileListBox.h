#pragma once
// The list box of the file list: several entries can be selected, and it scrolls sideways up to
// an extent set from outside (in pixels), not up to its widest entry.

#include <QListWidget>

namespace vantrel::ui {

class FileListBox : public QListWidget {
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr);

    // Every entry is laid out this many pixels wide, so the list's own layout scrolls sideways
    // exactly that far (once there are entries) and decides on its scroll bar by itself.
    void SetScrollExtent(int pixels);
    int ScrollExtent() const { return extent_; }

    // Shown, light, in the empty list.
    static QString EmptyHint();

signals:
    // After the list's own handling of a mouse press (selection, current entry).
    void MousePressed(QMouseEvent* event);
    // Before the list's own handling of a key (so an arrow key has not yet moved the selection).
    void KeyPressed(QKeyEvent* event);
    void ContextMenuRequested(const QPoint& globalPos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int extent_ = 0;
};

}  // namespace vantrel::ui
