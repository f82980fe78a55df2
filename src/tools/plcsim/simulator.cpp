// SPDX-License-Identifier: Apache-2.0
#include "tools/plcsim/simulator.hpp"

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio.hpp>

#include "eip/cip.hpp"
#include "kelmora/image/controller_image.hpp"
#include "kelmora/models/errors.hpp"
#include "tools/plcsim/fault_injector.hpp"
#include "tools/plcsim/responder.hpp"

namespace kelmora::plcsim {

namespace {

constexpr std::size_t HEADER_SIZE = eip::ENCAP_HEADER_SIZE;

}  // namespace

class Link;

struct Simulator::Impl {
  std::shared_ptr<const image::ControllerImage> image;
  SimulatorOptions options;
  std::unique_ptr<Responder> responder;
  std::unique_ptr<FaultInjector> faults;  // in front of the responder
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  // Accepting and closing the acceptor run on one strand: the I/O threads would otherwise race on it.
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::vector<std::thread> threads;
  std::mutex links_mutex;
  std::list<std::weak_ptr<Link>> links;
  std::uint16_t bound_port = 0;
  bool started = false;
  bool stopping = false;  // guarded by links_mutex: no link is added once stop() has begun

  void accept();
  void close_links();
};

// One client's TCP connection: reads whole encapsulation frames, one at a time, and answers them.
// Every handler runs on the link's strand, so a link's state needs no lock.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Simulator::Impl& sim, asio::ip::tcp::socket socket)
      : sim_(sim), socket_(std::move(socket)), timer_(socket_.get_executor()), idle_(socket_.get_executor()) {}

  // Called from the accept handler, which runs on another strand: hop onto the link's own.
  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->sim_.responder->link_opened(self->state_);
      self->_read_header();
    });
  }

  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->_close(); });
  }

 private:
  void _read_header() {
    // A read that completed just before the link was closed must not arm the idle timer again: it
    // would keep the I/O threads, and so stop(), waiting for the idle time.
    if (closed_) return;
    // Waiting for the next request: a peer that sends nothing for the idle time is dropped.
    if (sim_.options.idle_timeout_s > 0.0) {
      idle_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(sim_.options.idle_timeout_s)));
      idle_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->_close();
      });
    }
    asio::async_read(socket_, asio::buffer(header_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) return self->_close();
      const std::size_t length = self->header_[2] | (self->header_[3] << 8);
      self->frame_.assign(self->header_.begin(), self->header_.end());
      self->frame_.resize(HEADER_SIZE + length);
      if (length == 0) return self->_handle();
      asio::async_read(self->socket_, asio::buffer(self->frame_.data() + HEADER_SIZE, length),
                       [self](std::error_code ec2, std::size_t) {
                         if (ec2) return self->_close();
                         self->_handle();
                       });
    });
  }

  void _handle() {
    idle_.cancel();
    Outcome outcome;
    try {
      outcome = sim_.faults->handle(state_, frame_);
    } catch (const std::exception&) {
      // Nothing a peer sends may take the I/O thread down: drop that peer instead.
      return _close();
    }
    if (outcome.reply.empty()) {
      if (outcome.close) return _close();
      return _read_header();
    }
    if (outcome.stall_seconds > 0.0) {
      timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(outcome.stall_seconds)));
      timer_.async_wait([self = shared_from_this(), outcome = std::move(outcome)](std::error_code ec) mutable {
        if (ec || self->closed_) return;
        self->_write(std::move(outcome));
      });
      return;
    }
    _write(std::move(outcome));
  }

  void _write(Outcome outcome) {
    reply_ = std::move(outcome.reply);
    const bool close_after = outcome.close;
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this(), close_after](std::error_code ec, std::size_t) {
      if (ec || close_after) return self->_close();
      self->_read_header();
    });
  }

  void _close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    timer_.cancel();
    idle_.cancel();
    sim_.responder->link_closed(state_);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Simulator::Impl& sim_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer idle_;
  std::array<std::uint8_t, HEADER_SIZE> header_{};
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> reply_;
  LinkState state_;
  bool closed_ = false;
};

void Simulator::Impl::accept() {
  acceptor->async_accept(asio::make_strand(*io), asio::bind_executor(*accept_strand, [this](std::error_code ec,
                                                                                            asio::ip::tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto link = std::make_shared<Link>(*this, std::move(socket));
    bool socket_refused = false;
    {
      std::lock_guard lock(links_mutex);
      if (stopping) return;  // the socket closes with the link
      links.remove_if([](const auto& w) { return w.expired(); });
      // Past twice the session cap even a socket is too many: closed at once, unanswered.
      if (links.size() >= 2 * options.max_sessions) {
        socket_refused = true;
      } else {
        links.push_back(link);
      }
    }
    if (socket_refused) {
      link->close();
    } else {
      link->start();
    }
    accept();
  }));
}

