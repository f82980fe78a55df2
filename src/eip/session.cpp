// SPDX-License-Identifier: Apache-2.0
#include "eip/session.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <system_error>

#include <asio.hpp>

namespace eip::detail {

// One TCP socket, every operation bounded by the deadline.
class Transport {
 public:
  Transport(std::chrono::milliseconds timeout, const std::function<bool()>& stop_requested)
      : timeout_(timeout), stop_requested_(stop_requested), socket_(io_) {}

  void connect(const std::string& host, std::uint16_t port) {
    peer_ = host + ":" + std::to_string(port);
    std::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) throw Error("'" + host + "' is not an IP address.");
    const asio::ip::tcp::endpoint endpoint(address, port);
    run([&](auto handler) { socket_.async_connect(endpoint, [handler](const std::error_code& e) { handler(e, 0); }); },
        "connecting");
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  void write(ByteView data) {
    run([&](auto handler) { asio::async_write(socket_, asio::buffer(data.data(), data.size()), handler); },
        "sending a request");
  }

  void read(std::uint8_t* out, std::size_t n) {
    run([&](auto handler) { asio::async_read(socket_, asio::buffer(out, n), handler); }, "waiting for a reply");
  }

  void close() noexcept {
    std::error_code ec;
    if (socket_.is_open()) {
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    broken_ = true;
  }

  bool usable() const { return !broken_ && socket_.is_open(); }
  // The goodbye of a connection is sent even after a stop: it is what the stop asked for.
  void closing() { closing_ = true; }

 private:
  template <class Start>
  void run(Start start, const char* doing) {
    if (broken_) throw Error("The connection to " + peer_ + " is closed after an earlier failure.");
    bool done = false;
    std::error_code result;
    start([&](const std::error_code& e, std::size_t) {
      done = true;
      result = e;
    });
    io_.restart();
    if (!stop_requested_ || closing_) {
      io_.run_for(timeout_);
    } else {
      // In short steps, so that a stop need not wait for the peer or the deadline.
      const auto deadline = std::chrono::steady_clock::now() + timeout_;
      bool stopped = false;
      while (!done && !(stopped = stop_requested_())) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        io_.run_for(std::min<std::chrono::steady_clock::duration>(left, STOP_POLL));
      }
      if (!done && stopped) {
        close();
        io_.restart();
        io_.run();  // let the cancelled operation finish before its buffers go away
        throw Error(STOPPED_MESSAGE);
      }
    }
    if (!done) {
      close();
      io_.restart();
      io_.run();  // let the cancelled operation finish before its buffers go away
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(timeout_.count()) / 1000.0);
      throw Error("No answer from " + peer_ + " within " + seconds + " s while " + doing + ".");
    }
    if (result) {
      close();
      if (result == asio::error::eof || result == asio::error::connection_reset)
        throw Error("The controller at " + peer_ + " closed the connection while the client was " + doing + ".");
      throw Error("Communication with " + peer_ + " failed while " + doing + ": " + result.message() + ".");
    }
  }

  std::chrono::milliseconds timeout_;
  const std::function<bool()>& stop_requested_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string peer_;
  bool broken_ = false;
  bool closing_ = false;
};

Session::Session(ControllerPath path, const ClientOptions& opts)
    : path_(std::move(path)), options(opts), transport_(std::make_unique<Transport>(opts.timeout, opts.stop_requested)) {}

Session::~Session() = default;

Path Session::connection_path() const {
  Path p = path_.route;
  p.emplace_back(ClassSegment{cip_class::MESSAGE_ROUTER});
  p.emplace_back(InstanceSegment{1});
  return p;
}

// One encapsulated exchange; `expect_reply` is false only for UnRegisterSession.
Bytes Session::_exchange(std::uint16_t cmd, ByteView data, bool expect_reply) {
  const EncapHeader sent = _write(cmd, data);
  if (!expect_reply) return {};
  return _read(sent);
}

