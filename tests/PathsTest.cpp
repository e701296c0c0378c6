/*
 * Checks how picture kinds, extensions and output paths are derived from a path string alone, one
 * table-driven or direct case at a time.
 */
#include <gtest/gtest.h>

#include "Paths.h"
#include "PictureFile.h"

namespace vantrel {
namespace {

// Only the text after the last dot of the file name counts, in any letter case: "bmp" gives Bmp,
// "ico" and "cur" give Ico, and everything else, no extension included, falls back to Jpeg.
TEST(PictureKindOf, DecidesByTheExtensionAlone) {
    struct Case {
        const char* path;
        PictureKind kind;
    };
    const Case cases[] = {
        {"Photo.BMP", PictureKind::Bmp},
        {"/pics/a.bmp", PictureKind::Bmp},
        {"/pics/a.bMp", PictureKind::Bmp},
        {".bmp", PictureKind::Bmp},
        {"x.bmp.jpg", PictureKind::Jpeg},
        {"notes.txt", PictureKind::Jpeg},
        {"file.", PictureKind::Jpeg},
        {"noextension", PictureKind::Jpeg},
        {"/dir.bmp/file", PictureKind::Jpeg},  // the dot belongs to a folder
        {"a.jpeg", PictureKind::Jpeg},
        {"a.JPG", PictureKind::Jpeg},
        {"a.bmpx", PictureKind::Jpeg},
        {"a.bm", PictureKind::Jpeg},
        {"app.ico", PictureKind::Ico},
        {"Pointer.CUR", PictureKind::Ico},
    };
    // Streaming the path into the failure message names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(PictureKindOf(c.path), c.kind) << c.path;
}

TEST(ExtensionOf, TakesTheLastDotOfTheFileName) {
    // The dot in the folder "b.c" is ignored, because only the part after the last "/" is
    // searched.
    EXPECT_EQ(ExtensionOf("/a/b.c/Photo.JPG"), ".JPG");
    EXPECT_EQ(LowerExtensionOf("/a/b.c/Photo.JPG"), ".jpg");
    EXPECT_EQ(ExtensionOf("/a/b.c/Photo"), "");
    EXPECT_EQ(ExtensionOf("archive.tar.gz"), ".gz");
    // A trailing dot yields ".", not an empty extension, so "trailing." and "/a/b.c/Photo" differ
    // here.
    EXPECT_EQ(ExtensionOf("trailing."), ".");
    // Only A to Z are lower-cased.
    EXPECT_EQ(LowerExtensionOf("x.\xC9Z"), ".\xC9z");
}

// With overwrite the path comes back unchanged; otherwise "edited_" is inserted after the last
// "/", or at the start when there is none.
TEST(OutputPath, PrefixesTheFileNameUnlessOverwriting) {
    struct Case {
        const char* path;
        bool overwrite;
        const char* expected;
    };
    const Case cases[] = {
        {"/pics/Logo.JPG", false, "/pics/edited_Logo.JPG"},
        {"/pics/Logo.JPG", true, "/pics/Logo.JPG"},
        {"x.bmp", false, "edited_x.bmp"},
        {"sub/dir/x.bmp", false, "sub/dir/edited_x.bmp"},
        {"edited_x.bmp", false, "edited_edited_x.bmp"},
        {"/a.b/noext", false, "/a.b/edited_noext"},
        {"/x.jpeg", false, "/edited_x.jpeg"},
        {"C:x.bmp", false, "edited_C:x.bmp"},  // ":" is no separator here
    };
    for (const Case& c : cases) EXPECT_EQ(OutputPath(c.path, c.overwrite), c.expected) << c.path;
}

}  // namespace
}  // namespace vantrel
