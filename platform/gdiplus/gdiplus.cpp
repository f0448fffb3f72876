// The stand-in's GDI+ flat API: start-up counted per process, bitmaps decoded from streams
// (PNG), their size and format, and LockBits in the straight, premultiplied and 24-bit
// formats with the written pixels taken back at unlock.
#include <gdiplus.h>
#include <platform/heap.h>
#include <platform/machine_state.h>
#include <platform/process.h>
#include "image_codecs.h"
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

using namespace Gdiplus;
using namespace platform::gdiplus;

namespace {

// The handle handed to callers is a pointer to one of these; it counts as valid only while
// state().bitmaps holds it.
struct bitmap_object : GpBitmap {
    decoded_image image;
    // Native format reported by GdipGetImagePixelFormat, set at decode from whether the image has
    // alpha.
    PixelFormat format = PixelFormat32bppARGB;
    // The lock in progress: its rectangle, mode, format and the buffer handed out.
    bool locked = false;
    Rect lock_rect;
    UINT lock_flags = 0;
    PixelFormat lock_format = 0;
    std::vector<BYTE> lock_buffer;
    // Copy of the BitmapData handed out by the lock; unlock checks its Scan0 and Reserved against
    // the caller's and reads stride and buffer from here.
    BitmapData lock_data{};
};

// Process-wide GDI+ state; every function that reads or changes it holds lock.
struct gdiplus_state {
    std::mutex lock;
    // Start-up count for each process; the process's entry is removed when its count reaches 0, so
    // initialized() only needs to look for the key.
    std::map<platform::process *, ULONG> startups;
    std::set<bitmap_object *> bitmaps;
    // Starts at 1, so start-ups hand out nonzero tokens; GdiplusShutdown ignores 0.
    ULONG_PTR next_token = 1;
};

gdiplus_state &state()
{
    // Function-local static, built on the first call from any function.
    static gdiplus_state instance;
    return instance;
}

// Forgets every start-up and deletes every live bitmap, together with any lock buffer it holds.
void reset()
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().startups.clear();
    for (bitmap_object *bitmap : state().bitmaps) {
        delete bitmap;
    }
    state().bitmaps.clear();
}

// reset is given to the machine hooks for both of their callbacks.
platform::machine_hooks g_hooks("gdiplus", reset, reset);

// Upper bound of 64 MiB on the bytes read from a stream, checked after each full 64 KiB read.
constexpr size_t max_stream_bytes = 64u << 20;
constexpr ULONG read_chunk = 64u << 10;

// Expects the lock.
bool initialized() { return state().startups.count(platform::process_current()) != 0; }

// Expects the lock. The bitmap when it is one of ours.
bitmap_object *find(GpImage *image)
{
    // The set is searched by pointer value, so a pointer that is not one of ours gives null.
    auto *bitmap = static_cast<bitmap_object *>(image);
    return state().bitmaps.count(bitmap) != 0 ? bitmap : nullptr;
}

// Not being started up is reported before a bad handle; *bitmap is set only when start-up is in
// place.
Status check(GpImage *image, bitmap_object **bitmap)
{
    if (!initialized()) {
        return GdiplusNotInitialized;
    }
    *bitmap = find(image);
    return *bitmap == nullptr ? InvalidParameter : Ok;
}

// One property of an image into *out.
template <typename T, typename Read> Status describe(GpImage *image, T *out, Read read)
{
    // The whole read of the property runs under the lock; a null out gives InvalidParameter even
    // for a good handle.
    std::lock_guard<std::mutex> guard(state().lock);
    bitmap_object *bitmap = nullptr;
    Status status = check(image, &bitmap);
    if (status == Ok && out == nullptr) {
        status = InvalidParameter;
    }
    if (status == Ok) {
        *out = read(*bitmap);
    }
    return status;
}

// Only the three formats LockBits accepts reach here, so anything other than 24-bit has 4 bytes.
UINT bytes_per_pixel(PixelFormat format) { return format == PixelFormat24bppRGB ? 3 : 4; }

