#pragma once
// The Colour Pairs dialog: the FROM -> TO pairs CHANGE runs in one pass, in the order a pixel is
// compared with them. The panel's pair is always the first and is changed on the panel; the
// others are added from the panel as it stands, removed and moved.

#include <QDialog>
#include <cstddef>
#include <vector>

#include "Picture.h"

class QListWidget;
class QPushButton;

namespace vantrel::ui {

// Moves pair `index` of `pairs` by `delta` places; false, changing nothing, when either place lies
// outside the list.
bool MovePair(std::vector<ColorPair>& pairs, std::size_t index, int delta);

class PairsDialog : public QDialog {
    Q_OBJECT
public:
    // Starts with the panel's pair and the pairs after it.
    PairsDialog(const ColorPair& panel, std::vector<ColorPair> more, QWidget* parent = nullptr);

    // The pairs after the panel's, as the dialog holds them now.
    const std::vector<ColorPair>& MorePairs() const { return more_; }

    // One row a pair, the panel's first; its FROM and TO swatches as the row's icon.
    QListWidget* List = nullptr;
    QPushButton* AddButton = nullptr;     // the panel's pair once more, at the end
    QPushButton* RemoveButton = nullptr;  // the selected pair (not the panel's)
    QPushButton* UpButton = nullptr;      // the selected pair one place earlier
    QPushButton* DownButton = nullptr;    // one place later

    // "255, 0, 0 (#FF0000) to 0, 0, 255 (#0000FF)".
    static QString PairText(const ColorPair& pair);

private:
    void Fill(int selected);
    void Add();
    void Remove();
    void Move(int delta);
    void FollowSelection();
    ColorPair panel_;
    std::vector<ColorPair> more_;
};

}  // namespace vantrel::ui
