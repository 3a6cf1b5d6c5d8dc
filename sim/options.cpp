/*
 * Parses the command line against one table, OPTIONS, and renders the usage text from that same
 * table. Each row gives an option's name, its value's name and help, an apply function that parses
 * the text and stores it in a SimOptions field, and optionally a function that shows that field's
 * default. parse_options finds each row by name or alias, takes its value from "--name=value" or
 * from the next argument, and applies rows in order, so a later option overrides an earlier one.
 * Checks across options run once all arguments are read. usage_text shows defaults read from a
 * default-constructed SimOptions.
 */
#include "sim/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "core/client_packets.h"

namespace tyrn::sim {

namespace {

using Error = std::unexpected<std::string>;
using Applied = std::expected<void, std::string>;

// ---- Readers of one value ----------------------------------------------------------------

std::expected<double, std::string> parse_number(std::string_view option, std::string_view text) {
  double value = 0.0;
  // from_chars accepts no leading spaces or plus sign, and reads an empty text as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "2s". The finiteness check rejects "inf" and
  // "nan", which from_chars would otherwise read.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return Error(std::string(option) + " needs a finite number, got '" + std::string(text) + "'");
  }
  return value;
}

std::expected<double, std::string> parse_non_negative(std::string_view option,
                                                      std::string_view text) {
  auto value = parse_number(option, text);
  if (value && *value < 0.0) return Error(std::string(option) + " must not be negative");
  return value;
}

std::expected<double, std::string> parse_fraction(std::string_view option, std::string_view text) {
  auto value = parse_number(option, text);
  // Both ends are allowed, so 0 and 1 pass.
  if (value && (*value < 0.0 || *value > 1.0)) {
    return Error(std::string(option) + " must lie between 0 and 1");
  }
  return value;
}

// Decimal, or hexadecimal with 0x.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view option,
                                                         std::string_view text,
                                                         std::uint64_t maximum) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The empty check catches a bare "0x". from_chars flags values past 64 bits as out of range and
  // reads a minus sign as an error for unsigned types, so "-1" fails. For example, "0x1F" gives
  // 31.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
      value > maximum) {
    return Error(std::string(option) + " needs a whole number up to " + std::to_string(maximum) +
                 ", got '" + std::string(text) + "'");
  }
  return value;
}

std::expected<std::vector<double>, std::string> parse_list(std::string_view option,
                                                           std::string_view text,
                                                           std::size_t count) {
  std::vector<double> values;
  std::size_t start = 0;
  // Using <= rather than < lets a trailing comma give one last, empty field, so "1,2," fails on
  // that empty number. Example: "1,2,3" has commas at 1 and 3; the last find returns npos, which
  // min turns into 5, and start then becomes 6, ending the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    auto value = parse_number(option, text.substr(start, comma - start));
    // Empty text yields one empty field, so it fails here with the number's message before the
    // count is checked.
    if (!value) return Error(value.error());
    values.push_back(*value);
    start = comma + 1;
  }
  if (values.size() != count) {
    return Error(std::string(option) + " needs " + std::to_string(count) +
                 " comma-separated numbers");
  }
  return values;
}

// ---- Targets and argument kinds ----------------------------------------------------------

// The field reached from the options through a chain of members, e.g. faults.drop_fraction.
template <auto... Path>
auto& field(SimOptions& options) {
  // The fold applies each member pointer in turn, so <&SimOptions::faults,
  // &FaultSettings::drop_fraction> reaches options.faults.drop_fraction.
  return (options.*....*Path);
}
template <auto... Path>
const auto& field(const SimOptions& options) {
  return (options.*....*Path);
}

// Each kind reads the option's value (empty for a flag) and stores it in its target.
using Apply = Applied (*)(SimOptions& options, std::string_view option, std::string_view text);

template <auto... Path>
Applied set_flag(SimOptions& options, std::string_view, std::string_view) {
  field<Path...>(options) = true;
  return {};
}

