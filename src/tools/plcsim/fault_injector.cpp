// SPDX-License-Identifier: Apache-2.0
#include "tools/plcsim/fault_injector.hpp"

#include <string>
#include <variant>

#include "eip/cip.hpp"

namespace kelmora::plcsim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// "Motor1" covers "Motor1", "Motor1.Speed" and "Motor1[2]", not "Motor10".
bool fault_matches(const std::string& fault, const std::string& path) {
  if (path.size() < fault.size() || path.compare(0, fault.size(), fault) != 0) return false;
  return path.size() == fault.size() || path[fault.size()] == '.' || path[fault.size()] == '[';
}

bool addressed_to(const eip::Request& request, std::uint32_t class_id) {
  if (request.path.empty()) return false;
  const auto* c = std::get_if<eip::ClassSegment>(&request.path.front());
  return c != nullptr && c->id == class_id;
}

bool is_cip_command(std::uint16_t command) {
  return command == eip::command::SEND_RR_DATA || command == eip::command::SEND_UNIT_DATA;
}

// The CIP message a SendRRData or SendUnitData carries.
Bytes cip_of(std::uint16_t command, View command_data) {
  return command == eip::command::SEND_RR_DATA ? eip::decode_unconnected(command_data).cip
                                               : eip::decode_connected(command_data).cip;
}

// The reply frame `reply` with `cip` in place of the CIP message it carries.
Bytes with_cip(View reply, View cip) {
  eip::EncapHeader header = eip::decode_encap_header(reply);
  const View data = reply.subspan(eip::ENCAP_HEADER_SIZE);
  if (header.command == eip::command::SEND_RR_DATA) return eip::encode_encap(header, eip::unconnected_command_data(cip));
  const eip::ConnectedMessage connected = eip::decode_connected(data);
  return eip::encode_encap(header, eip::connected_command_data(connected.connection_id, connected.sequence, cip));
}

// The frame is whole, but the data item claims 64 bytes more than there are.
void break_data_item_length(Bytes& frame) {
  std::size_t at = eip::ENCAP_HEADER_SIZE + 8;  // interface handle, timeout, item count
  if (at + 4 > frame.size()) return;
  at += 4 + (frame[at + 2] | (frame[at + 3] << 8));  // the address item
  if (at + 4 > frame.size()) return;
  const auto claimed = static_cast<std::uint16_t>((frame[at + 2] | (frame[at + 3] << 8)) + 64);
  frame[at + 2] = static_cast<std::uint8_t>(claimed);
  frame[at + 3] = static_cast<std::uint8_t>(claimed >> 8);
}

}  // namespace

FaultInjector::FaultInjector(Responder& responder, const SimulatorOptions& options)
    : responder_(responder),
      large_forward_open_(options.large_forward_open),
      faults_(std::make_shared<const Faults>(options.faults)) {}

Faults FaultInjector::faults() const {
  std::lock_guard lock(mutex_);
  return *faults_;
}

void FaultInjector::set_faults(Faults faults) {
  auto next = std::make_shared<const Faults>(std::move(faults));
  std::lock_guard lock(mutex_);
  faults_ = std::move(next);
}

Outcome FaultInjector::handle(LinkState& link, std::span<const std::uint8_t> frame) {
  std::shared_ptr<const Faults> faults;
  {
    std::lock_guard lock(mutex_);
    faults = faults_;
  }
  // A link of an earlier boot is closed by the responder, whatever the faults.
  if (!faults->any() || frame.size() < eip::ENCAP_HEADER_SIZE || link.generation != responder_.generation())
    return responder_.handle(link, frame);
  const eip::EncapHeader header = eip::decode_encap_header(frame);
  const View data = frame.subspan(eip::ENCAP_HEADER_SIZE);
  const auto reply_frame = [&](std::uint32_t session, std::uint32_t status, View reply_data) {
    eip::EncapHeader h;
    h.command = header.command;
    h.session = session;
    h.status = status;
    h.context = header.context;
    return eip::encode_encap(h, reply_data);
  };
  const bool in_session = link.session != 0 && header.session == link.session;

  Outcome out;
  const std::optional<std::uint32_t> drop_after = faults->drop_after_requests;
  if (drop_after && link.requests >= *drop_after) {
    // Past the count the link is cut before the request is answered.
    responder_.received(link);
    out.close = true;
  } else if (faults->refuse_sessions && header.command == eip::command::REGISTER_SESSION) {
    responder_.received(link);
    out.reply = reply_frame(0, eip::encap_status::NO_RESOURCES, data);
    out.close = true;
  } else if (std::optional<Bytes> refusal; faults->refuse_connections && in_session &&
                                           header.command == eip::command::SEND_RR_DATA &&
                                           (refusal = _refused_forward_open(data))) {
    responder_.received(link);
    out.reply = reply_frame(header.session, eip::encap_status::SUCCESS, eip::unconnected_command_data(*refusal));
  } else {
    out = responder_.handle(link, frame);
    if (!faults->tag_errors.empty() && is_cip_command(header.command) && !out.reply.empty() &&
        eip::decode_encap_header(out.reply).status == eip::encap_status::SUCCESS) {
      try {
        const Bytes request = cip_of(header.command, data);
        const Bytes reply = cip_of(header.command, View(out.reply).subspan(eip::ENCAP_HEADER_SIZE));
        if (const std::optional<Bytes> changed = _with_tag_errors(*faults, request, reply))
          out.reply = with_cip(out.reply, *changed);
      } catch (const eip::Error&) {
        // Not a CIP message the responder answered: left as it answered.
      }
    }
  }
  if (faults->malformed_replies && is_cip_command(header.command) && !out.reply.empty() &&
      eip::decode_encap_header(out.reply).status == eip::encap_status::SUCCESS)
    break_data_item_length(out.reply);
  out.stall_seconds += faults->stall_seconds;
  if (drop_after && link.requests >= *drop_after) out.close = true;
  return out;
}

