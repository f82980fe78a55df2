// SPDX-License-Identifier: Apache-2.0
#pragma once

// EtherNet/IP and CIP wire codec for Logix controllers: both directions of every message the
// read-only client sends and the simulator answers. Pure functions over bytes, no sockets. All
// integers are little-endian.
//
// One header per job, all included here:
//   eip/wire.hpp            the error type, byte buffers, the writer and the bounds-checked reader,
//                           the field walkers that read and write a layout described once
//   eip/status.hpp          the status tables: constants, names, what happened, what to check
//   eip/encapsulation.hpp   the encapsulation header, RegisterSession, Common Packet Format
//   eip/path.hpp            EPATH segments, tag names as paths, routes
//   eip/message.hpp         service and class codes, requests, replies, Multiple Service Packet
//   eip/logix_services.hpp  identity, Connection Manager, tag and template services, data types,
//                           the request builders
//   eip/read_only.hpp       the read-only allowlist and the checked request the send point takes

#include "eip/encapsulation.hpp"
#include "eip/logix_services.hpp"
#include "eip/message.hpp"
#include "eip/path.hpp"
#include "eip/read_only.hpp"
#include "eip/status.hpp"
#include "eip/wire.hpp"
