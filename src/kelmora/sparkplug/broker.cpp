// SPDX-License-Identifier: Apache-2.0
#include "kelmora/sparkplug/broker.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kelmora/models/errors.hpp"

namespace kelmora::sparkplug {

std::string BrokerSettings::server_uri() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "ssl://" : "tcp://") + h + ":" + std::to_string(port);
}

std::string BrokerSettings::describe() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port) + (tls ? " (TLS)" : " (plain TCP)");
}

void BrokerSettings::check() const {
  if (host.empty()) throw InvalidArgument("The broker needs a host.");
  if (!tls && !allow_plain_remote && !is_loopback(host))
    throw InvalidArgument("Plain TCP is only allowed to a broker on this machine; set \"tls\" (or \"allow_plain_remote\") in the config file.");
  if (tls && ca_file.empty()) throw InvalidArgument("TLS needs a \"ca_file\" in the config file.");
  if (cert_file.empty() != key_file.empty())
    throw InvalidArgument("A client certificate needs both \"cert_file\" and \"key_file\".");
  if (!password.empty() && username.empty()) throw InvalidArgument("A broker password needs a user name.");
}

mqtt::connect_options BrokerSettings::connect_options() const {
  mqtt::connect_options options;
  options.set_clean_session(true);
  options.set_keep_alive_interval(10);
  options.set_connect_timeout(5);
  options.set_automatic_reconnect(false);
  if (!username.empty()) options.set_user_name(username);
  if (!password.empty()) options.set_password(password);
  if (tls) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(ca_file.string());
    if (!cert_file.empty()) {
      ssl.set_key_store(cert_file.string());
      ssl.set_private_key(key_file.string());
    }
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    options.set_ssl(std::move(ssl));
  }
  return options;
}

void parse_host_port(std::string_view text, BrokerSettings& settings) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw InvalidArgument("The broker must be given as HOST:PORT.");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) throw InvalidArgument("The broker must be given as HOST:PORT.");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    throw InvalidArgument("The broker must be given as HOST:PORT with a port from 1 to 65535.");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@') throw InvalidArgument("The broker host is not a host name or address.");
  settings.host = std::string(host);
  settings.port = static_cast<std::uint16_t>(value);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  // Dotted quad only: "127.evil.example" is a name, not an address.
  int parts = 2;  // "127" and the first group after it
  for (char c : host.substr(4)) {
    if (c == '.') ++parts;
    else if (c < '0' || c > '9') return false;
  }
  return parts == 4;
}

void apply_broker_config(const std::filesystem::path& config_file, BrokerSettings& settings) {
  std::ifstream in(config_file, std::ios::binary);
  if (!in) throw InvalidArgument("The config file " + config_file.string() + " cannot be read.");
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception&) {
    throw InvalidArgument("The config file " + config_file.string() + " is not valid JSON.");
  }
  if (!config.is_object()) throw InvalidArgument("The config file " + config_file.string() + " must hold a JSON object.");
  if (!config.contains("broker")) return;
  const auto& broker = config["broker"];
  if (!broker.is_object()) throw InvalidArgument("\"broker\" in the config file must be an object.");
  const auto base = config_file.parent_path();
  auto path_of = [&](const nlohmann::json& v, const char* key) {
    if (!v.is_string()) throw InvalidArgument(std::string("\"") + key + "\" in the config file must be a text.");
    std::filesystem::path p = v.get<std::string>();
    return p.is_relative() ? base / p : p;
  };
  auto text_of = [&](const nlohmann::json& v, const char* key) {
    if (!v.is_string()) throw InvalidArgument(std::string("\"") + key + "\" in the config file must be a text.");
    return v.get<std::string>();
  };
  auto flag_of = [&](const nlohmann::json& v, const char* key) {
    if (!v.is_boolean()) throw InvalidArgument(std::string("\"") + key + "\" in the config file must be true or false.");
    return v.get<bool>();
  };
  for (const auto& [key, value] : broker.items()) {
    if (key == "tls") settings.tls = flag_of(value, "tls");
    else if (key == "ca_file") settings.ca_file = path_of(value, "ca_file");
    else if (key == "cert_file") settings.cert_file = path_of(value, "cert_file");
    else if (key == "key_file") settings.key_file = path_of(value, "key_file");
    else if (key == "username") settings.username = text_of(value, "username");
    else if (key == "password") settings.password = text_of(value, "password");
    else if (key == "allow_plain_remote") settings.allow_plain_remote = flag_of(value, "allow_plain_remote");
    else throw InvalidArgument("Unknown key \"" + key + "\" in the config file's \"broker\".");
  }
}

}  // namespace kelmora::sparkplug
