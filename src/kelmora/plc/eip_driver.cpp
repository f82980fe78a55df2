#include "kelmora/plc/client.hpp"

namespace kelmora::plc {

DriverFactory default_driver_factory() {
  return [](const std::string&, const ConnectOptions&) -> std::unique_ptr<ClientConnection> {
    throw ClientError("The EtherNet/IP client is not part of this build yet.");
  };
}

}  // namespace kelmora::plc