template <auto... Path>
Applied non_empty_path(SimOptions& options, std::string_view option, std::string_view text) {
  if (text.empty()) return Error(std::string(option) + " needs a path");
  // Any non-empty text is kept as it is.
  field<Path...>(options) = std::string(text);
  return {};
}

template <auto... Path>
Applied non_negative(SimOptions& options, std::string_view option, std::string_view text) {
  auto value = parse_non_negative(option, text);
  if (!value) return Error(value.error());
  // The whole parse ends with the first error, so a field is written only after its value has
  // passed every check.
  field<Path...>(options) = *value;
  return {};
}

template <auto... Path>
Applied fraction(SimOptions& options, std::string_view option, std::string_view text) {
  auto value = parse_fraction(option, text);
  if (!value) return Error(value.error());
  field<Path...>(options) = *value;
  return {};
}

template <std::uint64_t Maximum, auto... Path>
Applied whole_number(SimOptions& options, std::string_view option, std::string_view text) {
  auto value = parse_unsigned(option, text, Maximum);
  if (!value) return Error(value.error());
  // The range check uses Maximum, so each table row has to give a Maximum that fits its field's
  // type for the cast to keep the value.
  field<Path...>(options) =
      static_cast<std::remove_cvref_t<decltype(field<Path...>(options))>>(*value);
  return {};
}

// A command identifier added to a set of them; the option may be repeated.
template <auto... Path>
Applied command_identifier(SimOptions& options, std::string_view option, std::string_view text) {
  auto value = parse_unsigned(option, text, UINT16_MAX);
  if (!value) return Error(value.error());
  // A repeated identifier adds nothing new to the set.
  field<Path...>(options).insert(static_cast<std::uint16_t>(*value));
  return {};
}

// ID, or ID:N for only the N-th arrival of command ID.
Applied never_answer(SimOptions& options, std::string_view option, std::string_view text) {
  // "7" adds 7 to never_answer. "7:3" adds the pair (7, 3) to never_answer_nth, and "7:" fails
  // because its count is empty. Either part may be written in hexadecimal.
  const std::size_t colon = text.find(':');
  if (colon == text.npos) {
    return command_identifier<&SimOptions::faults, &FaultSettings::never_answer>(options, option,
                                                                                 text);
  }
  auto value = parse_unsigned(option, text.substr(0, colon), UINT16_MAX);
  if (!value) return Error(value.error());
  auto nth = parse_unsigned(option, text.substr(colon + 1), UINT64_MAX);
  if (!nth) return Error(nth.error());
  if (*nth == 0) return Error(std::string(option) + " ID:N counts from 1");
  options.faults.never_answer_nth.insert({static_cast<std::uint16_t>(*value), *nth});
  return {};
}

// A text of at most `Width` bytes, the width of its field in the device's answers.
template <std::size_t Width, auto... Path>
Applied bounded_text(SimOptions& options, std::string_view option, std::string_view text) {
  // The limit counts bytes, not characters, so multi-byte UTF-8 text reaches it sooner.
  if (text.size() > Width) {
    return Error(std::string(option) + " takes at most " + std::to_string(Width) + " bytes");
  }
  field<Path...>(options) = std::string(text);
  return {};
}

Applied profile(SimOptions& options, std::string_view, std::string_view text) {
  for (const MotionProfile candidate :
       {MotionProfile::Rest, MotionProfile::Tumble, MotionProfile::Flight, MotionProfile::Faces}) {
    // Matched against profile_name, so the accepted words are the same ones the usage shows as the
    // default.
    if (text == profile_name(candidate)) {
      options.profile = candidate;
      return {};
    }
  }
  return Error("--profile must be rest, tumble, flight or faces, got '" + std::string(text) + "'");
}

