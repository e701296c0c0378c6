/*
 * Checks the file list's rules by calling its free functions and FileListModel directly. It covers
 * which names count as pictures, and whether the desktop entry and metainfo offer exactly the
 * media types of the format table. It also covers how the model's scroll extent and row removal
 * behave, how startup arguments become a list, a notice and a termination flag, and the order used
 * for dialog picks and drops. Each test builds its own model or inputs, so none depends on
 * another's state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "FileListModel.h"
#include "FormatNames.h"
#include "PictureFile.h"

namespace vantrel::filelist {
namespace {

using Notice = StartupIntake::Notice;
using Paths = std::vector<std::string>;

// The expectations require a case-insensitive match on the last extension only: "x.bmp.xcf",
// "e.jpg~" and "trailing." are refused, a bare ".bmp" is taken, and "dir.bmp/file" is refused even
// though a directory carries a picture extension.
TEST(FileList, AcceptsEveryPictureNameInAnyCase) {
    struct Case {
        const char* path;
        bool accepted;
    };
    for (const Case& c : std::initializer_list<Case>{{"a.bmp", true},
                                                     {"/pics/Photo.BMP", true},
                                                     {"b.JpG", true},
                                                     {"b.jpeg", true},
                                                     {"c.JPE", true},
                                                     {"d.jfif", true},
                                                     {"old.DIB", true},
                                                     {"e.jpg~", false},
                                                     {"f.jp", false},
                                                     {"notes.txt", false},
                                                     {"noextension", false},
                                                     {"trailing.", false},
                                                     {"x.bmp.xcf", false},
                                                     {"anim.GIF", true},
                                                     {"icon.PNG", true},
                                                     {"g.png.txt", false},
                                                     {"dir.bmp/file", false},
                                                     {".bmp", true},
                                                     {"", false},
                                                     {"scan.TIFF", true},
                                                     {"page.tif", true}})
        EXPECT_EQ(IsAcceptedPicture(c.path), c.accepted) << c.path;
}

// The desktop entry and the metainfo offer Vantrel for exactly the media types of the formats it
// takes, and every name taken is read as its own format.
TEST(FileList, DesktopFilesOfferTheFormatsTaken) {
    // Each extension is tried behind one letter of either case, so the test fails if two formats
    // share a name or the acceptance check disagrees with the format table.
    std::set<std::string> expected;
    for (const FormatNames& format : PictureFormatNames()) {
        for (std::string_view type : format.MediaTypes) expected.emplace(type);
        for (std::string_view extension : format.Extensions) {
            EXPECT_EQ(PictureKindOf("x" + std::string(extension)), format.Kind) << extension;
            EXPECT_TRUE(IsAcceptedPicture("X" + std::string(extension))) << extension;
        }
    }
    std::ifstream desktop(VANTREL_DATA_DIR "/org.vantrel.Vantrel.desktop");
    std::set<std::string> offered;
    for (std::string line; std::getline(desktop, line);) {
        // rfind at position 0 can only match at the start, making this a prefix test; substr(9)
        // drops the nine characters of "MimeType=".
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::istringstream types(line.substr(9));
        // A trailing ';' adds no empty entry: "image/bmp;image/png;" yields just those two types.
        for (std::string type; std::getline(types, type, ';');) offered.insert(type);
    }
    EXPECT_EQ(offered, expected);

    std::ifstream metainfoFile(VANTREL_DATA_DIR "/org.vantrel.Vantrel.metainfo.xml");
    const std::string metainfo{std::istreambuf_iterator<char>(metainfoFile), {}};
    std::set<std::string> listed;
    // Each match skips the 11 characters of "<mediatype>" and takes the text up to the next '<'.
    // For example, "<mediatype>image/gif</mediatype>" gives "image/gif". A missing file leaves the
    // set empty, so the comparison fails.
    for (std::size_t at = 0; (at = metainfo.find("<mediatype>", at)) != std::string::npos;) {
        at += 11;
        listed.insert(metainfo.substr(at, metainfo.find('<', at) - at));
    }
    EXPECT_EQ(listed, expected);
}

TEST(FileList, LongestPathOnlyGrowsAndSetsTheScrollExtent) {
    FileListModel list;
    // An empty list already has an extent of 4. After paths of 30, 40 and 10 characters the
    // longest is 40 and the extent 284.
    EXPECT_EQ(list.ScrollExtent(), 4);
    list.AddPath(std::string(30, 'a'));
    list.AddPath(std::string(40, 'b'));
    list.AddPath(std::string(10, 'c'));
    EXPECT_EQ(list.LongestPath(), 40u);
    EXPECT_EQ(list.ScrollExtent(), 284);
    // Row 1 holds the 40-character path, yet neither its removal nor Clear brings the extent back
    // down.
    list.RemoveRows({1});
    list.Clear();
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.ScrollExtent(), 284);
}

TEST(FileList, KeepsOrderAndDuplicates) {
    FileListModel list;
    // The list keeps repeats and a path that does not exist exactly as added.
    for (const char* path : {"b.bmp", "a.bmp", "b.bmp", "missing/nowhere.jpg"}) list.AddPath(path);
    EXPECT_EQ(list.Entries(), (Paths{"b.bmp", "a.bmp", "b.bmp", "missing/nowhere.jpg"}));
}

TEST(FileList, RemovesTheSelectedRowsAndShowsTheFirstOfWhatIsLeft) {
    FileListModel list;
    for (const char* path : {"0.bmp", "1.bmp", "2.bmp", "3.bmp", "4.bmp"}) list.AddPath(path);
    // The indices refer to the rows before any removal. They may be unordered and repeated, and 99
    // lies past the end. Only rows 0 and 3 go, leaving "1.bmp", "2.bmp" and "4.bmp".
    list.RemoveRows({3, 0, 3, 99});
    EXPECT_EQ(list.Entries(), (Paths{"1.bmp", "2.bmp", "4.bmp"}));
    EXPECT_EQ(list.EntryToShow(), 0u);
    // With no rows left there is nothing to show, so EntryToShow is nullopt rather than 0.
    list.RemoveRows({0, 1, 2});
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.EntryToShow(), std::nullopt);
}

TEST(FileList, StartupIntake) {
    struct Case {
        Paths args;
        Paths listed;
        Notice notice;
        bool terminate;
        bool showFirst;
    };
    // An empty first argument lists nothing and gives no notice, while an empty later one is
    // skipped as unsupported. A lone unsupported file terminates the program, and a repeated file
    // is listed twice.
    const std::vector<Case> cases = {
        {{}, {}, Notice::None, false, false},
        {{"a.BMP", "b.jpeg", "c.xcf"}, {"a.BMP", "b.jpeg"}, Notice::SomeUnsupported, false, true},
        {{"notes.txt"}, {}, Notice::UnsupportedFileType, true, false},
        {{"", "a.bmp"}, {}, Notice::None, false, false},
        {{"a.bmp", "", "c.jpg"}, {"a.bmp", "c.jpg"}, Notice::SomeUnsupported, false, true},
        {{"x.jpg", "x.jpg"}, {"x.jpg", "x.jpg"}, Notice::None, false, true},
    };
    for (const Case& c : cases) {
        const StartupIntake intake = DecideStartupIntake(c.args);
        // Failures are labelled with the case's first argument, since the loop gives no other
        // name.
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.front());
        EXPECT_EQ(intake.Listed, c.listed);
        EXPECT_EQ(intake.Message, c.notice);
        EXPECT_EQ(intake.Terminate, c.terminate);
        EXPECT_EQ(intake.ShowFirst, c.showFirst);
    }
    EXPECT_EQ(NoticeText(Notice::UnsupportedFileType), "unsupported file type");
    EXPECT_EQ(NoticeText(Notice::SomeUnsupported), "at least one of the files was an unsupported file type");
}

TEST(FileList, LoadFilesPutsTheFirstChosenLast) {
    // The first chosen path moves to the end and the rest keep their order. One or zero paths come
    // back unchanged.
    EXPECT_EQ(LoadFilesOrder({"X", "Y", "Z"}), (Paths{"Y", "Z", "X"}));
    EXPECT_EQ(LoadFilesOrder({"X"}), (Paths{"X"}));
    EXPECT_EQ(LoadFilesOrder({}), Paths{});
    // Whatever the dialog returned is listed, extension or not.
    EXPECT_EQ(LoadFilesOrder({"a.txt", "b.jpeg"}), (Paths{"b.jpeg", "a.txt"}));
}

TEST(FileList, DropsKeepTheReportedOrderAndSkipOthers) {
    // Drops keep the order they were reported in. Only unaccepted names such as ".xcf" are left
    // out, and ".TIFF" passes in capitals.
    EXPECT_EQ(AcceptedDrops({"/d/c.jpg", "/d/d.xcf", "/d/e.bmp", "/d/f.png", "/d/g.TIFF"}),
              (Paths{"/d/c.jpg", "/d/e.bmp", "/d/f.png", "/d/g.TIFF"}));
}

}  // namespace
}  // namespace vantrel::filelist
