// What the ASIO host keeps and reports: the driver list of HKLM\SOFTWARE\ASIO, the signal it
// writes, the captured input with its loopback check and WAV file, and its counters.
#include <sim/asio_host.h>
#include <sim/clean_run.h>
#include <objbase.h>
#include <windows.h>
#include <algorithm>
#include <fstream>

namespace sim {

namespace {

// Reads a REG_SZ value in two calls, the first for its type and size and the second into a buffer
// one character longer. A missing value, another type or a failing call gives an empty string, and
// callers treat that as absent.
std::wstring read_text(HKEY key, const WCHAR *name)
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    // The stored text need not carry its terminator; room for one more character keeps it safe.
    std::wstring text(bytes / sizeof(WCHAR) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &bytes) != ERROR_SUCCESS) {
        return {};
    }
    // After the second call, bytes holds the size actually written. Trimming to it and then at the
    // first null drops both the spare character and any terminator stored with the text.
    text.resize(std::min<size_t>(bytes / sizeof(WCHAR), text.size()));
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

// Appends the low 16 bits of v little-endian, low byte first, as every RIFF field is laid out.
// Bits above 16 are dropped.
void put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

// Four bytes little-endian, low half first: 0x12345678 gives 78 56 34 12.
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Copies exactly four characters and no terminator, so every tag passed must be four characters
// long.
void put_tag(std::vector<uint8_t> &out, const char *tag)
{
    out.insert(out.end(), tag, tag + 4);
}

} // namespace

// Each subkey of HKLM\SOFTWARE\ASIO in the chosen registry view becomes an entry only when its
// CLSID value parses. A root that cannot be opened gives an empty list.
std::vector<asio_driver_entry> asio_enumerate_drivers(bool wow64_32)
{
    std::vector<asio_driver_entry> entries;
    // The 64-bit view is named explicitly when wow64_32 is false, so the list does not depend on
    // the bitness of the calling process.
    const REGSAM view = wow64_32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ | view, &root) != ERROR_SUCCESS) {
        return entries;
    }
    // The loop ends at the first index RegEnumKeyExW does not answer with success, which includes
    // running out of subkeys.
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // length is in and out: capacity on the way in, characters copied (without terminator) on
        // the way out, so it is set again on each pass.
        DWORD length = 256;
        if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, name, 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
            continue;
        }
        asio_driver_entry entry;
        entry.name.assign(name, length);
        entry.clsid_text = read_text(key, L"CLSID");
        entry.description = read_text(key, L"Description");
        RegCloseKey(key);
        // An entry with no Description shows its key name instead; the test's "Plain" entry checks
        // this.
        if (entry.description.empty()) {
            entry.description = entry.name;
        }
        // Entries with no CLSID text, or text CLSIDFromString rejects (the test's "Broken"), are
        // dropped here.
        if (!entry.clsid_text.empty() && CLSIDFromString(entry.clsid_text.c_str(), &entry.clsid) == S_OK) {
            entries.push_back(entry);
        }
    }
    RegCloseKey(root);
    return entries;
}

// Bytes per sample for the three little-endian integer types the host packs. Every other type
// gives 0, and encode_signal, check_loopback, write_wav and the follower all treat 0 as a type
// they do not handle.
size_t asio_host::sample_bytes(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32LSB:
        return 4;
    default:
        return 0;
    }
}

// The top byte carries the channel number plus one (so silence never looks like signal), the
// bytes below it the frame counter, little-endian as the sample type lays it out. A 16-bit
// sample has one byte below the tag: it carries the frame plus the frame's count of 256s, so the
// signal repeats after 65536 frames, not 256 (each 256th frame steps by two, and its byte tells
// which one it is): a round trip of up to 65535 frames reads exactly.
void asio_host::encode_signal(ASIOSampleType type, int32_t channel, uint64_t frame, uint8_t *out)
{
    const size_t width = sample_bytes(type);
    // Every byte below the top takes the next byte of the frame, lowest first. For 24-bit, frame
    // 0x123456 gives 56 34, and 0x12 is cut off by the tag.
    for (size_t b = 0; b + 1 < width; ++b) {
        out[b] = (uint8_t)(frame >> (8 * b));
    }
    if (width == 2) {
        // Frame 0x1FF gives 0xFF + 0x01 = 0x100, stored as 0x00, which is what the signal test
        // expects.
        out[0] = (uint8_t)(frame + (frame >> 8));
    }
    if (width != 0) {
        // Masking to 7 bits keeps the signed sample's top bit clear: channel 200 gives 201 & 0x7F
        // = 73. A width of 0 writes nothing at all.
        out[width - 1] = (uint8_t)((channel + 1) & 0x7F);
    }
}

