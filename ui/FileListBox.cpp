#include "FileListBox.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "Design.h"

namespace vantrel::ui {
namespace {

// Sizes every entry at the list's scroll extent. The scroll bar then follows from the entries'
// size through the view's own layout, which nothing overrides afterwards: forcing the bar's range
// after that layout made it hide and show the bar in turn without end.
class ExtentDelegate : public QStyledItemDelegate {
public:
    explicit ExtentDelegate(const FileListBox& list) : QStyledItemDelegate(const_cast<FileListBox*>(&list)), list_(list) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(list_.ScrollExtent());
        return size;
    }

private:
    const FileListBox& list_;
};

}  // namespace

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextElideMode(Qt::ElideNone);
    setUniformItemSizes(true);
    setItemDelegate(new ExtentDelegate(*this));
}

void FileListBox::SetScrollExtent(int pixels) {
    if (pixels == extent_) return;
    extent_ = pixels;
    scheduleDelayedItemsLayout();
}

QString FileListBox::EmptyHint() { return QStringLiteral("Drop pictures here, or use File > Load Files"); }

void FileListBox::paintEvent(QPaintEvent* event) {
    QListWidget::paintEvent(event);
    if (count() > 0) return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.setFont(DesignFont());
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     EmptyHint());
}

void FileListBox::mousePressEvent(QMouseEvent* event) {
    QListWidget::mousePressEvent(event);
    emit MousePressed(event);
}

void FileListBox::keyPressEvent(QKeyEvent* event) {
    emit KeyPressed(event);
    QListWidget::keyPressEvent(event);
}

void FileListBox::contextMenuEvent(QContextMenuEvent* event) { emit ContextMenuRequested(event->globalPos()); }

}  // namespace vantrel::ui