Applied frequency(SimOptions& options, std::string_view option, std::string_view text) {
  // The upper bound is checked while parsing; the lower one is checked just below, with its own
  // message.
  auto value = parse_unsigned(option, text, MAX_FREQUENCY_HZ);
  if (!value) return Error(value.error());
  if (*value < MIN_FREQUENCY_HZ) {
    return Error(std::string(option) + " must be at least " + std::to_string(MIN_FREQUENCY_HZ));
  }
  options.settings.frequency = static_cast<std::uint16_t>(*value);
  return {};
}

// Three numbers x,y,z.
template <auto... Path>
Applied vector3(SimOptions& options, std::string_view option, std::string_view text) {
  auto values = parse_list(option, text, 3);
  if (!values) return Error(values.error());
  field<Path...>(options) = Eigen::Vector3d((*values)[0], (*values)[1], (*values)[2]);
  return {};
}

// Nine numbers, row by row.
template <auto... Path>
Applied matrix3(SimOptions& options, std::string_view option, std::string_view text) {
  auto values = parse_list(option, text, 9);
  if (!values) return Error(values.error());
  Eigen::Matrix3d& target = field<Path...>(options);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      target(row, col) = (*values)[static_cast<std::size_t>(row * 3 + col)];
    }
  }
  return {};
}

// Options after it may still set some errors again.
Applied ideal_imu(SimOptions& options, std::string_view, std::string_view) {
  options.imu_errors = ImuErrors::ideal();
  return {};
}

// At least one whole flight, so each lands before the next lifts off.
Applied repeat(SimOptions& options, std::string_view option, std::string_view text) {
  auto value = parse_number(option, text);
  if (!value) return Error(value.error());
  // Flies the whole model once, so each --repeat costs one full simulated flight. The smallest
  // accepted value is the landing time rounded up: a landing at, say, 61.3 s would need at least
  // 62.
  const double landing = flight_timeline().landing_seconds;
  // Going through parse_number alone, negative values and zero fail here too.
  if (*value < std::ceil(landing)) {
    char why[128];
    std::snprintf(why, sizeof why, " must be at least %g (a flight lands %.1f s after it starts)",
                  std::ceil(landing), landing);
    return Error(std::string(option) + why);
  }
  options.repeat_seconds = *value;
  return {};
}

Applied reject_mock(SimOptions& options, std::string_view, std::string_view) {
  // Puts StartMockMode's identifier into the same set that --reject fills.
  options.faults.reject.insert(static_cast<std::uint16_t>(core::CommandId::StartMockMode));
  return {};
}

// ---- Defaults as the usage shows them ----------------------------------------------------

// Shows a default of the options' field; the usage takes the value from SimOptions itself.
using Show = std::string (*)(const SimOptions& defaults);

std::string shortest(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(std::begin(text), std::end(text), value);
  // An error from to_chars gives an empty text.
  return std::string(text, error == std::errc{} ? end : text);
}

std::string joined(std::span<const double> values) {
  std::string text;
  for (double value : values) {
    if (!text.empty()) text += ',';
    text += shortest(value);
  }
  return text;
}

template <auto... Path>
std::string show_number(const SimOptions& defaults) {
  const auto& value = field<Path...>(defaults);
  if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(value)>>) {
    return shortest(value);
  } else {
    // Whole-number fields go through to_string, floating ones through shortest.
    return std::to_string(value);
  }
}

template <auto... Path>
std::string show_text(const SimOptions& defaults) {
  const std::string& text = field<Path...>(defaults);
  // Quoted only when the text contains a space.
  return text.find(' ') == text.npos ? text : "'" + text + "'";
}

std::string show_profile(const SimOptions& defaults) {
  return std::string(profile_name(defaults.profile));
}

std::string show_device_id(const SimOptions& defaults) {
  char digits[17];
  const auto [end, error] =
      std::to_chars(std::begin(digits), std::end(digits), defaults.identity.id, 16);
  // Hexadecimal without leading zeros; uppercased and prefixed below, so 255 shows as 0xFF.
  std::string text(digits, error == std::errc{} ? end : digits);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return "0x" + text;
}

