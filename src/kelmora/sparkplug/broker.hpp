// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <mqtt/connect_options.h>

namespace kelmora::sparkplug {

// Where the broker is and how to reach it safely. The user name and password come from a config file
// only; nothing here prints them.
struct BrokerSettings {
  std::string host;
  std::uint16_t port = 1883;
  bool tls = false;
  std::filesystem::path ca_file;    // TLS: the authorities that may sign the broker's certificate
  std::filesystem::path cert_file;  // optional client certificate (PEM) ...
  std::filesystem::path key_file;   // ... and its key
  std::string username;
  std::string password;
  // Plain TCP to a broker that is not on this machine, allowed only when the config file says so.
  bool allow_plain_remote = false;

  // "tcp://host:port" or "ssl://host:port".
  std::string server_uri() const;
  // What a log line may say: "host:port (TLS)" or "host:port (plain TCP)", no credentials.
  std::string describe() const;
  // Throws kelmora::InvalidArgument when the settings are unsafe or incomplete: plain TCP to a remote
  // broker without allow_plain_remote, TLS without a CA file, a certificate without a key.
  void check() const;
  // Connect options for these settings: TLS, credentials, keep-alive, clean session.
  mqtt::connect_options connect_options() const;
};

// "HOST:PORT" ("[::1]:1883" for IPv6). Throws kelmora::InvalidArgument with a one-sentence message.
void parse_host_port(std::string_view text, BrokerSettings& settings);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(std::string_view host);

// The "broker" object of a config file (JSON): {"tls", "ca_file", "cert_file", "key_file", "username",
// "password", "allow_plain_remote"}; unknown keys are an error. Relative paths are taken from the file's folder.
void apply_broker_config(const std::filesystem::path& config_file, BrokerSettings& settings);

}  // namespace kelmora::sparkplug