std::optional<Bytes> FaultInjector::_refused_forward_open(View command_data) {
  eip::Request request;
  eip::ForwardOpen open;
  bool large = false;
  try {
    request = eip::decode_request(eip::decode_unconnected(command_data).cip);
    const auto service = static_cast<std::uint8_t>(request.service & 0x7F);
    large = service == eip::service::LARGE_FORWARD_OPEN;
    if ((service != eip::service::FORWARD_OPEN && !large) || !addressed_to(request, eip::cip_class::CONNECTION_MANAGER))
      return std::nullopt;
    // A controller without Large Forward Open says so before it looks for a free connection.
    if (large && !large_forward_open_) return std::nullopt;
    open = eip::decode_forward_open(request.data, large);
  } catch (const eip::Error&) {
    return std::nullopt;  // the responder says what is wrong with it
  }
  responder_.refused_forward_open(static_cast<std::uint8_t>(request.service & 0x7F));
  eip::Reply refusal;
  refusal.service = static_cast<std::uint8_t>(request.service & 0x7F);
  refusal.general_status = eip::status::CONNECTION_FAILURE;
  refusal.additional_status = {eip::extended::OUT_OF_CONNECTIONS};
  refusal.data = forward_open_refusal_data(open);
  return eip::encode_reply(refusal);
}

std::optional<Bytes> FaultInjector::_with_tag_errors(const Faults& faults, View request, View reply) const {
  try {
    return _tag_errors_of(faults, request, reply);
  } catch (const eip::Error&) {
    return std::nullopt;  // a request the responder refused as it stands: its answer stays
  }
}

std::optional<Bytes> FaultInjector::_tag_errors_of(const Faults& faults, View request, View reply) const {
  if (request.empty() || reply.size() < eip::REPLY_HEADER_SIZE) return std::nullopt;
  // A request bigger than its connection was refused before anything read it.
  if (reply[2] == eip::status::TOO_MUCH_DATA) return std::nullopt;
  const auto service = static_cast<std::uint8_t>(request[0] & 0x7F);
  if (const std::optional<std::string> target = responder_.read_target(request)) {
    for (const auto& [name, fault] : faults.tag_errors) {
      if (!fault_matches(name, *target)) continue;
      eip::Reply error;
      error.service = service;
      error.general_status = fault.status;
      if (fault.extended) error.additional_status.push_back(*fault.extended);
      return eip::encode_reply(error);
    }
    return std::nullopt;
  }
  const eip::Request decoded = eip::decode_request(request);
  if (service == eip::service::MULTIPLE_SERVICE_PACKET && addressed_to(decoded, eip::cip_class::MESSAGE_ROUTER)) {
    eip::Reply packet = eip::decode_reply(reply);
    if (packet.general_status != eip::status::SUCCESS && packet.general_status != eip::status::EMBEDDED_SERVICE_ERROR)
      return std::nullopt;
    const std::vector<Bytes> members = eip::decode_multiple_service(decoded.data);
    std::vector<Bytes> replies = eip::decode_multiple_service(packet.data);
    if (members.size() != replies.size()) return std::nullopt;
    bool changed = false, failed = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (std::optional<Bytes> error = _with_tag_errors(faults, members[i], replies[i])) {
        replies[i] = std::move(*error);
        changed = true;
      }
      const std::uint8_t status = replies[i].size() > 2 ? replies[i][2] : eip::status::SUCCESS;
      if (status != eip::status::SUCCESS && status != eip::status::PARTIAL_TRANSFER) failed = true;
    }
    if (!changed) return std::nullopt;
    packet.general_status = failed ? eip::status::EMBEDDED_SERVICE_ERROR : eip::status::SUCCESS;
    packet.data = eip::encode_multiple_service(replies);
    return eip::encode_reply(packet);
  }
  if (service == eip::service::UNCONNECTED_SEND && addressed_to(decoded, eip::cip_class::CONNECTION_MANAGER)) {
    // Priority and ticks, the message's size, the message; its reply stands in for ours.
    if (decoded.data.size() < 4) return std::nullopt;
    const std::size_t size = decoded.data[2] | (decoded.data[3] << 8);
    if (4 + size > decoded.data.size()) return std::nullopt;
    return _with_tag_errors(faults, View(decoded.data).subspan(4, size), reply);
  }
  return std::nullopt;
}

}  // namespace kelmora::plcsim
