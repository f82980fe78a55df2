// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelmora/plc/value.hpp"
#include "kelmora/sparkplug/payload.hpp"

namespace kelmora::sparkplug {

inline constexpr std::string_view NAMESPACE = "spBv1.0";

// One Sparkplug topic: spBv1.0/GROUP/TYPE/NODE[/DEVICE]. TYPE is NBIRTH, NDEATH, NDATA, NCMD, DBIRTH,
// DDEATH, DDATA, DCMD (STATE topics are not read).
struct Topic {
  std::string group;
  std::string type;
  std::string node;
  std::string device;  // empty for node messages

  std::string str() const;
  bool is_device() const { return !device.empty(); }
};

std::optional<Topic> parse_topic(std::string_view text);

// A name that can stand as one topic level: '/', '+', '#' and control characters become '_', and an
// empty name becomes "_". Group, node and device ids must not contain those characters.
std::string topic_safe(std::string_view name);
// True when `id` is usable unchanged as a group or edge node id.
bool valid_id(std::string_view id);

// The Sparkplug type of a controller data type ("BOOL", "DINT", "REAL", "STRING", ...): atomic types map
// to their width and sign, STRING to String, every structure and array to String carrying the value's text.
DataType data_type_for(std::string_view controller_type);
// A polled value in the form of that type; text of the value for String.
Scalar scalar_for(DataType type, const plc::Value& value);

}  // namespace kelmora::sparkplug