// Rounds to the nearest value: c = 0x40, a = 0x80 gives (64 × 128 + 127) / 255 = 32, 0x20.
BYTE premultiply(DWORD c, DWORD a) { return (BYTE)((c * a + 127) / 255); }
// Alpha 0 gives 0; otherwise rounds and clamps at 255 for c above a: c = 0x20, a = 0x80 gives (32
// × 255 + 64) / 128 = 64, 0x40.
BYTE unpremultiply(DWORD c, DWORD a) { return a == 0 ? 0 : (BYTE)std::min<DWORD>(255, (c * 255 + a / 2) / a); }

// Writes B, G, R and then A, premultiplying for PARGB; the 24-bit format takes no alpha byte, so
// alpha is dropped.
void store_pixel(DWORD argb, PixelFormat format, BYTE *out)
{
    const DWORD a = argb >> 24;
    DWORD r = (argb >> 16) & 0xFF;
    DWORD g = (argb >> 8) & 0xFF;
    DWORD b = argb & 0xFF;
    if (format == PixelFormat32bppPARGB) {
        r = premultiply(r, a);
        g = premultiply(g, a);
        b = premultiply(b, a);
    }
    out[0] = (BYTE)b;
    out[1] = (BYTE)g;
    out[2] = (BYTE)r;
    if (format != PixelFormat24bppRGB) {
        out[3] = (BYTE)a;
    }
}

// The reverse of store_pixel: 24-bit pixels come back fully opaque, and PARGB is unpremultiplied,
// which can round away detail at low alpha.
DWORD load_pixel(const BYTE *in, PixelFormat format)
{
    if (format == PixelFormat24bppRGB) {
        return 0xFF000000u | ((DWORD)in[2] << 16) | ((DWORD)in[1] << 8) | in[0];
    }
    const DWORD a = in[3];
    DWORD r = in[2];
    DWORD g = in[1];
    DWORD b = in[0];
    if (format == PixelFormat32bppPARGB) {
        r = unpremultiply(r, a);
        g = unpremultiply(g, a);
        b = unpremultiply(b, a);
    }
    return (a << 24) | (r << 16) | (g << 8) | b;
}

} // namespace

Status WINAPI Gdiplus::GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input,
                                      GdiplusStartupOutput *output)
{
    // A suppressed background thread needs the output structure, so its absence is refused.
    if (token == nullptr || input == nullptr || (input->SuppressBackgroundThread && output == nullptr)) {
        return InvalidParameter;
    }
    if (input->GdiplusVersion < 1 || input->GdiplusVersion > 3) {
        return UnsupportedGdiplusVersion;
    }
    // The output is cleared before the version checks pass, so a caller never reads stale hooks.
    if (output != nullptr) {
        *output = GdiplusStartupOutput{};
    }
    std::lock_guard<std::mutex> guard(state().lock);
    // Counts this start-up for the current process; each start-up also gets a fresh token.
    ++state().startups[platform::process_current()];
    *token = state().next_token++;
    return Ok;
}

// A nonzero token lowers the current process's count by one; the token's value is not otherwise
// checked, and a process with no start-ups is left as it is.
VOID WINAPI Gdiplus::GdiplusShutdown(ULONG_PTR token)
{
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().startups.find(platform::process_current());
    if (token == 0 || it == state().startups.end()) {
        return;
    }
    if (--it->second == 0) {
        state().startups.erase(it);
    }
}

void *WINAPI Gdiplus::DllExports::GdipAlloc(size_t size)
{
    // Wrapper classes allocate through here, so a heap failure makes their operator new return
    // null.
    return platform::heap_allocate(size, false, __builtin_return_address(0));
}

void WINAPI Gdiplus::DllExports::GdipFree(void *ptr)
{
    platform::heap_free(ptr);
}

