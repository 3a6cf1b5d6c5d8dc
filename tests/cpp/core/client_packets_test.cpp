/*
 * Checks the command frames the client builds. It compares payload-less commands and the config
 * frame with fixed wire bytes, checks that each frame is its payload plus ten bytes and parses
 * back as a command, and checks that calibration floats land in the payload in order with their
 * exact bit patterns.
 */
#include "core/client_packets.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::hex_bytes;

TEST(BuildCommand, CommandsWithoutPayloadMatchTheirWireBytes) {
  const std::pair<CommandId, const char*> commands[] = {
      {CommandId::GetDeviceInfo, "6B B6 01 00 00 00 00 00 DC 78"},
      {CommandId::GetDeviceConfig, "6B B6 02 00 00 00 00 00 A1 74"},
      {CommandId::Reboot, "6B B6 04 00 00 00 00 00 5B 6C"},
      {CommandId::StartMockMode, "6B B6 05 00 00 00 00 00 70 68"},
      {CommandId::GetCalibration, "6B B6 08 00 00 00 00 00 AF 5D"},
      {CommandId::Cancel, "6B B6 FF 00 00 00 00 00 DD 81"},
  };
  for (const auto& [id, wire] : commands) {
    // Streaming the hex text names the failing command.
    EXPECT_EQ(build_command(id).to_bytes(), hex_bytes(wire)) << wire;
  }
}

TEST(BuildSetDeviceConfig, MatchesTheWorkedFrame) {
  const Bytes expected = testing::concat(
      {hex_bytes("6B B6 03 00 23 00 00 00 61 62 63"), Bytes(29, 0), hex_bytes("64 00 01 4B 15")});
  EXPECT_EQ(build_set_device_config("abc", 100, DeviceProtocol::USB).to_bytes(), expected);
}

Bytes name_field(const FramedPacket& frame) {
  // Reads the fixed name field; the frame's payload must hold at least 32 bytes.
  return Bytes(frame.payload.begin(), frame.payload.begin() + 32);
}

TEST(BuildSetDeviceConfig, SendsTheFirst32NameBytesZeroFilled) {
  const std::string exact(32, 'n');
  const Bytes exact_bytes(exact.begin(), exact.end());
  EXPECT_EQ(name_field(build_set_device_config(exact, 1, DeviceProtocol::USB)), exact_bytes);

  // A 33-byte name still gives a 35-byte payload, so the name field has a fixed width and the
  // extra byte is dropped.
  const FramedPacket long_name = build_set_device_config(exact + "X", 1, DeviceProtocol::USB);
  EXPECT_EQ(long_name.payload.size(), 35u);
  EXPECT_EQ(name_field(long_name), exact_bytes);

  // An empty name leaves the field all zero bytes.
  EXPECT_EQ(name_field(build_set_device_config("", 1, DeviceProtocol::USB)), Bytes(32, 0));
}

TEST(BuildSetDeviceConfig, CutsAMultiByteCharacterAtByte32) {
  const std::string name = std::string(31, 'a') + "\xC3\xA9";  // e-acute starts at offset 31
  const FramedPacket frame = build_set_device_config(name, 0x1234, DeviceProtocol::I2C);
  // Only the character's first byte fits, and its second byte is cut off rather than the whole
  // character moved out.
  EXPECT_EQ(frame.payload[30], 'a');
  EXPECT_EQ(frame.payload[31], 0xC3);
  // After the name come the value 0x1234, low byte first, and the protocol's byte.
  EXPECT_EQ(Bytes(frame.payload.begin() + 32, frame.payload.end()), hex_bytes("34 12 03"));
}

TEST(CommandFrames, AreExactlyPayloadPlusTenBytes) {
  const std::array<float, 3> three{};
  const std::array<float, 9> nine{};
  // The sizes follow from the payloads: 35 + 10 = 45, twelve floats give 48 + 10 = 58, and
  // twenty-four give 96 + 10 = 106.
  const std::pair<FramedPacket, std::size_t> frames[] = {
      {build_command(CommandId::GetDeviceInfo), 10},
      {build_command(CommandId::Cancel), 10},
      {build_set_device_config("name", 50, DeviceProtocol::UART), 45},
      {build_set_magnetometer_calibration(three, nine), 58},
      {build_set_imu_calibration(three, nine, three, nine), 106},
  };
  for (const auto& [frame, size] : frames) {
    const Bytes wire = frame.to_bytes();
    EXPECT_EQ(wire.size(), size);
    const auto parsed = FramedPacket::from_bytes(wire);
    ASSERT_TRUE(parsed.has_value()) << to_debug_string(parsed.error());
    EXPECT_EQ(parsed->header, HEADER_COMMAND);
  }
}

std::vector<std::uint32_t> payload_words(const FramedPacket& frame) {
  std::vector<std::uint32_t> words;
  // A trailing part shorter than four bytes is skipped; a 35-byte payload gives eight words.
  for (std::size_t offset = 0; offset + 4 <= frame.payload.size(); offset += 4) {
    words.push_back(read_u32_le(ByteView(frame.payload).subspan(offset)));
  }
  return words;
}

std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

TEST(BuildCalibration, CopiesArraysInOrderAsTheirBitPatterns) {
  // Bits are compared rather than floats, since NaN never equals itself and -0.0f equals +0.0f.
  const float quiet_nan_with_payload = std::bit_cast<float>(std::uint32_t{0x7FC00001});
  const float inf = std::numeric_limits<float>::infinity();
  const std::array<float, 3> offsets = {-0.0f, inf, -inf};
  const std::array<float, 9> matrix = {quiet_nan_with_payload, 1, 2, 3, 4, 5, 6, 7, 8};

  const FramedPacket magnetometer = build_set_magnetometer_calibration(offsets, matrix);
  EXPECT_EQ(magnetometer.identifier, 6);
  const std::vector<std::uint32_t> expected_magnetometer = {
      0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001, bits(1), bits(2),
      bits(3),    bits(4),    bits(5),    bits(6),    bits(7), bits(8)};
  EXPECT_EQ(payload_words(magnetometer), expected_magnetometer);

  std::array<std::array<float, 9>, 2> matrices{};
  std::array<std::array<float, 3>, 2> imu_offsets{};
  // Values count up in the order the arrays are passed, so word i of the payload must hold float
  // i.
  float next = 0;
  for (auto& value : imu_offsets[0]) value = next++;
  for (auto& value : matrices[0]) value = next++;
  for (auto& value : imu_offsets[1]) value = next++;
  for (auto& value : matrices[1]) value = next++;
  const FramedPacket imu =
      build_set_imu_calibration(imu_offsets[0], matrices[0], imu_offsets[1], matrices[1]);
  EXPECT_EQ(imu.identifier, 7);
  const std::vector<std::uint32_t> words = payload_words(imu);
  ASSERT_EQ(words.size(), 24u);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i], bits(static_cast<float>(i))) << i;
  }
}

}  // namespace
}  // namespace tyrn::core
