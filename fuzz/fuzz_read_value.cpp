// SPDX-License-Identifier: Apache-2.0
// Read Tag replies decoded as values of every type: atomic codes, BOOL arrays, a structure with
// BOOL members, arrays and a nested string, and the string type itself. The first two bytes give
// the type word the tag was listed with, the rest is the reply data.
#include <cstddef>
#include <cstdint>
#include <map>

#include "eip/client.hpp"

namespace {

eip::TemplateMember member(const char* name, std::uint16_t info, eip::SymbolType type, std::uint32_t offset) {
  return eip::TemplateMember{name, info, type, offset};
}

std::map<std::uint16_t, eip::Template> templates() {
  using eip::SymbolType;
  namespace tc = eip::type_code;
  std::map<std::uint16_t, eip::Template> out;
  eip::Template text;
  text.id = 0x0FCE;
  text.name = "STRING";
  text.attributes = {22, 88, 2, 0x0FCE};
  text.members = {member("LEN", 0, SymbolType::atomic(tc::DINT), 0),
                  member("DATA", 82, SymbolType::atomic(tc::SINT, 1), 4)};
  out[text.id] = text;
  eip::Template motor;
  motor.id = 0x0123;
  motor.name = "MOTOR_T";
  motor.attributes = {40, 112, 6, 0x5A5A};
  motor.members = {member("ZZZZZZZZZZMOTOR_T0", 0, SymbolType::atomic(tc::SINT), 0),
                   member("Running", 0, SymbolType::atomic(tc::BOOL, 0, 0), 0),
                   member("Faulted", 3, SymbolType::atomic(tc::BOOL, 0, 3), 0),
                   member("Speed", 0, SymbolType::atomic(tc::REAL), 4),
                   member("Flags", 64, SymbolType::atomic(tc::DWORD, 1), 8),
                   member("Name", 0, SymbolType::structure(0x0FCE), 16),
                   member("Counts", 3, SymbolType::atomic(tc::LINT, 1), 104)};
  motor.attributes.member_count = static_cast<std::uint16_t>(motor.members.size());
  out[motor.id] = motor;
  // A type that names itself: bytes from outside must not make decoding recurse without end.
  eip::Template loop;
  loop.id = 0x0200;
  loop.name = "LOOP_T";
  loop.attributes = {10, 8, 1, 0x0200};
  loop.members = {member("Inner", 0, SymbolType::structure(0x0200), 0)};
  out[loop.id] = loop;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::map<std::uint16_t, eip::Template> known = templates();
  if (size < 2) return 0;
  const eip::SymbolType type{static_cast<std::uint16_t>(data[0] | (data[1] << 8))};
  try {
    const eip::TagData reply = eip::decode_tag_data(eip::ByteView(data + 2, size - 2));
    (void)eip::type_name(type, known);
    (void)eip::decode_value(type, reply.value, known);
  } catch (const eip::Error&) {
  }
  return 0;
}