// Reads the stream from its position to its end and decodes what it holds.
GpStatus WINAPI Gdiplus::DllExports::GdipCreateBitmapFromStream(IStream *stream, GpBitmap **bitmap)
{
    // Cleared first, so every failure below leaves the caller's pointer null.
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    {
        // The lock covers only the start-up check; reading and decoding run without it.
        std::lock_guard<std::mutex> guard(state().lock);
        if (!initialized()) {
            return GdiplusNotInitialized;
        }
    }
    if (stream == nullptr || bitmap == nullptr) {
        return InvalidParameter;
    }
    std::vector<BYTE> bytes;
    // Grows the vector a chunk at a time and reads into the new end; a read shorter than a chunk
    // ends the stream.
    for (;;) {
        const size_t used = bytes.size();
        bytes.resize(used + read_chunk);
        ULONG read = 0;
        const HRESULT hr = stream->Read(bytes.data() + used, read_chunk, &read);
        // Trims to what was read, capped at the chunk, so a stream reporting more than it was
        // asked for cannot push the size past the space written.
        bytes.resize(used + std::min(read, read_chunk));
        if (FAILED(hr)) {
            return Win32Error;
        }
        if (read < read_chunk) {
            break;
        }
        // Reached only after a full chunk, so a stream of exactly 64 MiB passes and one more full
        // chunk makes it fail.
        if (bytes.size() > max_stream_bytes) {
            return OutOfMemory;
        }
    }
    auto object = std::make_unique<bitmap_object>();
    // Each decoder result is mapped to a GDI+ status; on failure the unique_ptr frees the
    // half-made bitmap.
    switch (decode_png(bytes.data(), bytes.size(), &object->image)) {
    case png_result::ok:
        break;
    case png_result::not_png:
        return UnknownImageFormat;
    case png_result::unsupported:
        return NotImplemented;
    case png_result::too_large:
        return OutOfMemory;
    case png_result::corrupt:
        return InvalidParameter;
    }
    object->format = object->image.has_alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    std::lock_guard<std::mutex> guard(state().lock);
    *bitmap = object.get();
    // Ownership moves to the set only after the handle is stored, under the lock.
    state().bitmaps.insert(object.release());
    return Ok;
}

// Erases and deletes in one locked step; a second dispose fails because the handle is no longer in
// the set.
GpStatus WINAPI Gdiplus::DllExports::GdipDisposeImage(GpImage *image)
{
    std::lock_guard<std::mutex> guard(state().lock);
    bitmap_object *bitmap = nullptr;
    const Status status = check(image, &bitmap);
    if (status == Ok) {
        state().bitmaps.erase(bitmap);
        delete bitmap;
    }
    return status;
}

GpStatus WINAPI Gdiplus::DllExports::GdipGetImageWidth(GpImage *image, UINT *width)
{
    return describe(image, width, [](const bitmap_object &b) { return b.image.width; });
}

GpStatus WINAPI Gdiplus::DllExports::GdipGetImageHeight(GpImage *image, UINT *height)
{
    return describe(image, height, [](const bitmap_object &b) { return b.image.height; });
}

GpStatus WINAPI Gdiplus::DllExports::GdipGetImagePixelFormat(GpImage *image, PixelFormat *format)
{
    return describe(image, format, [](const bitmap_object &b) { return b.format; });
}

