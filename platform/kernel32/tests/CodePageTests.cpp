// WideCharToMultiByte into the ANSI code page and UTF-8: the characters each maps, the default
// character, the size probe, a short buffer, and the arguments and flags it refuses.
#include "Kernel32Test.h"
#include <platform/win32_system.h>
#include <string>

namespace {

// Checks WideCharToMultiByte through tables: each row gives a code page, the wide text and the
// bytes expected, and one shared helper converts into a 64-byte buffer. The first test also
// switches the machine's ANSI code page with set_ansi_code_page and puts back 1252 at its end, so
// later tests find the default again. The other tests probe the size query, the terminator, short
// buffers, and the argument and flag combinations that fail with a given last error.
class CodePageTests : public Kernel32Test {};

// The input is passed with an explicit length, so no terminator is written and the return value is
// the exact byte count; a failed call (return 0) shows as "<failed>", not as an empty string.
std::string convert(UINT codePage, const std::wstring &text, BOOL *usedDefault = nullptr, LPCCH defaultChar = nullptr)
{
    char out[64];
    const int length = WideCharToMultiByte(codePage, 0, text.c_str(), (int)text.size(), out, sizeof(out),
                                           defaultChar, usedDefault);
    return length > 0 ? std::string(out, (size_t)length) : "<failed>";
}

TEST_F(CodePageTests, TheAnsiCodePageIsWesternEuropean)
{
    EXPECT_EQ(1252u, GetACP());
    const struct {
        UINT codePage;
        std::wstring text;
        std::string bytes;
        BOOL usedDefault;
    } rows[] = {
        {CP_ACP, L"USB Audio", "USB Audio", FALSE},
        {CP_ACP, L"Ger\u00E4t \u00A0\u00FF", "Ger\xE4t \xA0\xFF", FALSE},
        {CP_ACP, L"\u20AC\u2122\u0160\u0178\u0081", "\x80\x99\x8A\x9F\x81", FALSE},
        {CP_ACP, L"\u03A9 \u0100", "? ?", TRUE}, // no best fit: the A with macron is not "A"
        {CP_THREAD_ACP, L"\u00E9", "\xE9", FALSE},
        {1252, L"\xD83D\xDE00!", "?!", TRUE}, // a surrogate pair is one character
        {CP_UTF8, L"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", FALSE},
        {CP_UTF8, L"\xD83D\xDE00", "\xF0\x9F\x98\x80", FALSE},
        {CP_UTF8, L"a\xDC00", "a\xEF\xBF\xBD", FALSE}, // a lone surrogate becomes U+FFFD
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "code page " << row.codePage << ", row " << (&row - rows));
        // 7 is neither TRUE nor FALSE, so the check below proves the call wrote the flag.
        BOOL used = 7;
        // UTF-8 rows pass a null flag pointer, because the refusal test shows that a non-null one
        // fails with ERROR_INVALID_PARAMETER for CP_UTF8.
        EXPECT_EQ(row.bytes, convert(row.codePage, row.text, row.codePage == CP_UTF8 ? nullptr : &used));
        if (row.codePage != CP_UTF8) {
            EXPECT_EQ(row.usedDefault, used);
        }
    }
    // With "#" given as the default character, the unmappable omega becomes '#' instead of '?'.
    EXPECT_EQ("#x", convert(CP_ACP, L"\u03A9x", nullptr, "#"));

    // A machine set to UTF-8 as its ANSI code page; a code page not known here is ignored.
    platform::set_ansi_code_page(CP_UTF8);
    // 932 is not known here, so this call leaves UTF-8 in place and CP_ACP then yields UTF-8
    // bytes.
    platform::set_ansi_code_page(932);
    EXPECT_EQ((UINT)CP_UTF8, GetACP());
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", convert(CP_ACP, L"\u00E9\u20AC"));
    // Restores 1252 so the machine state does not leak into other tests.
    platform::set_ansi_code_page(1252);
    EXPECT_EQ(1252u, GetACP());
}

TEST_F(CodePageTests, SizesTerminatorAndShortBuffers)
{
    // A count of -1 means the input is null-terminated and the terminator is converted too, so
    // "abc" needs 4 bytes; a null buffer with size 0 only asks for the size.
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, L"abc", -1, nullptr, 0, nullptr, nullptr)) << "the terminator counts";
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", 1, nullptr, 0, nullptr, nullptr));
    char out[8];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, L"abc", -1, out, sizeof(out), nullptr, nullptr));
    EXPECT_STREQ("abc", out);
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, 0, L"abc", 2, out, sizeof(out), nullptr, nullptr));
    EXPECT_EQ('#', out[2]) << "an explicit length writes no terminator";
    // Three bytes cannot hold "abc" plus its terminator, so the call returns 0 and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, L"abc", -1, out, 3, nullptr, nullptr));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST_F(CodePageTests, RefusesBadArgumentsAndFlags)
{
    char out[8];
    BOOL used = FALSE;
    const struct {
        UINT codePage;
        DWORD flags;
        LPCWCH text;
        int count;
        LPSTR buffer;
        int bytes;
        LPBOOL usedDefault;
        DWORD error;
    } rows[] = {
        {CP_ACP, 0, nullptr, 1, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, L"a", 0, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, L"a", -2, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, L"a", 1, out, -1, nullptr, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, L"a", 1, nullptr, 8, nullptr, ERROR_INVALID_PARAMETER},
        {437, 0, L"a", 1, out, 8, nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, L"a", 1, out, 8, &used, ERROR_INVALID_PARAMETER},
        {CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, out, 8, nullptr, ERROR_INVALID_FLAGS},
        {CP_ACP, WC_ERR_INVALID_CHARS, L"a", 1, out, 8, nullptr, ERROR_INVALID_FLAGS},
        {CP_ACP, WC_COMPOSITECHECK, L"a", 1, out, 8, nullptr, ERROR_INVALID_FLAGS},
        {CP_UTF8, WC_ERR_INVALID_CHARS, L"\xDC00", 1, out, 8, nullptr, ERROR_NO_UNICODE_TRANSLATION},
    };
    // In row order the failing cases are null text, a zero count, a count below -1, a negative
    // buffer size, a null buffer with a nonzero size, the unknown page 437, a flag pointer with
    // UTF-8, three flags refused for their page, and a lone surrogate under WC_ERR_INVALID_CHARS.
    for (const auto &row : rows) {
        SCOPED_TRACE(&row - rows);
        // Clearing the error first makes sure the checked value comes from this row's call.
        SetLastError(0);
        EXPECT_EQ(0, WideCharToMultiByte(row.codePage, row.flags, row.text, row.count, row.buffer, row.bytes, nullptr,
                                         row.usedDefault));
        EXPECT_EQ(row.error, GetLastError());
    }
    // WC_NO_BEST_FIT_CHARS with a flag pointer is accepted for the ANSI page, unlike the UTF-8 row
    // above.
    EXPECT_EQ(1, WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"a", 1, out, 8, nullptr, &used));
}

} // namespace
