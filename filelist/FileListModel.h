#pragma once
// The file list: the pictures CHANGE will recolour, in the order they will be processed, and the
// rules by which files enter and leave it. No window code: the main window's handlers call these
// and mirror the result in its list box.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::filelist {

// Whether a name offered on the command line or dropped on the window is taken: its extension,
// lower-cased (A to Z only), is one of a format's names (FormatNames.h), the same names the Load
// Files dialog offers and the engine reads as that format.
bool IsAcceptedPicture(std::string_view path);

// The ordered list of paths, kept exactly as received: never sorted, never de-duplicated, and
// whether a file exists plays no part in adding it.
class FileListModel {
public:
    const std::vector<std::string>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const std::string& operator[](std::size_t row) const { return entries_[row]; }

    // Appends `path`; the longest path seen grows with it.
    void AddPath(std::string path);

    // The length in bytes of the longest path ever added. Only ever grows: removing entries or
    // clearing the list leaves it as it is.
    std::size_t LongestPath() const { return longestPath_; }

    // The list box's horizontal scroll extent in pixels for the longest path: 7 pixels a
    // character (the list's fixed-pitch font) plus 4.
    int ScrollExtent() const;

    // Removes the entries at the given rows (in any order; repeats and rows past the end are
    // ignored).
    void RemoveRows(std::vector<std::size_t> rows);
    void Clear() { entries_.clear(); }

    // The entry shown after entries were removed or a key was pressed in the list: the first,
    // or none when the list is empty (the view is cleared then).
    std::optional<std::size_t> EntryToShow() const;

private:
    std::vector<std::string> entries_;
    std::size_t longestPath_ = 0;
};

// What the command line does at start-up.
struct StartupIntake {
    enum class Notice { None, UnsupportedFileType, SomeUnsupported };
    std::vector<std::string> Listed;  // the accepted arguments, in order
    Notice Message = Notice::None;
    bool Terminate = false;   // nothing usable was named: the program ends once its loop starts
    bool ShowFirst = false;   // the first listed entry is shown
};

// Only the first argument decides whether the command line is read at all: when it is empty,
// nothing is listed and nothing is said.
StartupIntake DecideStartupIntake(const std::vector<std::string>& args);

// The texts of the two start-up notices.
inline constexpr std::string_view kUnsupportedFileType = "unsupported file type";
inline constexpr std::string_view kSomeUnsupported = "at least one of the files was an unsupported file type";
std::string_view NoticeText(StartupIntake::Notice notice);

// The order in which the paths F1, F2, ..., Fn confirmed in the Load Files dialog are appended:
// F2 ... Fn, then F1. They are not checked against the accepted extensions.
std::vector<std::string> LoadFilesOrder(std::vector<std::string> chosen);

// The dropped items that are listed, in the order the drop reports them; the others are skipped
// without a word.
std::vector<std::string> AcceptedDrops(const std::vector<std::string>& dropped);

}  // namespace vantrel::filelist