void Simulator::Impl::close_links() {
  std::vector<std::shared_ptr<Link>> open;
  {
    std::lock_guard lock(links_mutex);
    for (auto& w : links)
      if (auto l = w.lock()) open.push_back(std::move(l));
    links.clear();
  }
  for (auto& l : open) l->close();
}

Simulator::Simulator(const image::ControllerImage& image, SimulatorOptions options)
    : Simulator(std::shared_ptr<const image::ControllerImage>(std::shared_ptr<void>(), &image), std::move(options)) {}

Simulator::Simulator(image::ControllerImage&& image, SimulatorOptions options)
    : Simulator(std::make_shared<const image::ControllerImage>(std::move(image)), std::move(options)) {}

Simulator::Simulator(std::shared_ptr<const image::ControllerImage> image, SimulatorOptions options)
    : impl_(std::make_unique<Impl>()) {
  if (!image) throw InvalidArgument("The simulator needs a controller image.");
  impl_->image = std::move(image);
  impl_->options = std::move(options);
  if (!impl_->options.clock) impl_->options.clock = std::make_shared<SteadyClock>();
  impl_->responder = std::make_unique<Responder>(impl_->image, impl_->options);
  impl_->faults = std::make_unique<FaultInjector>(*impl_->responder, impl_->options);
}

std::unique_ptr<Simulator> Simulator::from_file(const std::filesystem::path& image_file, SimulatorOptions options) {
  auto image = std::make_shared<const image::ControllerImage>(image::ControllerImage::load_file(image_file.string()));
  apply_simulator_settings(image->simulator(), options);
  return std::make_unique<Simulator>(std::move(image), std::move(options));
}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
  if (impl_->started) return;
  std::error_code ec;
  const auto address = asio::ip::make_address(impl_->options.host, ec);
  if (ec) throw InvalidArgument("The simulator address \"" + impl_->options.host + "\" is not an IP address.");
  impl_->io = std::make_unique<asio::io_context>();
  {
    std::lock_guard lock(impl_->links_mutex);
    impl_->stopping = false;
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*impl_->io);
  const asio::ip::tcp::endpoint endpoint(address, impl_->options.port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("The simulator cannot listen on " + impl_->options.host + ":" +
                             std::to_string(impl_->options.port) + ": " + ec.message() + ".");
  }
  impl_->bound_port = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  impl_->accept_strand.emplace(asio::make_strand(*impl_->io));
  // ListIdentity reports the endpoint that was really bound.
  impl_->options.port = impl_->bound_port;
  impl_->responder->set_endpoint(impl_->options.host, impl_->bound_port);
  impl_->accept();
  const std::size_t n = std::max<std::size_t>(1, impl_->options.threads);
  for (std::size_t i = 0; i < n; ++i) impl_->threads.emplace_back([io = impl_->io.get()] { io->run(); });
  impl_->started = true;
}

void Simulator::stop() {
  if (!impl_ || !impl_->started) return;
  {
    std::lock_guard lock(impl_->links_mutex);
    impl_->stopping = true;
  }
  asio::post(*impl_->accept_strand, [impl = impl_.get()] {
    std::error_code ec;
    impl->acceptor->close(ec);
  });
  impl_->close_links();
  // With the acceptor and every socket closed, the I/O threads run out of work and return.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  impl_->accept_strand.reset();
  impl_->io.reset();
  impl_->started = false;
}

bool Simulator::running() const { return impl_->started; }
std::uint16_t Simulator::port() const { return impl_->bound_port; }
const std::string& Simulator::host() const { return impl_->options.host; }
const std::string& Simulator::name() const { return impl_->image->identity().name; }
std::string Simulator::path() const { return impl_->options.host + ":" + std::to_string(impl_->bound_port); }

Faults Simulator::faults() const { return impl_->faults->faults(); }
void Simulator::set_faults(Faults faults) { impl_->faults->set_faults(std::move(faults)); }
void Simulator::clear_faults() { impl_->faults->set_faults(Faults{}); }

void Simulator::restart() {
  impl_->responder->restart();
  if (impl_->started) impl_->close_links();
}

Record Simulator::record() const { return impl_->responder->record(); }
void Simulator::clear_record() { impl_->responder->clear_record(); }

std::size_t Record::count(std::uint8_t service, const std::string& target) const {
  std::size_t n = 0;
  for (const auto& s : services)
    if (s.service == service && (target.empty() || s.target == target)) n += s.count;
  return n;
}

std::size_t Record::refused_count(std::uint8_t service, const std::string& target) const {
  std::size_t n = 0;
  for (const auto& s : refused)
    if (s.service == service && (target.empty() || s.target == target)) n += s.count;
  return n;
}

}  // namespace kelmora::plcsim
