/*
 * Implements the file list's rules for adding, removing and showing entries, and for filtering
 * command-line arguments and dropped items. Whether a path is accepted depends only on
 * FormatNamedBy recognising it. AddPath records the longest length, which ScrollExtent turns into
 * the list box's pixel width.
 */
#include "FileListModel.h"

#include <algorithm>
#include <climits>

#include "FormatNames.h"
#include "Paths.h"

namespace vantrel::filelist {

bool IsAcceptedPicture(std::string_view path) {
    return FormatNamedBy(path) != nullptr;
}

void FileListModel::AddPath(std::string path) {
    longestPath_ = std::max(longestPath_, path.size());
    entries_.push_back(std::move(path));
}

int FileListModel::ScrollExtent() const {
    // The list font is 11 pixels high, 8 points; one point less than that is the width of a
    // character in pixels. A path long enough to overflow an int is beyond any real folder.
    constexpr std::size_t kCharWidth = 7;
    // Clamping the length keeps 7 times it plus 4 within INT_MAX; a 100-byte path gives 704.
    constexpr std::size_t kLongest = (INT_MAX - 4) / kCharWidth;
    return int(kCharWidth * std::min(longestPath_, kLongest) + 4);
}

void FileListModel::RemoveRows(std::vector<std::size_t> rows) {
    // Sorting and dropping repeats means each row is erased once. Erasing from the highest row
    // down keeps the lower rows' indices valid: rows {3, 1, 3} erase 3, then 1.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (*it < entries_.size()) entries_.erase(entries_.begin() + std::ptrdiff_t(*it));
}

std::optional<std::size_t> FileListModel::EntryToShow() const {
    if (entries_.empty()) return std::nullopt;
    return 0;
}

StartupIntake DecideStartupIntake(const std::vector<std::string>& args) {
    StartupIntake intake;
    // When the first argument is empty, no argument is examined and no notice is set.
    if (args.empty() || args.front().empty()) return intake;
    for (const std::string& arg : args)
        if (IsAcceptedPicture(arg)) intake.Listed.push_back(arg);
    if (intake.Listed.empty()) {
        intake.Message = StartupIntake::Notice::UnsupportedFileType;
        intake.Terminate = true;
        return intake;
    }
    // If only some arguments are rejected, the accepted ones are still listed and the first is
    // shown, with a notice.
    if (intake.Listed.size() < args.size()) intake.Message = StartupIntake::Notice::SomeUnsupported;
    intake.ShowFirst = true;
    return intake;
}

std::string_view NoticeText(StartupIntake::Notice notice) {
    switch (notice) {
        case StartupIntake::Notice::UnsupportedFileType: return kUnsupportedFileType;
        case StartupIntake::Notice::SomeUnsupported: return kSomeUnsupported;
        case StartupIntake::Notice::None: break;
    }
    return {};
}

std::vector<std::string> LoadFilesOrder(std::vector<std::string> chosen) {
    // {F1, F2, F3} becomes {F2, F3, F1}.
    if (chosen.size() > 1) std::rotate(chosen.begin(), chosen.begin() + 1, chosen.end());
    return chosen;
}

std::vector<std::string> AcceptedDrops(const std::vector<std::string>& dropped) {
    std::vector<std::string> accepted;
    for (const std::string& path : dropped)
        if (IsAcceptedPicture(path)) accepted.push_back(path);
    return accepted;
}

}  // namespace vantrel::filelist
