#include "FileListBox.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

namespace vantrel::ui {

FileListBox::FileListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextElideMode(Qt::ElideNone);
    setUniformItemSizes(true);
}

void FileListBox::SetScrollExtent(int pixels) {
    extent_ = pixels;
    updateGeometries();
}

void FileListBox::updateGeometries() {
    QListWidget::updateGeometries();
    // Sideways, the list scrolls as far as the extent says, whatever its entries' widths.
    QScrollBar* bar = horizontalScrollBar();
    bar->setRange(0, std::max(0, extent_ - viewport()->width()));
    bar->setPageStep(viewport()->width());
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
