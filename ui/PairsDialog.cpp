/*
 * Builds the Colour Pairs dialog and edits its list. The panel's pair is held apart in panel_ and
 * always shown as row 0, and the pairs in more_ as rows 1 onward, so row r stands for more_[r -
 * 1]. Each button edits more_; then Fill rebuilds the whole list and selects the row the edited
 * pair now takes. FollowSelection enables the buttons according to that row.
 */
#include "PairsDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vantrel::ui {

bool MovePair(std::vector<ColorPair>& pairs, std::size_t index, int delta) {
    const std::ptrdiff_t to = std::ptrdiff_t(index) + delta;
    // Both places must lie in the list: with three pairs, index 2 and delta 1 give 3, so the call
    // fails.
    if (index >= pairs.size() || to < 0 || to >= std::ptrdiff_t(pairs.size())) return false;
    const ColorPair moved = pairs[index];
    pairs.erase(pairs.begin() + std::ptrdiff_t(index));
    // Erases, then inserts at the target: index 0 with delta 1 turns A, B, C into B, A, C.
    pairs.insert(pairs.begin() + to, moved);
    return true;
}

namespace {

QString ColourText(ColorRGB c) {
    return QStringLiteral("%1, %2, %3 (#%4)")
        .arg(c.Red)
        .arg(c.Green)
        .arg(c.Blue)
        .arg(QStringLiteral("%1").arg((unsigned(c.Red) << 16) | (unsigned(c.Green) << 8) | c.Blue, 6, 16, QLatin1Char('0')).toUpper());
}

// FROM's swatch beside TO's, each framed.
QIcon PairIcon(const ColorPair& pair) {
    // Sized to the list's 34 x 16 icon size: FROM's swatch at x 0, TO's at x 18, with a gap
    // between.
    QPixmap icon(34, 16);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setPen(QColor(96, 96, 96));
    painter.setBrush(QColor(pair.From.Red, pair.From.Green, pair.From.Blue));
    painter.drawRect(0, 0, 15, 15);
    painter.setBrush(QColor(pair.To.Red, pair.To.Green, pair.To.Blue));
    painter.drawRect(18, 0, 15, 15);
    return QIcon(icon);
}

}  // namespace

QString PairsDialog::PairText(const ColorPair& pair) {
    return QStringLiteral("%1 to %2").arg(ColourText(pair.From), ColourText(pair.To));
}

PairsDialog::PairsDialog(const ColorPair& panel, std::vector<ColorPair> more, QWidget* parent)
    : QDialog(parent), panel_(panel), more_(std::move(more)) {
    setObjectName("PairsDialog");
    setWindowTitle(QStringLiteral("Colour Pairs"));
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(QStringLiteral("Each pixel takes the TO colour of the first pair whose FROM it matches."), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* middle = new QHBoxLayout;
    List = new QListWidget(this);
    List->setObjectName("PairList");
    List->setIconSize(QSize(34, 16));
    // Wide enough for a pair of the longest numbers beside its swatches, without scrolling.
    const QString widest = PairText({{255, 255, 255}, {255, 255, 255}}) + QStringLiteral("   (the panel's pair)");
    List->setMinimumWidth(List->fontMetrics().horizontalAdvance(widest) + 34 + 48);
    middle->addWidget(List, 1);
    auto* buttons = new QVBoxLayout;
    AddButton = new QPushButton(QStringLiteral("Add"), this);
    AddButton->setToolTip(QStringLiteral("Adds the panel's FROM and TO as the last pair"));
    RemoveButton = new QPushButton(QStringLiteral("Remove"), this);
    UpButton = new QPushButton(QStringLiteral("Move Up"), this);
    DownButton = new QPushButton(QStringLiteral("Move Down"), this);
    for (QPushButton* button : {AddButton, RemoveButton, UpButton, DownButton}) {
        // Not auto-default, so that Enter reaches OK rather than whichever side button last had
        // the focus.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    middle->addLayout(buttons);
    layout->addLayout(middle);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(AddButton, &QPushButton::clicked, this, [this] { Add(); });
    connect(RemoveButton, &QPushButton::clicked, this, [this] { Remove(); });
    connect(UpButton, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(DownButton, &QPushButton::clicked, this, [this] { Move(1); });
    connect(List, &QListWidget::currentRowChanged, this, [this] { FollowSelection(); });
    // Row 0 is selected: the panel's pair.
    Fill(0);
}

void PairsDialog::Fill(int selected) {
    List->clear();
    auto* first = new QListWidgetItem(PairIcon(panel_), PairText(panel_) + QStringLiteral("   (the panel's pair)"), List);
    first->setToolTip(QStringLiteral("Changed on the panel; always the first pair"));
    for (const ColorPair& pair : more_) new QListWidgetItem(PairIcon(pair), PairText(pair), List);
    List->setCurrentRow(selected);
    FollowSelection();
}

void PairsDialog::FollowSelection() {
    const int row = List->currentRow();
    const bool other = row >= 1;
    RemoveButton->setEnabled(other);
    // Move Up needs row 2 or later, since row 1 already comes first after the panel's pair, and
    // that pair never moves.
    UpButton->setEnabled(row >= 2);
    DownButton->setEnabled(other && row + 1 < List->count());
    // kMaxColorPairs counts the panel's pair as well.
    AddButton->setEnabled(1 + more_.size() < kMaxColorPairs);
}

void PairsDialog::Add() {
    if (1 + more_.size() >= kMaxColorPairs) return;
    more_.push_back(panel_);
    // more_.size() is the new pair's row, because row 0 is the panel's.
    Fill(int(more_.size()));
}

void PairsDialog::Remove() {
    const int row = List->currentRow();
    if (row < 1) return;
    more_.erase(more_.begin() + (row - 1));
    // Selects the row that took the removed pair's place, or else the new last one. Removing row 3
    // of three extra pairs selects row 2; removing the only one selects the panel's row 0.
    Fill(std::min(row, int(more_.size())));
}

void PairsDialog::Move(int delta) {
    const int row = List->currentRow();
    // row - 1 is the index in more_. Row 1 with delta -1 gives -1 and fails, so the panel's pair
    // never moves. The selection follows the moved pair to row + delta.
    if (row < 1 || !MovePair(more_, std::size_t(row - 1), delta)) return;
    Fill(row + delta);
}

}  // namespace vantrel::ui
