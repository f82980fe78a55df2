// SPDX-License-Identifier: Apache-2.0
#include "kelmora/connection/controller_connection.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>

#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/models/errors.hpp"
#include "kelmora/models/memory_reserve.hpp"
#include "kelmora/plc/controller_info_json.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace kelmora::connection {

namespace {

// Closes the connection when the operation ends, however it ends. A close error after a failure is
// dropped: the first failure is the one to report.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::unique_ptr<plc::ClientConnection> connection) : connection_(std::move(connection)) {
    if (!connection_) throw plc::ClientError("The EtherNet/IP client opened no connection.");
  }
  ~ConnectionGuard() {
    if (!connection_) return;
    try {
      connection_->close();
    } catch (...) {
      // Already failing; see above.
    }
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  plc::ClientConnection* operator->() const { return connection_.get(); }
  // Closes now, letting a close error surface.
  void close() {
    std::unique_ptr<plc::ClientConnection> c = std::move(connection_);
    c->close();
  }

 private:
  std::unique_ptr<plc::ClientConnection> connection_;
};

}  // namespace

void release_snapshot(std::shared_ptr<const ControllerSnapshot> snapshot) {
  if (!snapshot) return;
  std::thread([held = std::move(snapshot)]() mutable {
    held.reset();
#if defined(__GLIBC__)
    // glibc keeps freed small blocks in its arenas; a tree of millions of nodes would otherwise stay
    // resident after it is gone, and every reconnect would seem to grow the process.
    malloc_trim(0);
#endif
  }).detach();
}

ControllerSnapshot::ControllerSnapshot(std::string path, nlohmann::ordered_json information,
                                       std::vector<models::ControllerTag> tags,
                                       std::shared_ptr<const std::vector<models::TagNode>> tag_tree,
                                       std::vector<diagnostics::DiagnosticCandidate> diagnostics)
    : path_(std::move(path)),
      information_(std::move(information)),
      tags_(std::move(tags)),
      tag_tree_(tag_tree ? std::move(tag_tree) : std::make_shared<const std::vector<models::TagNode>>()),
      diagnostics_(std::move(diagnostics)) {}

ControllerConnection::ControllerConnection(std::string_view path, plc::DriverFactory driver_factory,
                                           plc::UploadLimits upload_limits)
    : path_(models::trim(path)), driver_factory_(std::move(driver_factory)), upload_limits_(upload_limits) {
  if (path_.empty()) throw InvalidArgument("PLC path cannot be empty.");
  if (!driver_factory_) driver_factory_ = plc::default_driver_factory();
}

ControllerSnapshot ControllerConnection::load_snapshot(const plc::ConnectOptions::Progress& progress) const {
  try {
    return _load_snapshot(progress);
  } catch (const std::bad_alloc&) {
    // Unwinding has freed what the upload took, so there is memory again to report it.
    models::rearm_memory_reserve();
    throw plc::ClientError("Not enough memory to upload the tags and types of " + path_ + "; the upload was given up.");
  }
}

std::vector<ReadTriple> ControllerConnection::read(const std::vector<std::string>& tag_names) const {
  try {
    return _read(tag_names);
  } catch (const std::bad_alloc&) {
    models::rearm_memory_reserve();
    throw plc::ClientError("Not enough memory to read the tags of " + path_ + ".");
  }
}

std::vector<models::ControllerTag> sorted_tag_records(const plc::Definitions& definitions) {
  std::vector<models::ControllerTag> records;
  records.reserve(definitions.tags.size());
  for (const plc::TagDefinition& tag : definitions.tags) records.push_back(plc::controller_tag(tag));
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const models::ControllerTag& r : records) keys.push_back(models::lower(r.name));
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<models::ControllerTag> sorted;
  sorted.reserve(records.size());
  for (const std::size_t i : order) sorted.push_back(std::move(records[i]));
  return sorted;
}

ControllerSnapshot ControllerConnection::_load_snapshot(const plc::ConnectOptions::Progress& progress) const {
  plc::ConnectOptions options(true, true, progress);
  options.limits = upload_limits_;
  ConnectionGuard connection(driver_factory_(path_, options));

  nlohmann::ordered_json information = plc::to_json(connection->info().value_or(plc::ControllerInfo{}));
  std::shared_ptr<const std::vector<models::TagNode>> tree;
  std::vector<models::ControllerTag> records;
  {
    // The definitions live only as long as the records and the tree are being made.
    const plc::Definitions definitions = connection->definitions().value_or(plc::Definitions{});
    // Both only read the definitions: the records are sorted on a thread of their own while the tree
    // is built (on this one, without a thread to be had).
    std::exception_ptr records_failure;
    std::thread records_thread;
    const auto make_records = [&] {
      try {
        records = sorted_tag_records(definitions);
      } catch (...) {
        records_failure = std::current_exception();
      }
    };
    try {
      records_thread = std::thread(make_records);
    } catch (const std::system_error&) {
      make_records();
    }
    // Joined however the tree's building ends, before the definitions go.
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{records_thread};
    tree = std::make_shared<const std::vector<models::TagNode>>(
        plc::TagTreeBuilder(definitions, 100, 20, upload_limits_.max_tree_nodes).build());
    if (records_thread.joinable()) records_thread.join();
    if (records_failure) std::rethrow_exception(records_failure);
  }
  std::vector<diagnostics::DiagnosticCandidate> candidates = diagnostics::FaultDiscoveryEngine().discover(tree);

  connection.close();
  return ControllerSnapshot(path_, std::move(information), std::move(records), std::move(tree), std::move(candidates));
}

std::vector<ReadTriple> ControllerConnection::_read(const std::vector<std::string>& tag_names) const {
  if (tag_names.empty()) return {};
  plc::ConnectOptions options(true, true);
  options.limits = upload_limits_;
  ConnectionGuard connection(driver_factory_(path_, options));
  plc::ReadResults results = connection->read(tag_names);

  std::vector<ReadTriple> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    plc::ReadResult& r = results[i];
    out.push_back(ReadTriple{tag_names[i], std::move(r.value), std::move(r.error), std::move(r.data_type)});
  }
  connection.close();
  return out;
}

}  // namespace kelmora::connection
