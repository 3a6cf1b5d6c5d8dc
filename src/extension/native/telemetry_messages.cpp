// The telemetry messages of a recording: one protobuf message per packet, field number
// i + 1 for field i of the record (the timestamp a double, every other field a float), and
// the decoding of whole MCAP chunks of them into columns.
//
// Protobuf keeps each value's bits as they are (NaN and infinities included, which JSON has
// no numbers for), every message has the same 127 bytes, and both directions are a few
// copies per field.
#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include "core/utils.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"
#include "extension/native/packet_source.h"
#include "extension/native/telemetry_columns.h"

namespace tyrn::python::native {
namespace {

constexpr std::uint8_t WIRE_VARINT = 0;
constexpr std::uint8_t WIRE_FIXED64 = 1;
constexpr std::uint8_t WIRE_LENGTH_DELIMITED = 2;
constexpr std::uint8_t WIRE_FIXED32 = 5;

// MCAP record opcodes met inside a chunk.
constexpr std::uint8_t OPCODE_SCHEMA = 0x03;
constexpr std::uint8_t OPCODE_CHANNEL = 0x04;
constexpr std::uint8_t OPCODE_MESSAGE = 0x05;
constexpr std::size_t RECORD_PREFIX = 1 + 8;           // opcode, length
constexpr std::size_t MESSAGE_PREFIX = 2 + 4 + 8 + 8;  // channel, sequence, log and publish time

constexpr std::uint8_t wire_type(std::size_t field) {
  return field_kind(field) == ColumnKind::Float64 ? WIRE_FIXED64 : WIRE_FIXED32;
}

void write_varint(core::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void encode_message(const core::TYRNDataPacket& packet, core::Bytes& out) {
  out.clear();
  for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
    write_varint(out, ((field + 1) << 3) | wire_type(field));
    const std::uint64_t bits = field_bits(packet, field);
    if (wire_type(field) == WIRE_FIXED64) {
      core::write_u64_le(out, bits);
    } else {
      core::write_u32_le(out, static_cast<std::uint32_t>(bits));
    }
  }
}

constexpr auto ENCODE_TELEMETRY_MESSAGES =
    function_def("encode_telemetry_messages", {{"packets"}},
                 "One protobuf message (bytes) per packet, every field at its own width.");

PyObject* encode_telemetry_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  Arguments<ENCODE_TELEMETRY_MESSAGES> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  PacketSource source;
  if (!source.open(arguments.value<0>())) return nullptr;
  OwnedObject messages(PyList_New(source.size()));
  if (messages == nullptr) return nullptr;
  core::TYRNDataPacket packet;
  core::Bytes buffer;
  for (Py_ssize_t index = 0; index < source.size(); ++index) {
    if (!source.read(index, packet)) return nullptr;
    encode_message(packet, buffer);
    PyObject* message = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                  static_cast<Py_ssize_t>(buffer.size()));
    if (message == nullptr) return nullptr;
    PyList_SET_ITEM(messages.get(), index, message);  // steals message
  }
  return messages.release();
}

// Reads a varint at `pos`; nothing when the bytes end first or it runs past 64 bits.
std::optional<std::uint64_t> read_varint(core::ByteView bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
    const std::uint8_t byte = bytes[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The layout encode_message() writes: every field in order, so each value sits at a fixed
// offset. Messages in it (all of our own) are decoded by checking their tag bytes and copying.
struct CanonicalLayout {
  core::Bytes message;   // a message of zeros: the tags at their places
  core::Bytes tag_mask;  // 0xFF where a tag byte is, 0 under the values
  std::array<std::size_t, FIELD_COUNT> value_offsets{};
};

const CanonicalLayout& canonical_layout() {
  static const CanonicalLayout layout = [] {
    CanonicalLayout built;
    encode_message(core::TYRNDataPacket{}, built.message);
    built.tag_mask.assign(built.message.size(), 0xFF);
    std::size_t pos = 0;
    for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
      read_varint(built.message, pos);
      built.value_offsets[field] = pos;
      pos += kind_width(field_kind(field));
      std::fill(built.tag_mask.begin() + static_cast<std::ptrdiff_t>(built.value_offsets[field]),
                built.tag_mask.begin() + static_cast<std::ptrdiff_t>(pos), std::uint8_t{0});
    }
    return built;
  }();
  return layout;
}

bool decode_canonical(core::ByteView data, ColumnSet& columns, std::size_t row) {
  const CanonicalLayout& layout = canonical_layout();
  if (data.size() != layout.message.size()) return false;
  std::uint8_t differs = 0;
  for (std::size_t i = 0; i < data.size(); ++i)
    differs |= static_cast<std::uint8_t>((data[i] ^ layout.message[i]) & layout.tag_mask[i]);
  if (differs != 0) return false;
  for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
    const auto at = data.subspan(layout.value_offsets[field]);
    columns.set(field + 1, row,
                kind_width(field_kind(field)) == 8 ? core::read_u64_le(at) : core::read_u32_le(at));
  }
  return true;
}