// Returns a default check if either index is out of range, the two types differ or the width is 0.
// Otherwise found tells whether any sample of the input carries the output's tag. check_clean_run
// supplies the latency, the frame count and a reason, using a generator that rebuilds output's
// sample for any frame k.
asio_loopback_check asio_host::check_loopback(size_t input, size_t output) const
{
    asio_loopback_check check;
    // stream_lock_ is held across the whole check, so the capture cannot grow while it is scanned.
    std::lock_guard<std::mutex> guard(stream_lock_);
    if (input >= inputs_.size() || output >= outputs_.size() || inputs_[input].type != outputs_[output].type) {
        return check;
    }
    const ASIOSampleType type = outputs_[output].type;
    const size_t width = sample_bytes(type);
    if (width == 0) {
        return check;
    }
    const std::vector<uint8_t> &data = capture_[input];
    const uint8_t tag = (uint8_t)((outputs_[output].number + 1) & 0x7F);
    // Only the top byte of each whole sample is looked at, starting at width - 1 and stepping by
    // width. The scan stops at the first match.
    for (size_t at = width - 1; at < data.size() && !check.found; at += width) {
        check.found = data[at] == tag;
    }
    const int32_t channel = outputs_[output].number;
    const sim::clean_run run = check_clean_run(data, (ULONG)width, output_frame_, [type, channel](ULONGLONG k, UCHAR *out) {
        encode_signal(type, channel, k, out);
    });
    // A run counts as clean only if the tag was seen at all.
    check.clean = check.found && run.clean;
    check.latency_frames = (int64_t)run.latency;
    check.frames_checked = run.frames;
    // When the tag never appears, this fixed text replaces whatever reason the run gave.
    check.why = check.found ? run.why : "the signal never came back";
    return check;
}

// The verdict takes exactly one buffer session, no reset, no reset request among the records, no
// position skip and no callback outside a session. After that, input i must come back clean from
// output i, every pair at the same latency. The first fault found becomes the reason, and an empty
// reason means clean.
bool asio_host::clean_run(std::string *why) const
{
    std::string fault;
    {
        // lock_ is released before the loopback checks, which take stream_lock_ through inputs(),
        // outputs() and check_loopback, so the two locks are never held together here.
        std::lock_guard<std::mutex> guard(lock_);
        if (sessions_.size() != 1 || resets_ != 0) {
            fault = std::to_string(sessions_.size()) + " buffer sessions, " + std::to_string(resets_) + " resets";
        } else if (std::any_of(records_.begin(), records_.end(), [](const asio_callback_record &r) {
                       return r.kind == asio_callback_kind::asio_message && r.index == kAsioResetRequest;
                   })) {
            fault = "the driver asked for a reset";
        } else if (position_skips_ != 0 || outside_session_) {
            fault = std::to_string(position_skips_) + " switches skipped audio" +
                    (outside_session_ ? ", a callback came outside the session" : "");
        }
    }
    // Input i is paired only with output i, and extra channels on either side go unchecked. With 1
    // input and 0 outputs, pairs is 0 and the run fails with "no input carries an output".
    const size_t pairs = std::min(inputs().size(), outputs().size());
    int64_t latency = -1;
    for (size_t i = 0; i < pairs && fault.empty(); ++i) {
        const asio_loopback_check check = check_loopback(i, i);
        if (!check.clean) {
            fault = "input " + std::to_string(i) + ": " + check.why;
        } else if (latency >= 0 && check.latency_frames != latency) {
            fault = "input " + std::to_string(i) + " came back " + std::to_string(check.latency_frames) +
                    " frames late, input 0 " + std::to_string(latency);
        }
        latency = check.latency_frames;
    }
    if (fault.empty() && pairs == 0) {
        fault = "no input carries an output";
    }
    if (why != nullptr) {
        *why = fault;
    }
    return fault.empty();
}

