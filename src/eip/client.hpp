// SPDX-License-Identifier: Apache-2.0
#pragma once

// A read-only EtherNet/IP client for Logix controllers.
//
//   eip::Client plc("192.168.1.10/3");          // session + connection; throws eip::Error
//   eip::Upload up = plc.upload();               // identity, tags of both scopes, every structure type
//   const std::vector<std::string> names{"Motor1.Speed", "Counts[3]", "Status.5"};
//   const std::vector<eip::ReadResult> results = plc.read(names);  // results[i] answers names[i]
//   for (std::size_t i = 0; i < names.size(); ++i)
//     std::cout << names[i] << " " << (results[i].error.empty() ? "ok" : results[i].error) << "\n";
//   plc.close();                                  // Forward Close + UnRegisterSession (also in ~Client)
//
// Read-only by construction: every request passes one send point that refuses any (service, target)
// pair outside eip::read_only_violation's allowlist. Every socket operation has a deadline
// (ClientOptions::timeout), so a silent peer gives an error instead of a hung thread. A Client is used
// by one thread at a time.
//
// Inside: eip/session.hpp (socket, framing, session, connection, the send point), eip/upload.hpp (tag
// lists, templates, the upload's bounds), eip/read_planner.hpp (paths, sizes and packing of reads,
// without a socket).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "eip/cip.hpp"

namespace eip {

// ---------------------------------------------------------------------------------------------
// Controller paths as a user types them.

// "192.168.1.10" (backplane slot 0), "192.168.1.10/3" (slot 3), "192.168.1.10:44819/3" (another TCP
// port), "192.168.1.10/bp/2/enet/10.1.1.5/bp/0" (a route through bridge modules).
struct ControllerPath {
  std::string host;  // IPv4 address in dotted form
  std::uint16_t port = DEFAULT_PORT;
  Path route;        // port segments from the Ethernet module to the CPU
  std::optional<std::uint8_t> slot() const;  // the last backplane slot of the route
};
// Throws Error with a sentence saying what was expected.
ControllerPath parse_controller_path(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Values.

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<std::string, Value>>;  // structure members in declaration order

// A decoded controller value. REALs hold the double of their shortest single-precision decimal text,
// so a REAL holding 0.1f reads as 0.1.
struct Value {
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ValueList, ValueMap>;
  Storage data;

  Value() = default;
  explicit Value(bool v) : data(v) {}
  explicit Value(std::int64_t v) : data(v) {}
  explicit Value(std::uint64_t v) : data(v) {}
  explicit Value(double v) : data(v) {}
  explicit Value(std::string v) : data(std::move(v)) {}
  explicit Value(ValueList v) : data(std::move(v)) {}
  explicit Value(ValueMap v) : data(std::move(v)) {}
  friend bool operator==(const Value&, const Value&) = default;
};

// The double a float shows as: its shortest round-trip decimal, read back as a double.
double real_value(float value);

// ---------------------------------------------------------------------------------------------
// Upload.

struct TagInfo {
  std::string name;     // "Motor1", or "Program:Main.Step" for program tags
  SymbolType type;
  // BOOL arrays count BOOLs (the controller lists them as DWORD words and counts the words).
  std::array<std::uint32_t, 3> dimensions{};
  ExternalAccess external_access = ExternalAccess::READ_WRITE;
  std::uint32_t instance = 0;  // the Symbol object's instance id
};

// One structure type as read through the Template object. Members are as the controller sent them
// (a BOOL member: its host byte's offset and bit 0-7), except that a BOOL array member's info counts
// BOOLs; the controller counts its 32-bit words.
struct Template {
  std::uint16_t id = 0;
  std::string name;  // "MOTOR_T"; the built-in ASCIISTRING82 is reported as "STRING"
  TemplateAttributes attributes;
  std::vector<TemplateMember> members;
  // Set when the controller refused to describe the type (safety, motion, some module types): the
  // reason, with no members; tags of the type are kept.
  std::string unavailable;
  // LEN DINT + DATA SINT[n]: a string type, read as text.
  bool is_string() const;
};

// A structure type from its attributes and the Read Template data, as the client reports it (the
// built-in string named "STRING", BOOL array members counted in BOOLs). Throws Error on data that
// does not decode.
Template decode_template(std::uint16_t id, const TemplateAttributes& attributes, ByteView definition);

struct Upload {
  std::optional<Identity> identity;
  // The controller's own name ("Line3_Press"); empty when the controller does not tell it.
  std::optional<std::string> controller_name;
  // The controller's wall clock in microseconds since 1970 UTC, and this computer's clock (same unit)
  // half-way through the exchange that read it. Empty when the controller does not tell its time.
  std::optional<std::int64_t> controller_clock_us;
  std::int64_t local_clock_us = 0;
  // The identity, the controller name and the clock only describe the controller: one that fails
  // (refused, oversized or malformed) is noted here, by query ("identity", "controller_name",
  // "clock"), with what went wrong, and the upload goes on. A refusal of the name or clock object
  // by a controller that has none is noted too.
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<TagInfo> tags;               // controller tags, then each program's, in listing order
  std::map<std::uint16_t, Template> templates;  // by template id
};

struct UploadProgress {
  std::size_t tags_listed = 0;
  std::size_t programs_listed = 0;
  std::size_t programs_total = 0;       // known once the controller tags are listed
  std::size_t types_read = 0;
  std::size_t types_known = 0;          // grows as members reveal nested types
  bool tags_done = false;               // the tag listing is complete; types_known may still grow
};

// ---------------------------------------------------------------------------------------------
// Reads.

// One name's answer to a batch read, at that name's position in the batch.
struct ReadResult {
  Value value;        // monostate on error
  std::string error;  // empty on success
  std::string data_type;  // of the value read: "DINT", "BOOL", "REAL[10]", "MotorData"; empty on error
  StatusCodes codes = {};  // the controller's status when it refused the read; empty otherwise
};

// Bounds of one upload, far above any real controller, so that a faulty or hostile one cannot make an
// upload take unbounded memory or time.
inline constexpr std::size_t DEFAULT_MAX_UPLOAD_TAGS = 300000;
inline constexpr std::size_t DEFAULT_MAX_UPLOAD_TYPES = 4096;  // every template id a symbol type can name
inline constexpr std::chrono::milliseconds DEFAULT_UPLOAD_TIMEOUT{15 * 60 * 1000};

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};  // every connect, send and receive
  // A tag list, a structure definition or a fragmented value still arriving after this long is given
  // up: a peer that answers "more follows" for ever must not hold the caller for ever.
  std::chrono::milliseconds transfer_timeout{60000};
  // An upload that lists more tags (programs count as tags here, both scopes together) or more structure
  // types than these, or that is still going after upload_timeout, fails with a message naming the limit.
  std::size_t max_upload_tags = DEFAULT_MAX_UPLOAD_TAGS;
  std::size_t max_upload_types = DEFAULT_MAX_UPLOAD_TYPES;
  std::chrono::milliseconds upload_timeout = DEFAULT_UPLOAD_TIMEOUT;
  bool upload_controller_tags = true;
  bool upload_program_tags = true;
  bool large_forward_open = true;           // try 4002 bytes first, fall back to 504
  // After an upload, read tags by their Symbol instance (shorter paths, more reads per packet) when
  // the controller's firmware is 21 or later; symbolic names otherwise.
  bool instance_paths = true;
  std::uint16_t vendor_id = 0x4B4F;         // originator identification in Forward Open
  std::function<void(const UploadProgress&)> progress;  // called during upload()
  // Asked every STOP_POLL while the client waits on the socket (connecting, sending, receiving); when
  // it answers true the operation is abandoned at once: the socket is closed without a goodbye and
  // eip::Error STOPPED_MESSAGE is thrown. Called on the client's thread; must be quick and thread-safe.
  std::function<bool()> stop_requested;
};

