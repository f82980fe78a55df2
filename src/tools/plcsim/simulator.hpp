// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/plcsim/options.hpp"
#include "tools/plcsim/record.hpp"

namespace kelmora::image {
class ControllerImage;
}

namespace kelmora::plcsim {

// A Logix controller on a TCP port: serves one controller image over EtherNet/IP to any number of
// clients at once, answers only the read services, and can misbehave on demand.
class Simulator {
 public:
  // The image is shared by the simulator; the reference form keeps only a reference, so the image must
  // outlive the simulator.
  Simulator(std::shared_ptr<const image::ControllerImage> image, SimulatorOptions options = {});
  Simulator(image::ControllerImage&& image, SimulatorOptions options = {});
  Simulator(const image::ControllerImage& image, SimulatorOptions options = {});
  // Reads the image file; its "simulator" key is applied on top of `options`.
  static std::unique_ptr<Simulator> from_file(const std::filesystem::path& image_file, SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts serving; throws std::runtime_error when the address cannot be bound.
  void start();
  // Closes the listener and every client connection and waits for the threads. Idempotent.
  void stop();
  bool running() const;
  std::uint16_t port() const;  // the bound port, once started
  const std::string& host() const;
  const std::string& name() const;  // the controller's name from the image identity
  // "127.0.0.1:PORT", a controller path for the project's client.
  std::string path() const;

  Faults faults() const;
  void set_faults(Faults faults);
  void clear_faults();
  // A controller restart: every TCP connection is dropped, every session and connection forgotten.
  // Values start again from their initial state and behaviours from time zero on the steady clock.
  void restart();

  Record record() const;
  void clear_record();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora::plcsim
