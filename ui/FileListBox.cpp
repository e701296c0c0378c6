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

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        using State = FileListBox::CountState;
        const auto state = State(index.data(FileListBox::kCountStateRole).toInt());
        QStyleOptionViewItem named = option;
        // A name whose count is still coming is grey.
        if (state == State::Unknown)
            named.palette.setColor(QPalette::Text, option.palette.color(QPalette::Disabled, QPalette::Text));
        QStyledItemDelegate::paint(painter, named, index);
        if (state != State::Counted && state != State::Failed) return;

        // The count sits at the right of the visible part of the list, whichever way it is
        // scrolled, on the entry's own background so that the name under it does not show through.
        const QString text = index.data(FileListBox::kCountTextRole).toString();
        const bool selected = option.state & QStyle::State_Selected;
        const bool unmatched = state == State::Failed || index.data(FileListBox::kMatchesRole).toULongLong() == 0;
        const QFontMetrics metrics(option.font);
        const int right = list_.viewport()->width() - 2;
        const int width = metrics.horizontalAdvance(text) + 8;
        const QRect box(right - width, option.rect.top(), width, option.rect.height());
        painter->save();
        painter->fillRect(box, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
        painter->setPen(selected    ? option.palette.color(QPalette::HighlightedText)
                        : unmatched ? QColor(0xB0, 0x20, 0x10)
                                    : QColor(0x1A, 0x5F, 0xB4));
        painter->setFont(option.font);
        painter->drawText(box.adjusted(4, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, text);
        painter->restore();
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

void FileListBox::SetCount(int row, CountState state, const QString& text, const QString& tip, quint64 matches) {
    QListWidgetItem* entry = item(row);
    if (entry == nullptr) return;
    entry->setData(kCountStateRole, int(state));
    entry->setData(kCountTextRole, text);
    entry->setData(kMatchesRole, matches);
    entry->setToolTip(tip);
}

FileListBox::CountState FileListBox::CountOf(int row) const {
    const QListWidgetItem* entry = item(row);
    return entry == nullptr ? CountState::None : CountState(entry->data(kCountStateRole).toInt());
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
