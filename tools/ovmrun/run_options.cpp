// Parsing of the main job's command line.
#include "run_options.h"
#include <RateTables.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <iterator>
#include <optional>

namespace ovmrun {

namespace {

// Parses a whole number of type T, which must fill the entire text; an empty text, a lone sign,
// trailing characters or a value outside T's range all give nullopt, so each caller only has to
// check the range its own option allows.
template <typename T>
std::optional<T> whole_number(std::string_view text)
{
    T value{};
    const char *begin = text.data();
    const char *end = begin + text.size();
    // std::from_chars does not accept a leading '+', so one is skipped here; "+256" is then read
    // as 256, while "+" alone leaves begin == end and is refused below.
    if (!text.empty() && text.front() == '+') {
        ++begin;
    }
    // An out-of-range text such as "4294967296" for uint32_t sets error to result_out_of_range,
    // and "12x" stops at 'x'; both fail the test that follows.
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (begin == end || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Reads a plain decimal such as "2.5" with the same whole-text rule as whole_number, but without
// skipping a leading '+'.
std::optional<double> decimal_number(std::string_view text)
{
    double value = 0;
    const char *begin = text.data();
    const char *end = begin + text.size();
    // The fixed format stops at an exponent, so "1e3" stops at 'e' and is refused rather than read
    // as 1000.
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::fixed);
    // The isfinite test refuses any infinity or NaN that from_chars yields, so the range checks in
    // apply only ever compare finite numbers.
    if (begin == end || error != std::errc() || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Joins the rate of each g_PcmRates entry with ", " for error texts; for entries 44100 and 48000
// it gives "44100, 48000". The separator is left out before the first rate because the string is
// still empty then.
std::string pcm_rate_list()
{
    std::string rates;
    for (const RATE_ENTRY &entry : g_PcmRates) {
        rates += (rates.empty() ? "" : ", ") + std::to_string(entry.rate);
    }
    return rates;
}

// The DSD rates the ASIO driver accepts, as multiples of 44100 Hz.
constexpr uint32_t dsd_multiples[] = {64, 128, 256, 512};

// Options that take no value.
bool is_flag(std::string_view name)
{
    return name == "--with-engine" || name == "--paced";
}

// Reads "index=N" or "rate=HZ" into options.panel and returns an error text, or an empty string
// when the value is accepted; only the part before the first '=' picks the kind.
std::string parse_panel_change(run_options &options, std::string_view value)
{
    const size_t equals = value.find('=');
    const std::string_view what = value.substr(0, equals);
    // Without an '=', the kind is the whole value and the number is empty, so "index" alone fails
    // in whole_number and gets the index error.
    const std::string_view number = equals == std::string_view::npos ? std::string_view() : value.substr(equals + 1);
    if (what == "index") {
        const auto index = whole_number<uint32_t>(number);
        // Uses the same 0..max_buffer_index bound as --buffer-index, so a change can only pick an
        // index the run itself could have started with.
        if (!index || *index > max_buffer_index) {
            return "--panel-change: " + quoted(value) + " does not give an index from 0 to " +
                   std::to_string(max_buffer_index);
        }
        options.panel = {panel_setting::buffer_index, *index};
    } else if (what == "rate") {
        const auto rate = whole_number<uint32_t>(number);
        if (!rate || !IsPcmRate(*rate)) {
            return "--panel-change: " + quoted(value) + " does not give a sample rate of the package (" +
                   pcm_rate_list() + ")";
        }
        options.panel = {panel_setting::rate, *rate};
    } else {
        return "--panel-change: " + quoted(value) + " is neither 'index=N' nor 'rate=HZ'";
    }
    return {};
}

// Checks and stores one option's value; an error text when it is not acceptable.
std::string apply(run_options &options, std::string_view name, std::string_view value)
{
    // Each branch checks only its own value and sets the matching *_given flag where one exists;
    // rules that involve several options wait for check_combination, after the whole command line
    // has been read.
    if (name == "--rate") {
        const auto rate = whole_number<uint32_t>(value);
        if (!rate || !IsPcmRate(*rate)) {
            return "--rate: " + quoted(value) + " is not a sample rate of the package (" + pcm_rate_list() + ")";
        }
        options.rate = *rate;
        // rate_given records that the user chose the rate, so check_combination can refuse it
        // alongside --dsd even when it equals the default.
        options.rate_given = true;
    } else if (name == "--buffer-index") {
        const auto index = whole_number<uint32_t>(value);
        if (!index || *index > max_buffer_index) {
            return "--buffer-index: " + quoted(value) + " is not an index from 0 to " +
                   std::to_string(max_buffer_index);
        }
        options.buffer_index = *index;
        options.buffer_index_given = true;
    } else if (name == "--buffer-frames") {
        const auto frames = whole_number<uint32_t>(value);
        // The bounds are inclusive, so min_buffer_frames and max_buffer_frames themselves are
        // accepted.
        if (!frames || *frames < min_buffer_frames || *frames > max_buffer_frames) {
            return "--buffer-frames: " + quoted(value) + " is not a size from " + std::to_string(min_buffer_frames) +
                   " to " + std::to_string(max_buffer_frames) + " frames";
        }
        options.buffer_frames = *frames;
        options.buffer_frames_given = true;
    } else if (name == "--stack") {
        if (value == "async") {
            options.stack = device_stack::async;
        } else if (value == "standard") {
            options.stack = device_stack::standard;
        } else {
            return "--stack: " + quoted(value) + " is neither 'async' nor 'standard'";
        }
    } else if (name == "--seconds") {
        const auto seconds = decimal_number(value);
        // Inclusive bounds again; the %g formatting writes each limit in its shortest form,
        // without trailing zeros.
        if (!seconds || *seconds < min_seconds || *seconds > max_seconds) {
            char limits[64];
            std::snprintf(limits, sizeof(limits), "%g to %g", min_seconds, max_seconds);
            return "--seconds: " + quoted(value) + " is not a time from " + limits + " seconds";
        }
        options.seconds = *seconds;
    } else if (name == "--drift-ppm") {
        // A signed parse, so "-50" and "+50" are both read, and the range is symmetric about zero.
        const auto ppm = whole_number<int32_t>(value);
        if (!ppm || *ppm < -max_drift_ppm || *ppm > max_drift_ppm) {
            return "--drift-ppm: " + quoted(value) + " is not a drift from " + std::to_string(-max_drift_ppm) +
                   " to " + std::to_string(max_drift_ppm) + " ppm";
        }
        options.drift_ppm = *ppm;
    } else if (name == "--out") {
        if (value.empty()) {
            return "--out: the WAV file needs a name";
        }
        options.wav_path = std::string(value);
        options.wav_path_given = true;
    } else if (name == "--trace") {
        if (value.empty()) {
            return "--trace: the trace file needs a name";
        }
        options.trace_path = std::string(value);
    } else if (name == "--trace-level") {
        // The order of this array fixes the stored number: the position found is added to 2.
        const std::string_view levels[] = {"error", "warning", "information", "verbose"};
        const auto level = std::find(std::begin(levels), std::end(levels), value);
        if (level == std::end(levels)) {
            return "--trace-level: " + quoted(value) + " is not error, warning, information or verbose";
        }
        // "error" becomes 2, "warning" 3, "information" 4 and "verbose" 5.
        options.trace_level = (uint8_t)(2 + (level - std::begin(levels)));
        options.trace_level_given = true;
    } else if (name == "--via") {
        if (value == "asio") {
            options.path = stream_path::asio;
        } else if (value == "channel") {
            options.path = stream_path::channel;
        } else {
            return "--via: " + quoted(value) + " is neither 'asio' nor 'channel'";
        }
    } else if (name == "--dsd") {
        const auto multiple = whole_number<uint32_t>(value);
        bool known = false;
        // known becomes true only when the value parsed and equals one of dsd_multiples, so the
        // dereference of multiple further down is reached only with a value.
        for (uint32_t m : dsd_multiples) {
            known = known || (multiple && *multiple == m);
        }
        if (!known) {
            return "--dsd: " + quoted(value) + " is not a DSD rate of the package (64, 128, 256 or 512 times 44100 Hz)";
        }
        // A dsd of 0 means no --dsd was given; check_combination uses that meaning.
        options.dsd = *multiple;
    } else if (name == "--with-engine") {
        options.with_engine = true;
    } else if (name == "--paced") {
        options.paced = true;
    } else if (name == "--panel-change") {
        // The panel parser's empty-or-error result is returned directly, so this branch does not
        // reach the shared return at the end.
        return parse_panel_change(options, value);
    } else if (name == "--plot") {
        // Needs at least one character before ".svg", so ".svg" alone is refused; the comparison
        // is case sensitive, so ".SVG" is refused too.
        if (value.size() < 5 || value.substr(value.size() - 4) != ".svg") {
            return "--plot: " + quoted(value) + " is not a file name ending in .svg (the picture is SVG text)";
        }
        options.plot_path = std::string(value);
    } else {
        return "unknown option " + quoted(name);
    }
    return {};
}

// Options that each make sense alone but not with the chosen stack.
std::string check_combination(const run_options &options)
{
    // These checks run in a fixed order and only the first failure is reported. The rate and frame
    // tests use the stored values, which are the defaults when the options were not given.
    if (options.stack == device_stack::standard) {
        if (options.dsd != 0) {
            return "--dsd: the standard device has no DSD mode; native DSD runs on the asynchronous stack";
        }
        if (options.with_engine) {
            return "--with-engine: the standard stack's ASIO driver streams through the audio engine already";
        }
        if (options.panel.what != panel_setting::none) {
            return "--panel-change: the standard stack's control panel is not part of this package";
        }
        if (options.path == stream_path::channel) {
            return "--via channel: the standard stack has no device channel; it streams through its ASIO driver";
        }
        if (options.buffer_index_given) {
            return "--buffer-index: the standard stack stores its buffer size in frames; use --buffer-frames";
        }
        // For example, --stack standard --rate 96000 fails here unless 96000 is listed in
        // standard_rates.
        bool offered = false;
        for (uint32_t rate : standard_rates) {
            offered = offered || rate == options.rate;
        }
        if (!offered) {
            return "--rate: the standard stack streams at 44100 or 48000 Hz, not " + std::to_string(options.rate);
        }
        // The smallest size depends on the rate, so a buffer-frames value that is accepted at one
        // rate can be refused at another.
        const uint32_t smallest = standard_min_buffer_frames(options.rate);
        if (options.buffer_frames < smallest) {
            return "--buffer-frames: " + std::to_string(options.buffer_frames) +
                   " frames are shorter than the audio engine's shortest period (3 ms); at " +
                   std::to_string(options.rate) + " Hz the smallest size that streams is " + std::to_string(smallest) +
                   " frames";
        }
    } else if (options.buffer_frames_given) {
        // Only reached on the asynchronous stack, where a size in frames has no meaning.
        return "--buffer-frames: the asynchronous stack takes a buffer-size index; use --buffer-index";
    }
    // Applies to both stacks, but a standard-stack run with --via channel has already been refused
    // above.
    if (options.path == stream_path::channel) {
        if (options.dsd != 0) {
            return "--dsd: native DSD is set up through the ASIO driver's io format; use --via asio";
        }
        if (options.panel.what != panel_setting::none) {
            return "--panel-change: the control panel is started by the ASIO driver; use --via asio";
        }
    }
    // Refused on any stack; on the standard stack --with-engine has already been refused above.
    if (options.with_engine && options.panel.what != panel_setting::none) {
        return "--panel-change: the check of the engine's mixed stream follows one buffer session only; run "
               "--with-engine and --panel-change apart";
    }
    if (options.dsd != 0 && options.wav_path_given) {
        return "--out: a DSD run writes no WAV file (a WAV file holds PCM); leave --out out with --dsd";
    }
    if (options.dsd != 0 && options.rate_given) {
        return "--rate: with --dsd the host sets the DSD rate; leave --rate out";
    }
    if (options.panel.what == panel_setting::rate && options.dsd != 0) {
        return "--panel-change: the control panel offers no DSD rate; with --dsd only the index changes";
    }
    // Compares against the run's starting values, defaults included: --panel-change index=2 is
    // refused when the buffer index is also 2.
    if ((options.panel.what == panel_setting::buffer_index && options.panel.value == options.buffer_index) ||
        (options.panel.what == panel_setting::rate && options.panel.value == options.rate)) {
        return "--panel-change: the run already uses that " +
               std::string(options.panel.what == panel_setting::rate ? "rate" : "index") + "; nothing would change";
    }
    // trace_level_given is set only by an explicit --trace-level, so the default level needs no
    // trace file.
    if (options.trace_level_given && options.trace_path.empty()) {
        return "--trace-level: the level of a trace file; give one with --trace FILE";
    }
    return {};
}

} // namespace

// Reads the arguments in order and stops at the first problem, putting its text in result.error.
// ok is set true only for --help or when every option is accepted and check_combination finds no
// conflict.
parse_result parse_options(std::span<const std::string_view> args)
{
    parse_result result;
    // An option given twice is refused: which of its values was meant cannot be known.
    std::vector<std::string_view> seen;
    // seen holds views into args, so it stays valid while args does; the check runs before apply,
    // so a repeated option is refused even when its second value would also be refused.
    const auto first_time = [&](std::string_view name) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            result.error = std::string(name) + " is given twice; give it once";
            return false;
        }
        seen.push_back(name);
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help wins as soon as it is met and skips all later arguments and the combination check;
        // arguments before it have already been checked, and any error there has ended the loop.
        if (arg == "--help" || arg == "-h") {
            result.options.help = true;
            result.ok = true;
            return result;
        }
        // Anything that is not "--" followed by at least one character is refused, including a
        // bare "--" and short options other than -h.
        if (arg.size() < 3 || arg.substr(0, 2) != "--") {
            result.error = "unexpected argument " + quoted(arg);
            return result;
        }
        std::string_view name = arg;
        std::string_view value;
        // In the "--name=value" form the value may be empty, as in "--out=", which apply then
        // checks; only the first '=' splits, so the value may contain further '=' signs.
        const size_t equals = arg.find('=');
        if (equals != std::string_view::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            // Flags take no value in either form, so "--paced=" is refused as well.
            if (is_flag(name)) {
                result.error = std::string(name) + " takes no value";
                return result;
            }
        } else {
            // Only the space-separated form needs this list: an unknown "--name=value" reaches
            // apply, whose last branch refuses it.
            const bool known = name == "--rate" || name == "--buffer-index" || name == "--seconds" ||
                               name == "--drift-ppm" || name == "--out" || name == "--via" ||
                               name == "--stack" || name == "--buffer-frames" || name == "--dsd" ||
                               name == "--panel-change" || name == "--plot" || name == "--trace" ||
                               name == "--trace-level";
            // Flags go through first_time and apply with an empty value, then the loop moves on
            // without taking the next argument.
            if (is_flag(name)) {
                if (!first_time(name)) {
                    return result;
                }
                result.error = apply(result.options, name, {});
                if (!result.error.empty()) {
                    return result;
                }
                continue;
            }
            if (!known) {
                result.error = "unknown option " + quoted(name);
                return result;
            }
            if (i + 1 >= args.size()) {
                result.error = std::string(name) + " needs a value";
                return result;
            }
            // The next argument is taken as the value whatever it looks like, so "--out --paced"
            // makes "--paced" the WAV file name.
            value = args[++i];
        }
        if (!first_time(name)) {
            return result;
        }
        result.error = apply(result.options, name, value);
        if (!result.error.empty()) {
            return result;
        }
    }
    // Runs only after the whole line has been read, so the order of options on the command line
    // does not change these rules.
    result.error = check_combination(result.options);
    result.ok = result.error.empty();
    return result;
}

std::string usage_text(std::string_view program)
{
    // The help text prints the values of a default-constructed run_options, so it shows the actual
    // defaults.
    const run_options defaults;
    // The text is formatted into this fixed buffer; snprintf cuts off anything beyond its size
    // rather than writing past it.
    char text[4000];
    // "%.*s" with the size is used because a string_view need not end in a null character.
    std::snprintf(text, sizeof(text),
                  "usage: %.*s [options]\n"
                  "Boots a simulated machine with an asynchronous Marla Series device in loopback, installs\n"
                  "the driver package, streams a known signal through it as an ASIO host does and reports\n"
                  "buffer switches, drop-outs, latencies, the device clock and whether the audio came back\n"
                  "bit-exact. Exit code 0 only for a clean run; 1 when the run was not clean; 2 for a bad\n"
                  "command line or what the device lacks (a rate, native DSD).\n"
                  "\n"
                  "  --rate HZ           sample rate (default %u)\n"
                  "  --buffer-index N    ASIO buffer-size index 0..%u; frames = (N + 1) x 64 x k, k the rate over\n"
                  "                      44100 or 48000 (1 at 44100 and 48000 Hz, 2 at 88200 and 96000 ...;\n"
                  "                      with --dsd, of the device's rate) (default %u)\n"
                  "  --seconds S         streaming time, %g to %g (default %g)\n"
                  "  --drift-ppm P       device clock drift, -%d..%d ppm (default %d)\n"
                  "  --out FILE.wav      where the captured audio goes (default %s)\n"
                  "  --via asio|channel  stream through the ASIO driver or the device channel (default %s)\n"
                  "  --stack async|standard\n"
                  "                      the asynchronous device and stack, or the standard device through\n"
                  "                      its kernel driver, the audio engine and its ASIO driver (default async)\n"
                  "  --buffer-frames N   the standard stack's buffer size, %u..%u frames, at least the audio\n"
                  "                      engine's 3 ms period: %u at 44100 Hz, %u at 48000 Hz (default %u)\n"
                  "  --dsd 64|128|256    native DSD at that multiple of 44100 Hz: the host sets the DSD io\n"
                  "                      format and rate, the device runs in its vendor mode at the rate / 32\n"
                  "                      (the driver also takes 512, whose clock the device lacks)\n"
                  "  --with-engine       the audio engine plays and records through the device's WaveRT pins\n"
                  "                      while the host streams; the device must play the sum of both\n"
                  "  --panel-change index=N|rate=HZ\n"
                  "                      half-way through, the control panel (started by the driver's\n"
                  "                      controlPanel call) changes the buffer-size index or the rate\n"
                  "  --plot FILE.svg     a picture of the run over time: switch intervals, device FIFO,\n"
                  "                      feedback or captured amount, drop-outs and resets\n"
                  "  --trace FILE        record every trace provider of the package into FILE while the job runs\n"
                  "  --trace-level error|warning|information|verbose\n"
                  "                      the most detailed traces --trace records (default information)\n"
                  "  --paced             the machine's time and bus wait for every thread of the machine, so\n"
                  "                      a loaded computer slows the run down instead of costing audio: the\n"
                  "                      run shows what the stack itself loses\n"
                  "  --help              this text\n",
                  (int)program.size(), program.data(), defaults.rate, max_buffer_index, defaults.buffer_index,
                  min_seconds, max_seconds, defaults.seconds, max_drift_ppm, max_drift_ppm, defaults.drift_ppm,
                  defaults.wav_path.c_str(), defaults.path == stream_path::asio ? "asio" : "channel",
                  min_buffer_frames, max_buffer_frames, standard_min_buffer_frames(44100),
                  standard_min_buffer_frames(48000), defaults.buffer_frames);
    // The char array is copied into the returned std::string up to its terminating null character.
    return text;
}

} // namespace ovmrun
