#pragma once
// Dialogs that answer as the test says and remember what the window asked.

#include <QColor>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <optional>
#include <vector>

#include "Dialogs.h"

namespace vantrel::ui::test {

class FakeDialogs : public Dialogs {
public:
    QStringList Notices;
    QStringList Errors;
    std::vector<QUrl> Opened;
    // The answers of the next file and colour dialogs; a dialog with no answer left is cancelled.
    std::deque<std::optional<QStringList>> FileAnswers;
    std::deque<std::optional<QColor>> ColorAnswers;
    int FileDialogs = 0;
    std::vector<QColor> ColorDialogStarts;

    // What was shown, in order: "notice", "error" or "warnings".
    QStringList Events;
    void ShowNotice(const QString& text) override {
        Notices << text;
        Events << QStringLiteral("notice");
    }
    void ShowError(const QString& text) override {
        Errors << text;
        Events << QStringLiteral("error");
    }
    // Each box of warnings as its heading, then its lines.
    std::vector<QStringList> WarningBoxes;
    void ShowWarnings(const QString& heading, const QStringList& warnings) override {
        WarningBoxes.push_back(QStringList{heading} + warnings);
        Events << QStringLiteral("warnings");
    }
    std::optional<QStringList> ChooseFiles(QWidget*) override {
        ++FileDialogs;
        return Next(FileAnswers);
    }
    std::optional<QColor> ChooseColor(QWidget*, const QColor& initial) override {
        ColorDialogStarts.push_back(initial);
        return Next(ColorAnswers);
    }
    void OpenAddress(const QUrl& address) override { Opened.push_back(address); }
    // The answers of the next Colour Pairs dialogs, and what each started with (the panel's pair
    // first).
    std::deque<std::optional<std::vector<ColorPair>>> PairAnswers;
    std::vector<std::vector<ColorPair>> PairDialogStarts;
    std::optional<std::vector<ColorPair>> ChoosePairs(QWidget*, const ColorPair& panel,
                                                      const std::vector<ColorPair>& more) override {
        PairDialogStarts.push_back({panel});
        PairDialogStarts.back().insert(PairDialogStarts.back().end(), more.begin(), more.end());
        return Next(PairAnswers);
    }

private:
    template <typename T>
    static std::optional<T> Next(std::deque<std::optional<T>>& answers) {
        if (answers.empty()) return std::nullopt;
        const std::optional<T> answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

}  // namespace vantrel::ui::test