EncapHeader Session::_write(std::uint16_t cmd, ByteView data) {
  EncapHeader header;
  header.command = cmd;
  header.session = session;
  ++context;
  for (int i = 0; i < 8; ++i) header.context[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(context >> (8 * i));
  const Bytes wire = encode_encap(header, data);
  transport_->write(wire);
  stats.bytes_sent += wire.size();
  return header;
}

Bytes Session::_read(const EncapHeader& header) {
  const std::uint16_t cmd = header.command;
  std::array<std::uint8_t, ENCAP_HEADER_SIZE> head{};
  transport_->read(head.data(), head.size());
  const EncapHeader reply = decode_encap_header(head);
  if (reply.length > MAX_ENCAP_DATA) {
    transport_->close();
    throw Error("The controller announced a reply of " + std::to_string(reply.length) +
                " bytes, more than any reply to this client can hold.");
  }
  Bytes body(reply.length);
  if (!body.empty()) transport_->read(body.data(), body.size());
  stats.bytes_received += head.size() + body.size();
  if (reply.command != cmd) {
    transport_->close();
    throw Error("The controller answered encapsulation command " + hex(cmd, 4) + " with command " +
                hex(reply.command, 4) + ".");
  }
  if (reply.status != 0)
    throw Error("The controller refused the request: " + encap_status_text(reply.status) + ".",
                StatusCodes{reply.status, std::nullopt, std::nullopt});
  if (cmd == command::REGISTER_SESSION) {
    if (reply.session == 0) throw Error("The controller gave no session handle.");
    last_session = reply.session;
  }
  if (cmd != command::REGISTER_SESSION && reply.session != session) {
    transport_->close();
    throw Error("The controller answered for another session.");
  }
  if (reply.context != header.context) {
    transport_->close();
    throw Error("The controller's reply does not belong to the request that was sent.");
  }
  return body;
}

bool Session::usable() const { return is_open() && transport_ && transport_->usable(); }

// Every CIP request leaves through here, as a CheckedRequest: the allowlist was asked about its bytes.
Reply Session::send(const Request& request, bool connected_message) {
  return send(CheckedRequest(request), connected_message);
}

namespace {
// The one gate before the socket: the bytes written are the bytes that were checked.
void require_intact(const CheckedRequest& request) {
  if (!request.intact())
    throw Error("Refused to send a request whose bytes changed after they were checked as a read; nothing was sent.");
}
}  // namespace

Reply Session::send(const CheckedRequest& request, bool connected_message) {
  if (connected_message) {
    post(request);
    return collect(request);
  }
  require_intact(request);
  if (outstanding_) throw Error("Internal error: a request was sent while another awaited its reply.");
  const Reply reply =
      decode_reply(decode_unconnected(_exchange(command::SEND_RR_DATA, unconnected_command_data(request.bytes()))).cip);
  ++stats.requests;
  if (reply.service != request.service())
    throw Error("The controller answered " + service_name(request.service()) + " with a reply to " +
                service_name(reply.service) + ".");
  return reply;
}

void Session::post(const CheckedRequest& request) {
  require_intact(request);
  const Bytes& cip = request.bytes();
  if (!connected) throw Error("The connection to the controller is not open.");
  if (outstanding_) throw Error("Internal error: a request was sent while another awaited its reply.");
  if (cip.size() > capacity()) throw Error("Internal error: a request exceeds the connection size.");
  const std::uint16_t seq = ++sequence;
  outstanding_ = Outstanding{_write(command::SEND_UNIT_DATA, connected_command_data(ot_id, seq, cip)), seq};
}

Reply Session::collect(const CheckedRequest& request) {
  if (!outstanding_) throw Error("Internal error: a reply was awaited for no request.");
  const Outstanding sent = *outstanding_;
  outstanding_.reset();
  const ConnectedMessage m = decode_connected(_read(sent.header));
  // Some gateways and embedded targets answer with the originator's id; on the only connection
  // there is no doubt which one is meant.
  if (m.connection_id != to_id && m.connection_id != ot_id) throw Error("The controller answered on another connection.");
  if (m.cip.size() + SEQUENCE_COUNT_SIZE > conn_size)
    throw Error("The controller sent a reply of " + std::to_string(m.cip.size() + SEQUENCE_COUNT_SIZE) +
                " bytes on a connection of " + std::to_string(conn_size) + " bytes; it does not keep to the connection size.");
  if (m.sequence != sent.sequence)
    throw Error("The controller answered request " + std::to_string(m.sequence) + " when request " +
                std::to_string(sent.sequence) + " was expected.");
  const Reply reply = decode_reply(m.cip);
  ++stats.requests;
  if (reply.service != request.service())
    throw Error("The controller answered " + service_name(request.service()) + " with a reply to " +
                service_name(reply.service) + ".");
  return reply;
}

void Session::abandon() {
  if (!outstanding_) return;
  outstanding_.reset();
  transport_->close();
}

void Session::open() {
  transport_->connect(path_.host, path_.port);
  Bytes reg = _exchange(command::REGISTER_SESSION, encode_register_session_data());
  RegisterSessionData rd;
  try {
    rd = decode_register_session_data(reg);
  } catch (const Error&) {
    throw Error("The controller's RegisterSession reply is malformed.");
  }
  (void)rd;
  // The handle arrives in the reply header; _exchange accepted any for this command.
  session = last_session;
  session_open = true;
  _forward_open();
}

void Session::_forward_open() {
  std::random_device rd;
  std::mt19937 gen(rd());
  to_id = static_cast<std::uint32_t>(gen());
  connection_serial = static_cast<std::uint16_t>(gen());
  originator_serial = static_cast<std::uint32_t>(gen());

  const auto attempt = [&](bool big) {
    ForwardOpen fo;
    fo.to_connection_id = to_id;
    fo.connection_serial = connection_serial;
    fo.vendor_id = options.vendor_id;
    fo.originator_serial = originator_serial;
    const std::uint16_t size = big ? LARGE_CONNECTION_SIZE : SMALL_CONNECTION_SIZE;
    fo.ot_parameters = fo.to_parameters = connection_parameters(size, big);
    fo.connection_path = connection_path();
    return send(request::forward_open(fo, big), false);
  };

  large = options.large_forward_open;
  Reply reply = attempt(large);
  const bool size_refused =
      reply.codes() == StatusCodes{std::nullopt, status::CONNECTION_FAILURE, extended::INVALID_CONNECTION_SIZE};
  if (large && (reply.general_status == status::SERVICE_NOT_SUPPORTED || size_refused)) {
    large = false;
    reply = attempt(false);
  }
  if (!reply.ok()) throw Error("The controller refused the connection: " + reply.status_text() + ".", reply.codes());
  const ForwardOpenReply fr = decode_forward_open_reply(reply.data);
  ot_id = fr.ot_connection_id;
  conn_size = large ? LARGE_CONNECTION_SIZE : SMALL_CONNECTION_SIZE;
  connected = true;
}

void Session::close() {
  if (closed) return;
  closed = true;
  transport_->closing();
  std::optional<Error> first;
  if (connected && transport_->usable()) {
    try {
      ForwardClose fc;
      fc.connection_serial = connection_serial;
      fc.vendor_id = options.vendor_id;
      fc.originator_serial = originator_serial;
      fc.connection_path = connection_path();
      const Reply r = send(request::forward_close(fc), false);
      if (!r.ok()) first = Error("The controller refused to close the connection: " + r.status_text() + ".", r.codes());
    } catch (const Error& e) {
      first = e;
    }
  }
  connected = false;
  if (session_open && transport_->usable()) {
    try {
      _exchange(command::UNREGISTER_SESSION, {}, false);
    } catch (const Error& e) {
      if (!first) first = e;
    }
  }
  session_open = false;
  transport_->close();
  if (first) throw *first;
}

}  // namespace eip::detail