template <auto... Path>
std::string show_vector3(const SimOptions& defaults) {
  const Eigen::Vector3d& values = field<Path...>(defaults);
  return joined(std::vector<double>(values.data(), values.data() + values.size()));
}

template <auto... Path>
std::string show_matrix3(const SimOptions& defaults) {
  const Eigen::Matrix3d& matrix = field<Path...>(defaults);
  std::vector<double> values;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) values.push_back(matrix(row, col));
  }
  return joined(values);
}

// ---- The table ---------------------------------------------------------------------------

struct OptionEntry {
  std::string_view name;
  std::string_view value_name;  // as the usage shows it; empty for a flag, which takes no value
  std::string_view help;        // a line after '\n' is indented under the first
  Apply apply;
  // Rows without it show no default in the usage.
  Show show_default = nullptr;  // absent for options without a default worth showing
  // Only --help has one, "-h".
  std::string_view alias = {};
};

constexpr OptionEntry OPTIONS[] = {
    {"--profile", "rest|tumble|flight|faces",
     "simulated motion; faces: still on a face, SIGUSR2 turns it\nonto the next", profile,
     show_profile},
    {"--frequency", "HZ", "telemetry rate, 1 to 10000", frequency,
     show_number<&SimOptions::settings, &DeviceSettings::frequency>},
    {"--link", "PATH", "also make PATH a symbolic link to the terminal",
     non_empty_path<&SimOptions::link_path>},
    {"--status-file", "PATH", "write status reports there instead of standard error",
     non_empty_path<&SimOptions::status_file>},
    {"--duration", "SECONDS", "stop after this long", non_negative<&SimOptions::duration_seconds>},
    {"--repeat", "SECONDS",
     "with --profile flight: fly again every SECONDS\n(at least one flight long)", repeat},
    {"--wait-for-client", "",
     "hold the motion until a client first opens the port\n(the flight lifts off 2 s after that)",
     set_flag<&SimOptions::wait_for_client>},
    {"--close-after", "SECONDS", "hang up the terminal after this long and exit",
     non_negative<&SimOptions::close_after_seconds>},
    {"--seed", "N", "seed of the noise and the faults", whole_number<UINT64_MAX, &SimOptions::seed>,
     show_number<&SimOptions::seed>},
    {"--reboot-seconds", "S", "silence after a reboot command",
     non_negative<&SimOptions::reboot_seconds>, show_number<&SimOptions::reboot_seconds>},
    {"--mag-noise", "UT", "magnetometer noise, standard deviation",
     non_negative<&SimOptions::magnetometer_noise_microteslas>,
     show_number<&SimOptions::magnetometer_noise_microteslas>},
    {"--hard-iron", "X,Y,Z", "magnetometer offset in uT",
     vector3<&SimOptions::distortion, &MagnetometerDistortion::hard_iron_microteslas>,
     show_vector3<&SimOptions::distortion, &MagnetometerDistortion::hard_iron_microteslas>},
    {"--soft-iron", "M00,...,M22", "magnetometer matrix, 9 numbers row by row",
     matrix3<&SimOptions::distortion, &MagnetometerDistortion::soft_iron>,
     show_matrix3<&SimOptions::distortion, &MagnetometerDistortion::soft_iron>},
    {"--accel-offsets", "X,Y,Z", "accelerometer offsets in g",
     vector3<&SimOptions::imu_errors, &ImuErrors::accel_offsets_gs>,
     show_vector3<&SimOptions::imu_errors, &ImuErrors::accel_offsets_gs>},
    {"--accel-matrix", "M00,...,M22",
     "accelerometer scale and misalignment, 9 numbers row by row\n(it reads M * a + offsets)",
     matrix3<&SimOptions::imu_errors, &ImuErrors::accel_matrix>,
     show_matrix3<&SimOptions::imu_errors, &ImuErrors::accel_matrix>},
    {"--accel-noise-density", "G", "accelerometer white noise in g/sqrt(Hz)",
     non_negative<&SimOptions::imu_errors, &ImuErrors::accel_noise_density>,
     show_number<&SimOptions::imu_errors, &ImuErrors::accel_noise_density>},
    {"--accel-random-walk", "G", "accelerometer bias random walk in g/s/sqrt(Hz)",
     non_negative<&SimOptions::imu_errors, &ImuErrors::accel_random_walk>,
     show_number<&SimOptions::imu_errors, &ImuErrors::accel_random_walk>},
    {"--gyro-offsets", "X,Y,Z", "gyroscope offsets in deg/s",
     vector3<&SimOptions::imu_errors, &ImuErrors::gyro_offsets_deg_per_s>,
     show_vector3<&SimOptions::imu_errors, &ImuErrors::gyro_offsets_deg_per_s>},
    {"--gyro-drift", "X,Y,Z", "gyroscope offsets' drift in deg/s per second",
     vector3<&SimOptions::imu_errors, &ImuErrors::gyro_drift_deg_per_s2>,
     show_vector3<&SimOptions::imu_errors, &ImuErrors::gyro_drift_deg_per_s2>},
    {"--gyro-noise-density", "DPS", "gyroscope white noise in (deg/s)/sqrt(Hz)",
     non_negative<&SimOptions::imu_errors, &ImuErrors::gyro_noise_density>,
     show_number<&SimOptions::imu_errors, &ImuErrors::gyro_noise_density>},
    {"--gyro-random-walk", "DPS", "gyroscope bias random walk in (deg/s)/s/sqrt(Hz)",
     non_negative<&SimOptions::imu_errors, &ImuErrors::gyro_random_walk>,
     show_number<&SimOptions::imu_errors, &ImuErrors::gyro_random_walk>},
    {"--ideal-imu", "",
     "no accelerometer or gyroscope errors at all\n(options after it still apply)", ideal_imu},
    {"--device-id", "N", "id in the device information",
     whole_number<UINT64_MAX, &SimOptions::identity, &DeviceIdentity::id>, show_device_id},
    {"--firmware", "TEXT", "firmware version text, at most 8 bytes",
     bounded_text<core::FIRMWARE_VERSION_WIDTH, &SimOptions::identity,
                  &DeviceIdentity::firmware_version>,
     show_text<&SimOptions::identity, &DeviceIdentity::firmware_version>},
    {"--name", "TEXT", "device name, at most 32 bytes",
     bounded_text<core::DEVICE_NAME_WIDTH, &SimOptions::settings, &DeviceSettings::name>,
     show_text<&SimOptions::settings, &DeviceSettings::name>},
    {"--corrupt-fraction", "F", "change one byte in this fraction of data frames",
     fraction<&SimOptions::faults, &FaultSettings::corrupt_fraction>},
    {"--drop-fraction", "F", "leave out this fraction of data frames",
     fraction<&SimOptions::faults, &FaultSettings::drop_fraction>},
    {"--garbage", "", "send random bytes between frames",
     set_flag<&SimOptions::faults, &FaultSettings::garbage>},
    {"--never-answer", "ID[:N]",
     "ignore command ID entirely, or only its N-th arrival\n(repeatable)", never_answer},
    {"--reject", "ID", "refuse command ID with a 00 acknowledgement (repeatable)",
     command_identifier<&SimOptions::faults, &FaultSettings::reject>},
    {"--reject-mock", "", "refuse mock mode (same as --reject 5)", reject_mock},
    {"--help", "", "show this text", set_flag<&SimOptions::show_help>, nullptr, "-h"},
};