// The whole file is built in memory under stream_lock_ and written after the lock is released. It
// returns false without creating a file when there are no inputs, the width is 0 or the inputs'
// types differ.
bool asio_host::write_wav(const std::string &path) const
{
    std::vector<uint8_t> file;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        if (inputs_.empty()) {
            return false;
        }
        const ASIOSampleType type = inputs_[0].type;
        const size_t width = sample_bytes(type);
        if (width == 0) {
            return false;
        }
        // frames is the shortest capture, so every channel gives the same number of frames and
        // longer captures are cut to it.
        size_t frames = SIZE_MAX;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            if (inputs_[i].type != type) {
                return false;
            }
            frames = std::min(frames, capture_[i].size() / width);
        }
        const uint32_t channels = (uint32_t)inputs_.size();
        const uint32_t rate = (uint32_t)sample_rate_;
        const uint32_t block = channels * (uint32_t)width;
        const uint32_t data_bytes = (uint32_t)(frames * block);
        // Plain PCM is enough for 16-bit mono or stereo; wider samples or more channels need the
        // extensible format so that readers take the valid bits and channel count as given.
        const bool extensible = width != 2 || channels > 2;
        // The 40-byte form adds cbSize (2), valid bits (2), channel mask (4) and the 16-byte
        // sub-format to the 16 basic bytes.
        const uint32_t fmt_bytes = extensible ? 40 : 16;
        put_tag(file, "RIFF");
        // The RIFF size counts everything after its own 8 bytes. For 16-bit stereo with 1000
        // frames that is 4 + 24 + 8 + 4000 = 4036.
        put32(file, 4 + (8 + fmt_bytes) + (8 + data_bytes));
        put_tag(file, "WAVE");
        put_tag(file, "fmt ");
        put32(file, fmt_bytes);
        put16(file, extensible ? 0xFFFE : 1);
        put16(file, channels);
        put32(file, rate);
        // Byte rate is rate times block, for example 48000 × (2 channels × 3 bytes) = 288000.
        put32(file, rate * block);
        put16(file, block);
        put16(file, (uint32_t)width * 8);
        if (extensible) {
            // cbSize: 22 bytes of extension follow, namely valid bits, mask and sub-format.
            put16(file, 22);
            put16(file, (uint32_t)width * 8);
            // The low bits set, one per channel: 2 channels give 3. From 32 channels up the mask
            // is 0, since a shift by 32 or more is undefined for a 32-bit value.
            put32(file, channels < 32 ? (1u << channels) - 1 : 0);
            static const uint8_t pcm_subtype[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            file.insert(file.end(), pcm_subtype, pcm_subtype + 16);
        }
        put_tag(file, "data");
        put32(file, data_bytes);
        // Interleaved frame by frame: sample f of channel 0, then of channel 1, and so on.
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < channels; ++c) {
                const uint8_t *sample = capture_[c].data() + f * width;
                file.insert(file.end(), sample, sample + width);
            }
        }
    }
    // trunc replaces any earlier file. good() is false if the open or any write failed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()), (std::streamsize)file.size());
    return out.good();
}

// Returns a copy taken under stream_lock_; an index past the captures gives an empty vector.
std::vector<uint8_t> asio_host::captured(size_t i) const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    return i < capture_.size() ? capture_[i] : std::vector<uint8_t>{};
}

// The stream accessors lock stream_lock_ and the counter accessors lock lock_. Each returns a
// copy, so callers hold no lock afterwards.
std::vector<asio_channel> asio_host::inputs() const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    return inputs_;
}

std::vector<asio_channel> asio_host::outputs() const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    return outputs_;
}

int32_t asio_host::buffer_size() const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    return buffer_size_;
}

double asio_host::sample_rate() const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    return sample_rate_;
}

std::vector<asio_session_record> asio_host::sessions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_;
}

bool asio_host::output_ready_supported() const
{
    std::lock_guard<std::mutex> guard(stream_lock_);
    // Only the value 1 counts as supported; any other value reads as false.
    return output_ready_ == 1;
}

asio_host_state asio_host::state() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

std::string asio_host::error() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
}

int64_t asio_host::restarted_at() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return restarted_at_;
}

std::string asio_host::driver_name() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return driver_name_;
}

int32_t asio_host::driver_version() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return driver_version_;
}

int32_t asio_host::input_latency() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return input_latency_;
}

int32_t asio_host::output_latency() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return output_latency_;
}

uint64_t asio_host::buffer_switches() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return switches_;
}

uint64_t asio_host::drop_outs() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return drop_outs_;
}

uint64_t asio_host::position_skips() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return position_skips_;
}

uint64_t asio_host::resets() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return resets_;
}

uint64_t asio_host::latency_changes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return latency_changes_;
}

std::vector<asio_callback_record> asio_host::records() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // records_ is copied element by element into a vector, whatever container holds it.
    return {records_.begin(), records_.end()};
}

uint64_t asio_host::input_gap_count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return gap_count_;
}

// gaps_ is a ring of kept_gaps slots indexed by gap number modulo kept_gaps, so only the newest
// kept_gaps gaps remain. With kept_gaps 64, gap_count_ 100 and from 10, oldest is 36 and gaps 36
// to 99 come back. A from at or past gap_count_ gives an empty vector.
std::vector<asio_input_gap> asio_host::input_gaps(uint64_t from) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<asio_input_gap> out;
    const uint64_t oldest = gap_count_ > kept_gaps ? gap_count_ - kept_gaps : 0;
    for (uint64_t k = std::max(from, oldest); k < gap_count_; ++k) {
        out.push_back(gaps_[k % kept_gaps]);
    }
    return out;
}

bool asio_host::callback_outside_session() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return outside_session_;
}

} // namespace sim