// A null rectangle locks the whole bitmap. With ImageLockModeUserInputBuf the caller's Scan0
// and Stride are used instead of a buffer of the bitmap's own.
GpStatus WINAPI Gdiplus::DllExports::GdipBitmapLockBits(GpBitmap *image, const GpRect *rect, UINT flags,
                                                        PixelFormat format, BitmapData *data)
{
    std::lock_guard<std::mutex> guard(state().lock);
    bitmap_object *bitmap = nullptr;
    const Status status = check(image, &bitmap);
    if (status != Ok) {
        return status;
    }
    // Only the read and write bits count toward the mode; one of them must be set.
    const UINT mode = flags & (ImageLockModeRead | ImageLockModeWrite);
    const Rect whole(0, 0, (INT)bitmap->image.width, (INT)bitmap->image.height);
    const Rect area = rect != nullptr ? *rect : whole;
    // Right and bottom edges are checked as Width > whole.Width - X, which cannot overflow: X =
    // 31, Width = 7 on a 37-wide bitmap gives 7 > 6 and is refused.
    if (data == nullptr || mode == 0 || (flags & ~(UINT)(mode | ImageLockModeUserInputBuf)) != 0 || area.X < 0 ||
        area.Y < 0 || area.Width <= 0 || area.Height <= 0 || area.Width > whole.Width - area.X ||
        area.Height > whole.Height - area.Y) {
        return InvalidParameter;
    }
    // Bad parameters are reported before an unsupported format, and both before a lock already in
    // progress.
    if (format != PixelFormat32bppARGB && format != PixelFormat32bppPARGB && format != PixelFormat24bppRGB) {
        return NotImplemented;
    }
    if (bitmap->locked) {
        return WrongState;
    }
    const UINT pixel_bytes = bytes_per_pixel(format);
    BYTE *buffer = nullptr;
    INT stride = 0;
    if ((flags & ImageLockModeUserInputBuf) != 0) {
        // The caller's stride may be negative; only its size must hold a row of the locked width.
        if (data->Scan0 == nullptr || (UINT)std::abs(data->Stride) < (UINT)area.Width * pixel_bytes) {
            return InvalidParameter;
        }
        buffer = static_cast<BYTE *>(data->Scan0);
        stride = data->Stride;
    } else {
        // Rows are padded to 4 bytes: 37 pixels × 3 = 111 becomes 112.
        stride = (INT)((((UINT)area.Width * pixel_bytes) + 3) & ~3u);
        bitmap->lock_buffer.assign((size_t)stride * (size_t)area.Height, 0);
        buffer = bitmap->lock_buffer.data();
    }
    // A write-only lock does not fill the buffer: its own buffer stays zeroed, a caller's buffer
    // is left as it is.
    if ((mode & ImageLockModeRead) != 0) {
        for (INT y = 0; y < area.Height; ++y) {
            BYTE *row = buffer + (ptrdiff_t)y * stride;
            for (INT x = 0; x < area.Width; ++x) {
                const DWORD argb = bitmap->image.argb[(size_t)(area.Y + y) * bitmap->image.width + (size_t)(area.X + x)];
                store_pixel(argb, format, row + (size_t)x * pixel_bytes);
            }
        }
    }
    data->Width = (UINT)area.Width;
    data->Height = (UINT)area.Height;
    data->Stride = stride;
    data->PixelFormat = format;
    data->Scan0 = buffer;
    // Reserved carries the bitmap pointer, which unlock requires back unchanged along with Scan0.
    data->Reserved = (UINT_PTR)bitmap;
    bitmap->locked = true;
    bitmap->lock_rect = area;
    bitmap->lock_flags = flags;
    bitmap->lock_format = format;
    bitmap->lock_data = *data;
    return Ok;
}

// A write lock takes its pixels back into the bitmap.
GpStatus WINAPI Gdiplus::DllExports::GdipBitmapUnlockBits(GpBitmap *image, BitmapData *data)
{
    std::lock_guard<std::mutex> guard(state().lock);
    bitmap_object *bitmap = nullptr;
    const Status status = check(image, &bitmap);
    if (status != Ok) {
        return status;
    }
    if (!bitmap->locked) {
        return WrongState;
    }
    // A copied BitmapData with another Scan0 is refused, and the lock stays in place.
    if (data == nullptr || data->Scan0 != bitmap->lock_data.Scan0 || data->Reserved != bitmap->lock_data.Reserved) {
        return InvalidParameter;
    }
    // Pixels go back in the lock's own format and stride from the saved lock data, so 24-bit
    // writes become opaque.
    if ((bitmap->lock_flags & ImageLockModeWrite) != 0) {
        const UINT pixel_bytes = bytes_per_pixel(bitmap->lock_format);
        const Rect &area = bitmap->lock_rect;
        const auto *buffer = static_cast<const BYTE *>(bitmap->lock_data.Scan0);
        for (INT y = 0; y < area.Height; ++y) {
            const BYTE *row = buffer + (ptrdiff_t)y * bitmap->lock_data.Stride;
            for (INT x = 0; x < area.Width; ++x) {
                bitmap->image.argb[(size_t)(area.Y + y) * bitmap->image.width + (size_t)(area.X + x)] =
                    load_pixel(row + (size_t)x * pixel_bytes, bitmap->lock_format);
            }
        }
    }
    bitmap->locked = false;
    // Drops the bitmap's own buffer; a caller's buffer was never held here.
    bitmap->lock_buffer.clear();
    return Ok;
}
