#include "sim/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tyrn::sim {

namespace {

using Error = std::unexpected<std::string>;

std::expected<double, std::string> parse_number(std::string_view option, std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    auto value = parse_number(option, text.substr(start, comma - start));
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

std::expected<MotionProfile, std::string> parse_profile(std::string_view text) {
  for (const MotionProfile profile :
       {MotionProfile::Rest, MotionProfile::Tumble, MotionProfile::Flight}) {
    if (text == profile_name(profile)) return profile;
  }
  return Error("--profile must be rest, tumble or flight, got '" + std::string(text) + "'");
}

}  // namespace

std::string usage_text(const char* program) {
  return std::string("usage: ") + program +
         " [options]\n"
         "Plays a TYRN board on a pseudo-terminal; prints the terminal's path as the first line.\n"
         "  --profile rest|tumble|flight  simulated motion (default rest)\n"
         "  --frequency HZ            telemetry rate, 1 to 10000 (default 100)\n"
         "  --link PATH               also make PATH a symbolic link to the terminal\n"
         "  --status-file PATH        write status reports there instead of standard error\n"
         "  --duration SECONDS        stop after this long\n"
         "  --close-after SECONDS     hang up the terminal after this long and exit\n"
         "  --seed N                  seed of the noise and the faults (default 1)\n"
         "  --reboot-seconds S        silence after a reboot command (default 0.5)\n"
         "  --mag-noise UT            magnetometer noise, standard deviation (default 0.3)\n"
         "  --hard-iron X,Y,Z         magnetometer offset in uT (default 12,-8,5)\n"
         "  --soft-iron M00,...,M22   magnetometer matrix, 9 numbers row by row\n"
         "                            (default 1.08,0.05,-0.03,0.05,0.95,0.04,-0.03,0.04,1.02)\n"
         "  --device-id N             id in the device information (default 0x123456789ABCDEF0)\n"
         "  --firmware TEXT           firmware version text, at most 8 bytes (default 1.0.0)\n"
         "  --name TEXT               device name, at most 32 bytes (default 'TYRN sim')\n"
         "  --corrupt-fraction F      change one byte in this fraction of data frames\n"
         "  --drop-fraction F         leave out this fraction of data frames\n"
         "  --garbage                 send random bytes between frames\n"
         "  --never-answer ID[:N]     ignore command ID entirely, or only its N-th arrival\n"
         "                            (repeatable)\n"
         "  --reject ID               refuse command ID with a 00 acknowledgement (repeatable)\n"
         "  --reject-mock             refuse mock mode (same as --reject 5)\n"
         "  --help                    show this text\n"
         "SIGUSR1 writes a status report; SIGINT and SIGTERM end the simulator cleanly.\n";
}

std::expected<SimOptions, std::string> parse_options(int argc, char** argv) {
  SimOptions options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    std::optional<std::string_view> inline_value;
    if (const std::size_t equals = option.find('=');
        option.starts_with("--") && equals != option.npos) {
      inline_value = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    auto flag = [&]() -> std::expected<void, std::string> {
      if (inline_value) return Error(std::string(option) + " takes no value");
      return {};
    };
    auto argument = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Error(std::string(option) + " needs a value");
      return args[++i];
    };
    // Runs `apply` on the option's value and stops at the first error.
    std::optional<std::string> failure;
    auto with_value = [&](auto apply) {
      auto text = argument();
      if (!text) {
        failure = text.error();
        return;
      }
      if (auto applied = apply(*text); !applied) failure = applied.error();
    };

    if (option == "--help" || option == "-h") {
      if (auto ok = flag(); !ok) return Error(ok.error());
      options.show_help = true;
    } else if (option == "--garbage") {
      if (auto ok = flag(); !ok) return Error(ok.error());
      options.faults.garbage = true;
    } else if (option == "--reject-mock") {
      if (auto ok = flag(); !ok) return Error(ok.error());
      options.faults.reject.insert(5);
    } else if (option == "--profile") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto profile = parse_profile(text);
        if (!profile) return Error(profile.error());
        options.profile = *profile;
        return {};
      });
    } else if (option == "--frequency") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_unsigned(option, text, MAX_FREQUENCY_HZ);
        if (!value) return Error(value.error());
        if (*value < MIN_FREQUENCY_HZ) return Error("--frequency must be at least 1");
        options.settings.frequency = static_cast<std::uint16_t>(*value);
        return {};
      });
    } else if (option == "--link" || option == "--status-file") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        if (text.empty()) return Error(std::string(option) + " needs a path");
        (option == "--link" ? options.link_path : options.status_file) = std::string(text);
        return {};
      });
    } else if (option == "--duration" || option == "--close-after") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_non_negative(option, text);
        if (!value) return Error(value.error());
        (option == "--duration" ? options.duration_seconds : options.close_after_seconds) = *value;
        return {};
      });
    } else if (option == "--reboot-seconds" || option == "--mag-noise") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_non_negative(option, text);
        if (!value) return Error(value.error());
        (option == "--reboot-seconds" ? options.reboot_seconds
                                      : options.magnetometer_noise_microteslas) = *value;
        return {};
      });
    } else if (option == "--corrupt-fraction" || option == "--drop-fraction") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_fraction(option, text);
        if (!value) return Error(value.error());
        (option == "--corrupt-fraction" ? options.faults.corrupt_fraction
                                        : options.faults.drop_fraction) = *value;
        return {};
      });
    } else if (option == "--seed") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_unsigned(option, text, UINT64_MAX);
        if (!value) return Error(value.error());
        options.seed = *value;
        return {};
      });
    } else if (option == "--device-id") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto value = parse_unsigned(option, text, UINT64_MAX);
        if (!value) return Error(value.error());
        options.identity.id = *value;
        return {};
      });
    } else if (option == "--never-answer" || option == "--reject") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        // --never-answer ID:N ignores only the N-th command ID.
        const std::size_t colon = option == "--never-answer" ? text.find(':') : text.npos;
        auto value = parse_unsigned(option, text.substr(0, colon), UINT16_MAX);
        if (!value) return Error(value.error());
        const auto identifier = static_cast<std::uint16_t>(*value);
        if (colon != text.npos) {
          auto nth = parse_unsigned(option, text.substr(colon + 1), UINT64_MAX);
          if (!nth) return Error(nth.error());
          if (*nth == 0) return Error("--never-answer ID:N counts from 1");
          options.faults.never_answer_nth.insert({identifier, *nth});
          return {};
        }
        auto& set = option == "--reject" ? options.faults.reject : options.faults.never_answer;
        set.insert(identifier);
        return {};
      });
    } else if (option == "--firmware" || option == "--name") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        const bool firmware = option == "--firmware";
        const std::size_t width = firmware ? 8 : 32;
        if (text.size() > width) {
          return Error(std::string(option) + " takes at most " + std::to_string(width) + " bytes");
        }
        (firmware ? options.identity.firmware_version : options.settings.name) = std::string(text);
        return {};
      });
    } else if (option == "--hard-iron") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto values = parse_list(option, text, 3);
        if (!values) return Error(values.error());
        options.distortion.hard_iron_microteslas =
            Eigen::Vector3d((*values)[0], (*values)[1], (*values)[2]);
        return {};
      });
    } else if (option == "--soft-iron") {
      with_value([&](std::string_view text) -> std::expected<void, std::string> {
        auto values = parse_list(option, text, 9);
        if (!values) return Error(values.error());
        for (int row = 0; row < 3; ++row) {
          for (int col = 0; col < 3; ++col) {
            options.distortion.soft_iron(row, col) =
                (*values)[static_cast<std::size_t>(row * 3 + col)];
          }
        }
        return {};
      });
    } else {
      return Error("unknown option '" + std::string(args[i]) + "'");
    }
    if (failure) return Error(*failure);
  }
  return options;
}

}  // namespace tyrn::sim
