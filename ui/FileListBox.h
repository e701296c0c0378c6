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

    // What an entry says of the pixels the settings change in its file, at the right of the list:
    // nothing (None), its name in grey while the count is not known yet (Unknown), "1,204 px" or
    // "no match" (Counted), "cannot be read" (Failed, the reason in the entry's tip).
    enum class CountState { None, Unknown, Counted, Failed };
    static constexpr int kCountStateRole = Qt::UserRole + 1;  // a CountState, as int
    static constexpr int kCountTextRole = Qt::UserRole + 2;   // the text shown
    static constexpr int kMatchesRole = Qt::UserRole + 3;     // the count, for Counted
    void SetCount(int row, CountState state, const QString& text = {}, const QString& tip = {},
                  quint64 matches = 0);
    CountState CountOf(int row) const;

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
