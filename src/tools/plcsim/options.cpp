// SPDX-License-Identifier: Apache-2.0
#include "tools/plcsim/options.hpp"

#include <cmath>

#include "kelmora/models/errors.hpp"

namespace kelmora::plcsim {
namespace {

const nlohmann::json& require(const nlohmann::json& value, bool ok, const std::string& key, const char* what) {
  if (!ok) throw InvalidArgument("The \"simulator\" key \"" + key + "\" must be " + what + ".");
  return value;
}

std::uint64_t whole(const nlohmann::json& value, const std::string& key, std::uint64_t max) {
  bool ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  require(value, ok && value.get<std::uint64_t>() <= max, key, ("a whole number from 0 to " + std::to_string(max)).c_str());
  return value.get<std::uint64_t>();
}

TagFault tag_fault(const std::string& name, const nlohmann::json& value) {
  TagFault fault;
  const std::string key = "tag_errors." + name;
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (k == "status") {
        fault.status = static_cast<std::uint8_t>(whole(v, key + ".status", 0xFF));
      } else if (k == "extended") {
        fault.extended = static_cast<std::uint16_t>(whole(v, key + ".extended", 0xFFFF));
      } else {
        throw InvalidArgument("Unknown key \"" + k + "\" in the \"simulator\" key \"" + key + "\".");
      }
    }
  } else {
    fault.status = static_cast<std::uint8_t>(whole(value, key, 0xFF));
  }
  if (fault.status == 0) throw InvalidArgument("The \"simulator\" key \"" + key + "\" must name an error status, not 0.");
  return fault;
}

}  // namespace

bool Faults::any() const {
  return refuse_sessions || refuse_connections || drop_after_requests || stall_seconds > 0.0 || malformed_replies ||
         !tag_errors.empty();
}

void apply_simulator_settings(const nlohmann::json& settings, SimulatorOptions& options) {
  if (settings.is_null()) return;
  if (!settings.is_object()) throw InvalidArgument("The \"simulator\" key of an image must be an object.");
  for (const auto& [key, value] : settings.items()) {
    if (key == "large_forward_open") {
      options.large_forward_open = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "controller_name") {
      options.controller_name = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "wall_clock") {
      options.wall_clock = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "wall_clock_offset_s") {
      require(value, value.is_number() && std::isfinite(value.get<double>()) && std::abs(value.get<double>()) <= 1e9, key,
              "a number of seconds from -1e9 to 1e9");
      options.wall_clock_offset_s = value.get<double>();
    } else if (key == "max_connection_size") {
      auto size = whole(value, key, 4002);
      if (size < 100) throw InvalidArgument("The \"simulator\" key \"max_connection_size\" must be at least 100.");
      options.max_connection_size = static_cast<std::uint16_t>(size);
    } else if (key == "tag_list_chunk") {
      options.tag_list_chunk = std::max<std::size_t>(1, whole(value, key, 100000));
    } else if (key == "template_chunk") {
      options.template_chunk = std::max<std::size_t>(8, whole(value, key, 100000));
    } else if (key == "refuse_templates") {
      require(value, value.is_array(), key, "a list of structure type names");
      for (const auto& name : value) {
        require(name, name.is_string(), key, "a list of structure type names");
        options.refused_templates.push_back(name.get<std::string>());
      }
    } else if (key == "refuse_sessions") {
      options.faults.refuse_sessions = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "refuse_connections") {
      options.faults.refuse_connections = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "drop_after_requests") {
      auto n = whole(value, key, 0xFFFFFFFF);
      if (n == 0) throw InvalidArgument("The \"simulator\" key \"drop_after_requests\" must be at least 1.");
      options.faults.drop_after_requests = static_cast<std::uint32_t>(n);
    } else if (key == "stall_s") {
      require(value, value.is_number() && value.get<double>() >= 0.0 && std::isfinite(value.get<double>()), key,
              "a number of seconds, 0 or more");
      options.faults.stall_seconds = value.get<double>();
    } else if (key == "delay_ms") {
      require(value, value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= 60000.0, key,
              "a number of milliseconds from 0 to 60000");
      options.reply_delay_s = value.get<double>() / 1000.0;
    } else if (key == "idle_timeout_s") {
      require(value, value.is_number() && value.get<double>() >= 0.0 && value.get<double>() <= 86400.0, key,
              "a number of seconds from 0 (never) to 86400");
      options.idle_timeout_s = value.get<double>();
    } else if (key == "max_sessions") {
      options.max_sessions = static_cast<std::size_t>(whole(value, key, 100000));
      if (options.max_sessions == 0) throw InvalidArgument("The \"simulator\" key \"max_sessions\" must be at least 1.");
    } else if (key == "malformed_replies") {
      options.faults.malformed_replies = require(value, value.is_boolean(), key, "true or false").get<bool>();
    } else if (key == "tag_errors") {
      if (value.is_array()) {
        for (const auto& name : value) {
          require(name, name.is_string(), key, "a list of tag names or a map from tag name to status");
          options.faults.tag_errors[name.get<std::string>()] = TagFault{};
        }
      } else {
        require(value, value.is_object(), key, "a list of tag names or a map from tag name to status");
        for (const auto& [name, fault] : value.items()) options.faults.tag_errors[name] = tag_fault(name, fault);
      }
    } else {
      throw InvalidArgument("Unknown key \"" + key + "\" in the \"simulator\" key of the image.");
    }
  }
}

}  // namespace kelmora::plcsim