// Decodes one message into row `row`, field i going to column i + 1. Fields it lacks stay
// zero, as protobuf's defaults are; fields of other numbers or types are skipped. False when
// the bytes are not a protobuf message.
bool decode_message(core::ByteView data, ColumnSet& columns, std::size_t row) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto tag = read_varint(data, pos);
    if (!tag) return false;
    const std::uint64_t number = *tag >> 3;
    const auto type = static_cast<std::uint8_t>(*tag & 7);
    std::size_t length = 0;
    switch (type) {
      case WIRE_VARINT:
        if (!read_varint(data, pos)) return false;
        continue;
      case WIRE_FIXED64:
        length = 8;
        break;
      case WIRE_FIXED32:
        length = 4;
        break;
      case WIRE_LENGTH_DELIMITED: {
        const auto size = read_varint(data, pos);
        if (!size || *size > data.size() - pos) return false;
        pos += static_cast<std::size_t>(*size);
        continue;
      }
      default:
        return false;  // groups are not part of proto3
    }
    if (length > data.size() - pos) return false;
    if (number >= 1 && number <= FIELD_COUNT && wire_type(number - 1) == type) {
      const auto bits =
          length == 8 ? core::read_u64_le(data.subspan(pos)) : core::read_u32_le(data.subspan(pos));
      columns.set(static_cast<std::size_t>(number), row, bits);
    }
    pos += length;
  }
  return true;
}

bool read_channel_ids(PyObject* object, std::vector<std::uint16_t>& ids) {
  OwnedObject items(PySequence_Tuple(object));
  if (items == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    const long id = PyLong_AsLong(PyTuple_GET_ITEM(items.get(), i));
    if (id == -1 && PyErr_Occurred()) return false;
    if (id < 0 || id > 0xFFFF) {
      PyErr_SetString(PyExc_ValueError, "channel ids are 16-bit");
      return false;
    }
    ids.push_back(static_cast<std::uint16_t>(id));
  }
  return true;
}

bool is_telemetry(core::ByteView message, const std::vector<std::uint16_t>& ids) {
  return std::find(ids.begin(), ids.end(), core::read_u16_le(message)) != ids.end();
}

struct RecordScan {
  std::size_t messages = 0;               // message records
  std::size_t telemetry = 0;              // of them, on the telemetry channels
  std::optional<std::size_t> definition;  // where the schema or channel record that ends it starts
  std::size_t end = 0;                    // where the scan ended: after that record, or the end
};

// Walks the records from `start` up to and including the next schema or channel record,
// counting messages. Fails with the offset of a record that the bytes cut short.
std::expected<RecordScan, std::size_t> scan_records(core::ByteView data, std::size_t start,
                                                    const std::vector<std::uint16_t>& ids) {
  RecordScan scan;
  std::size_t pos = start;
  while (pos < data.size()) {
    if (data.size() - pos < RECORD_PREFIX) return std::unexpected(pos);
    const std::uint8_t opcode = data[pos];
    const std::uint64_t length = core::read_u64_le(data.subspan(pos + 1));
    if (length > data.size() - pos - RECORD_PREFIX) return std::unexpected(pos);
    if (opcode == OPCODE_MESSAGE) {
      if (length < MESSAGE_PREFIX) return std::unexpected(pos);
      ++scan.messages;
      if (is_telemetry(data.subspan(pos + RECORD_PREFIX), ids)) ++scan.telemetry;
    }
    const std::size_t record_start = pos;
    pos += RECORD_PREFIX + static_cast<std::size_t>(length);
    if (opcode == OPCODE_SCHEMA || opcode == OPCODE_CHANNEL) {
      // A definition may change which channels are telemetry: the caller reads it and
      // goes on from after it.
      scan.definition = record_start;
      break;
    }
  }
  scan.end = pos;
  return scan;
}

