#pragma once
// Picture files: which kind a path is, reading any picture into an Image, and writing it back in
// the style of its source. The formats themselves are in Bmp.h, Jpeg.h, Png.h, Gif.h, Webp.h, Ico.h,
// Tiff.h and Svg.h.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bmp.h"
#include "Cancel.h"
#include "FileIo.h"
#include "Gif.h"
#include "Jpeg.h"
#include "Picture.h"
#include "Png.h"
#include "Tiff.h"
#include "Svg.h"
#include "Webp.h"
#include "Ico.h"

namespace vantrel {

// The format whose names (FormatNames.h) hold the path's extension, in any letter case; every
// other extension, or none, is JPEG. The file's content plays no part.
PictureKind PictureKindOf(std::string_view path);

// What reading learns of a source file so that writing can give the edited picture the same style:
// the part of its own kind, and who may use the file.
struct PictureTraits {
    PictureKind Kind = PictureKind::Bmp;
    BmpTraits Bmp;    // for Kind BMP
    JpegTraits Jpeg;  // for Kind JPEG: the scan layout and the metadata carried over
    PngTraits Png;    // for Kind PNG: the colour type, bit depth, interlacing and chunks carried over
    GifTraits Gif;    // for Kind GIF: the source file and where its colour tables lie
    WebpTraits Webp;  // for Kind WebP: the coding, the animation and the metadata carried over
    IcoTraits Ico;    // for Kind ICO: the source file and where its images lie
    TiffTraits Tiff;  // for Kind TIFF: each page's layout, compression and tags
    SvgTraits Svg;    // for Kind SVG: the source file and where its colour values lie
    // Who may use the file read and whom it belongs to: the written file is never more
    // accessible than its source. Empty for a picture that was not read from a file.
    std::optional<FileAccess> Source;
    // The file's own bytes, kept only when reading was asked to (for writing a JPEG file with its
    // untouched blocks kept).
    std::shared_ptr<const ByteBuffer> SourceFile;
    // What of the source cannot be carried into the written file (damaged metadata), in words for
    // the user: the picture is written without it.
    std::vector<std::string> Warnings;
};

struct LoadedPicture {
    Image Picture;  // a Bitmap24 for BMP and JPEG files, a Raster for the others (with frames for animations)
    PictureTraits Traits;
    // Why the picture may not be all the file meant to hold, when it was read although the file is
    // cut short or damaged ("Premature end of JPEG file"); empty for a sound file. Writing the
    // picture back makes the loss permanent, so a caller may want to say so.
    std::string Warning;
};

// Reads the file at `path` as PictureKindOf(path) says, found in `folder` when given (which must
// hold it). The traits name the file's permission bits and owner. Fails with the engine's Error;
// with msg::Cancelled when `cancel` expires while the picture is still being decoded.
LoadedPicture LoadPicture(const std::string& path);
LoadedPicture LoadPicture(const Folder& folder, const std::string& path, CancelWatch* cancel = nullptr,
                          bool keepSourceFile = false);

// Whether the pixels of a `kind` file take soft edges (a GIF file keeps its pixels).
bool TakesSoftEdges(PictureKind kind);

// Whether a `kind` picture is a drawing's colour values rather than what it shows: a drawing kept
// as text has for pixels the colour values written in it, one each in the order of its text, and
// the drawing itself is the file EncodePicture gives, for a viewer to draw. Every other format's
// picture is its pixels.
bool IsDrawing(PictureKind kind);

// What a count of a `kind` picture's pixels counts, for one and for several: "pixel" and
// "pixels", or "colour value" and "colour values" for a drawing.
std::string_view CountedOne(PictureKind kind);
std::string_view CountedMany(PictureKind kind);

// Refuses, in words for the user, settings that a `kind` file cannot be written with: a transparent
// TO colour for a format without transparency ("JPEG files cannot be transparent: ...").
void CheckSettingsFor(PictureKind kind, const RecolorSettings& settings);

// The settings the pass takes for a picture of `kind`, refused as CheckSettingsFor says: what the
// format cannot take of them (soft edges for GIF, whose pixels are kept byte for byte; a fill of
// transparency for a drawing) is left out and said in `warnings`.
RecolorSettings PixelSettings(PictureKind kind, const RecolorSettings& settings,
                              std::vector<std::string>* warnings = nullptr);

// Brings what the traits carry of the source in line with a picture recoloured with `settings`
// (the thumbnail in a JPEG file's EXIF data is recoloured the same way). Called after EditPicture;
// what has to be left out is added to the traits' warnings.
void RecolorMetadata(PictureTraits& traits, const RecolorSettings& settings);

// How a run wants pictures written, beyond the style of their sources.
struct EncodeOptions {
    // The quality of formats that lose detail to save room (JPEG, lossy WebP), 1 to 100; 0 counts
    // as 1.
    int Quality = kDefaultJpegQuality;
    // A JPEG file read with its source kept is written by changing only the blocks under changed
    // pixels; every other block keeps its coefficients (EncodeJpegKeepingBlocks). Off: every
    // picture is encoded anew.
    bool KeepUntouchedJpegBlocks = false;
};

// The file that SavePicture would write, in memory. BMP and JPEG files take a Bitmap24 only.
// Fails with msg::Cancelled when `cancel` expires while the picture is still being encoded.
EncodedPicture EncodePicture(const Image& picture, const PictureTraits& traits, const EncodeOptions& options = {},
                             CancelWatch* cancel = nullptr);
EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits, const EncodeOptions& options = {},
                             CancelWatch* cancel = nullptr);

// Writes `picture` to `path` in `traits.Kind`, creating the file or safely replacing it, never
// more accessible than `traits.Source`.
void SavePicture(const std::string& path, const Image& picture, const PictureTraits& traits,
                 const EncodeOptions& options = {});
void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits,
                 const EncodeOptions& options = {});

}  // namespace vantrel