const OptionEntry* find_option(std::string_view name) {
  const auto* found = std::find_if(std::begin(OPTIONS), std::end(OPTIONS), [&](const auto& entry) {
    // A linear search of the table; an empty alias never matches, because rows without an alias
    // leave it empty.
    return entry.name == name || (!entry.alias.empty() && entry.alias == name);
  });
  return found == std::end(OPTIONS) ? nullptr : found;
}

// The column where the help texts begin, and the width past which a default goes on a line
// of its own.
constexpr std::size_t HELP_COLUMN = 28;
constexpr std::size_t LINE_WIDTH = 100;

void append_usage_line(std::string& out, const OptionEntry& entry, const SimOptions& defaults) {
  std::string line(2, ' ');
  line += entry.name;
  if (!entry.value_name.empty()) {
    line += ' ';
    line += entry.value_name;
  }
  // Pads to HELP_COLUMN when at least two spaces of gap still fit, otherwise adds just two. "
  // --frequency HZ" is 16 wide and gets 12 spaces; "  --profile rest|tumble|flight|faces" is 36
  // wide and gets two.
  line.append(line.size() + 2 <= HELP_COLUMN ? HELP_COLUMN - line.size() : 2, ' ');
  std::string_view help = entry.help;
  // Each help line after a '\n' starts at HELP_COLUMN, under the first.
  for (std::size_t newline; (newline = help.find('\n')) != help.npos;) {
    line += help.substr(0, newline + 1);
    line.append(HELP_COLUMN, ' ');
    help.remove_prefix(newline + 1);
  }
  line += help;
  if (entry.show_default != nullptr) {
    const std::string shown = "(default " + entry.show_default(defaults) + ")";
    // Length of the last line. With no '\n', rfind returns npos and npos + 1 wraps to zero, giving
    // the whole line's length.
    const std::size_t last_line = line.size() - (line.rfind('\n') + 1);
    // The default goes on its own indented line only when appending it with a space would pass
    // LINE_WIDTH.
    if (last_line + 1 + shown.size() > LINE_WIDTH) {
      line += '\n';
      line.append(HELP_COLUMN, ' ');
    } else {
      line += ' ';
    }
    line += shown;
  }
  out += line;
  out += '\n';
}

}  // namespace