PyObject* cut_short(std::size_t at) {
  PyErr_Format(PyExc_ValueError, "the chunk's record at byte %zu is cut short", at);
  return nullptr;
}

constexpr auto DECODE_TELEMETRY_CHUNK = function_def(
    "decode_telemetry_chunk", {{"records"}, {"start"}, {"channel_ids"}, {"columns"}},
    "Decodes the telemetry messages of the given channels among the records of an MCAP\n"
    "chunk (uncompressed), from byte `start` up to the next schema or channel record,\n"
    "and appends them to `columns`, a list of bytearrays: the log time (int64 ns), then\n"
    "the fields. Returns (messages decoded, messages of other channels, where to go on,\n"
    "(opcode, body) of the schema or channel record or None at the end). A damaged\n"
    "record raises ValueError and appends nothing of this call.");

PyObject* decode_telemetry_chunk(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Arguments<DECODE_TELEMETRY_CHUNK> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  ReadBuffer buffer;
  if (!buffer.open_bytes(arguments.value<0>(), "records")) return nullptr;
  const Py_ssize_t start = PyLong_AsSsize_t(arguments.value<1>());
  if (start == -1 && PyErr_Occurred()) return nullptr;
  if (start < 0 || static_cast<std::size_t>(start) > buffer.size()) {
    PyErr_SetString(PyExc_IndexError, "start lies outside the records");
    return nullptr;
  }
  std::vector<std::uint16_t> ids;
  if (!read_channel_ids(arguments.value<2>(), ids)) return nullptr;

  const core::ByteView data(buffer.data(), buffer.size());
  const auto scan = scan_records(data, static_cast<std::size_t>(start), ids);
  if (!scan) return cut_short(scan.error());

  // Then decode them, straight into columns of the size now known.
  ColumnSet columns(recording_column_kinds(), scan->telemetry);
  std::size_t row = 0;
  for (std::size_t pos = static_cast<std::size_t>(start); pos < scan->end;) {
    const std::uint8_t opcode = data[pos];
    const auto length = static_cast<std::size_t>(core::read_u64_le(data.subspan(pos + 1)));
    const auto body = data.subspan(pos + RECORD_PREFIX, length);
    if (opcode == OPCODE_MESSAGE && is_telemetry(body, ids)) {
      columns.set(HOST_TIME_COLUMN, row, core::read_u64_le(body.subspan(6)));
      const auto message = body.subspan(MESSAGE_PREFIX);
      if (!decode_canonical(message, columns, row) && !decode_message(message, columns, row)) {
        PyErr_Format(PyExc_ValueError,
                     "the message at byte %zu of the chunk is not a telemetry message", pos);
        return nullptr;
      }
      ++row;
    }
    pos += RECORD_PREFIX + length;
  }
  OwnedObject definition(Py_NewRef(Py_None));
  if (scan->definition) {
    const auto body = data.subspan(*scan->definition + RECORD_PREFIX,
                                   scan->end - *scan->definition - RECORD_PREFIX);
    definition.reset(Py_BuildValue("(iy#)", static_cast<int>(data[*scan->definition]),
                                   reinterpret_cast<const char*>(body.data()),
                                   static_cast<Py_ssize_t>(body.size())));
    if (definition == nullptr) return nullptr;
  }
  const std::size_t foreign = scan->messages - scan->telemetry;
  const std::size_t pos = scan->end;
  if (!columns.append_to(arguments.value<3>())) return nullptr;
  return Py_BuildValue("(nnnO)", static_cast<Py_ssize_t>(columns.rows()),
                       static_cast<Py_ssize_t>(foreign), static_cast<Py_ssize_t>(pos),
                       definition.get());
}

const PyMethodDef FUNCTIONS[] = {
    method<encode_telemetry_messages, ENCODE_TELEMETRY_MESSAGES>(),
    method<decode_telemetry_chunk, DECODE_TELEMETRY_CHUNK>(),
};

}  // namespace

std::span<const PyMethodDef> telemetry_message_functions() {
  return FUNCTIONS;
}

}  // namespace tyrn::python::native