inline constexpr std::chrono::milliseconds STOP_POLL{50};
inline constexpr const char* STOPPED_MESSAGE = "The operation was abandoned because a stop was requested.";

// Counters of what went over the wire, for benchmarks and tests.
struct ClientStats {
  std::size_t requests = 0;  // CIP round trips (each Multiple Service Packet counts once)
  std::size_t bytes_sent = 0;
  std::size_t bytes_received = 0;
  std::size_t batches_planned = 0;  // read() plans a list of names once and reuses it while it repeats
};

class Client {
 public:
  // Connects: TCP, RegisterSession, (Large) Forward Open. Throws Error; nothing stays open on failure.
  explicit Client(std::string_view controller_path, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Forward Close, UnRegisterSession, socket closed. Idempotent; the first error is thrown after
  // everything was still attempted.
  void close();
  bool is_open() const;

  // Identity object of the CPU (routed through the connection).
  Identity identity();
  // The controller's own name. Older firmware and other devices lack the object that holds it: any
  // refusal, an empty name or a malformed answer gives nothing instead of an error. Only a failure of
  // the connection throws.
  std::optional<std::string> controller_name();
  // Identity, tag lists of the scopes switched on in the options, and every structure type the tags
  // use. Kept in the client, so that later reads decode structures and know BOOL arrays.
  const Upload& upload();
  const Upload* uploaded() const;

  // One batch in the caller's order: packed into as few round trips as the connection size allows.
  // Per-tag failures come back as the result's error; only a failure of the connection throws. The
  // plan and packets of the last list are kept: reading the same names again sends them as they are.
  std::vector<ReadResult> read(const std::vector<std::string>& names);
  // The same into `out` (one result for each name, in order), which keeps its storage from read to read.
  void read(const std::vector<std::string>& names, std::vector<ReadResult>& out);

  std::uint16_t connection_size() const;  // negotiated, in bytes (4002 or 504)
  bool large_connection() const;
  const ClientStats& stats() const;
  const ControllerPath& path() const;

  // Lower bound of round trips for reading `names` at this connection size: their packed bytes over
  // the room of a packet each way, plus fragments (benchmarks compare against it).
  std::size_t packing_bound(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The type name a tag or member of `type` is reported with: "DINT", "MOTOR_T", "STRING" ("BOOL" for
// BOOL arrays). Empty when the template is not in `templates`.
std::string type_name(SymbolType type, const std::map<std::uint16_t, Template>& templates);
// Decodes value bytes of one element of `type` (templates for structures).
Value decode_value(SymbolType type, ByteView bytes, const std::map<std::uint16_t, Template>& templates);

}  // namespace eip