std::string usage_text(const char* program) {
  std::string usage = std::string("usage: ") + program +
                      " [options]\n"
                      "Plays a TYRN board on a pseudo-terminal; prints the terminal's path as the "
                      "first line.\n";
  // Defaults come from SimOptions' own initializers, so the usage cannot show a value that differs
  // from them.
  const SimOptions defaults;
  for (const OptionEntry& entry : OPTIONS) append_usage_line(usage, entry, defaults);
  usage +=
      "SIGUSR1 writes a status report; SIGUSR2 turns the faces profile onto its next face\n"
      "(+Z, -Z, +X, -X, +Y, -Y up); SIGINT and SIGTERM end the simulator cleanly.\n";
  return usage;
}

std::expected<SimOptions, std::string> parse_options(int argc, char** argv) {
  SimOptions options;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> inline_value;
    // Only arguments that start with "--" are split at '=', so "-h=x" is looked up whole and
    // rejected as unknown.
    if (const std::size_t equals = option.find('=');
        option.starts_with("--") && equals != option.npos) {
      inline_value = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    const OptionEntry* entry = find_option(option);
    if (entry == nullptr) return Error("unknown option '" + std::string(args[i]) + "'");

    std::string_view text;
    if (entry->value_name.empty()) {
      // A flag given "=value" is an error rather than ignored.
      if (inline_value) return Error(std::string(option) + " takes no value");
    } else if (inline_value) {
      text = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even if it begins with "--"; "--link --seed" makes
      // "--seed" the link path.
      text = args[++i];
    } else {
      return Error(std::string(option) + " needs a value");
    }
    // Errors name the option without its inline value.
    if (auto applied = entry->apply(options, option, text); !applied) return Error(applied.error());
  }
  // Checked after every argument is read, so --repeat and --profile may come in either order.
  if (options.repeat_seconds && options.profile != MotionProfile::Flight) {
    return Error("--repeat needs --profile flight");
  }
  return options;
}

}  // namespace tyrn::sim
