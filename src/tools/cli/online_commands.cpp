// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "command.hpp"
#include "json_value.hpp"
#include "text/count_text.hpp"
#include "kelmora/connection/controller_connection.hpp"
#include "kelmora/diagnostics/classification.hpp"
#include "kelmora/plc/client.hpp"
#include "kelmora/plc/definitions_json.hpp"
#include "json_writer.hpp"
#include "offline.hpp"

namespace kelmora::cli {
namespace {

using text::format_count;

using json = nlohmann::ordered_json;

std::string dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Keeps a copy of the definitions the upload produced, for --definitions, without a second upload.
class RecordingConnection final : public plc::ClientConnection {
 public:
  RecordingConnection(std::unique_ptr<plc::ClientConnection> inner, std::optional<plc::Definitions>* kept)
      : inner_(std::move(inner)), kept_(kept) {}
  std::optional<plc::ControllerInfo> info() override { return inner_->info(); }
  std::optional<plc::Definitions> definitions() override {
    auto d = inner_->definitions();
    if (kept_ != nullptr) *kept_ = d;
    return d;
  }
  void close() override { inner_->close(); }

 protected:
  void read_batch(const std::vector<std::string>& names, plc::ReadResults& results) override {
    inner_->read(names, results);
  }

 private:
  std::unique_ptr<plc::ClientConnection> inner_;
  std::optional<plc::Definitions>* kept_;
};

bool error_stream_is_terminal() {
#ifdef _WIN32
  // A console, not a file or the NUL device (which _isatty also calls a character device).
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

// Upload progress on the error stream. On a terminal one line is rewritten in place, at most ten
// times a second, with the share of the data types read; elsewhere (a log, a pipe) nothing is
// printed unless asked for (--progress), and then a few whole lines a second.
class ProgressPrinter {
 public:
  enum class Mode { NONE, IN_PLACE, LINES };
  ProgressPrinter(std::ostream& err, Mode mode) : err_(err), mode_(mode) {}
  void operator()(const plc::UploadProgress& p) {
    if (mode_ == Mode::NONE) return;
    const auto now = std::chrono::steady_clock::now();
    const auto gap = mode_ == Mode::IN_PLACE ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500);
    if (printed_ && now - last_ < gap) {
      pending_ = p;
      return;
    }
    last_ = now;
    print(p);
  }
  // Shows where the upload ended and ends the line in place, so that what follows starts on a line
  // of its own.
  void finish() {
    if (pending_) print(*pending_);
    pending_.reset();
    if (mode_ == Mode::IN_PLACE && printed_) err_ << '\n' << std::flush;
    printed_ = false;
  }

 private:
  void print(const plc::UploadProgress& p) {
    pending_.reset();
    std::string line = "Uploading: " + format_count(p.tags_listed) + " tags listed";
    if (p.programs_total > 0) line += ", " + format_count(p.programs_listed) + " of " + format_count(p.programs_total) + " programs";
    if (p.tags_done) {
      line += ", " + format_count(p.types_read) + " of " + format_count(p.types_known) + " data types read";
      const std::size_t percent = p.types_known == 0 ? 100 : p.types_read * 100 / p.types_known;
      line += " (" + std::to_string(percent) + "%)";
    }
    if (mode_ == Mode::IN_PLACE) {
      // Blanks cover what a longer line before left.
      const std::size_t width = line.size();
      if (width < shown_) line.append(shown_ - width, ' ');
      shown_ = width;
      err_ << '\r' << line << std::flush;
    } else {
      err_ << line << '\n';
    }
    printed_ = true;
  }

  std::ostream& err_;
  Mode mode_;
  std::optional<plc::UploadProgress> pending_;  // the latest, not yet shown
  bool printed_ = false;
  std::size_t shown_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

ProgressPrinter::Mode progress_mode(const Args& args) {
  if (args.flag("--quiet")) return ProgressPrinter::Mode::NONE;
  if (error_stream_is_terminal()) return ProgressPrinter::Mode::IN_PLACE;
  return args.flag("--progress") ? ProgressPrinter::Mode::LINES : ProgressPrinter::Mode::NONE;
}

// --max-tags, --max-types and --upload-seconds over the defaults.
plc::UploadLimits upload_limits(const Args& args) {
  plc::UploadLimits limits;
  const auto whole = [&](const char* option, std::size_t& into) {
    const auto text = args.option(option);
    if (!text) return;
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
      value = std::stoull(*text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text->size() || value == 0 || text->front() == '-')
      throw UsageError(std::string(option) + " needs a positive whole number, not '" + *text + "'");
    into = static_cast<std::size_t>(value);
  };
  whole("--max-tags", limits.max_tags);
  whole("--max-types", limits.max_types);
  whole("--max-tree-nodes", limits.max_tree_nodes);
  if (const auto text = args.option("--upload-seconds")) {
    std::size_t used = 0;
    double seconds = 0;
    try {
      seconds = std::stod(*text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text->size() || !(seconds > 0) || seconds > 1e9)
      throw UsageError("--upload-seconds needs a positive number of seconds, not '" + *text + "'");
    limits.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
  }
  return limits;
}

// The defaults named from where they are set, so that the help cannot go stale.
std::string limits_help() {
  const plc::UploadLimits defaults;
  return "  --max-tags N, --max-types N and --upload-seconds S change the upload's limits (defaults " +
         format_count(static_cast<std::int64_t>(defaults.max_tags)) + "\n  tags and programs, " +
         format_count(static_cast<std::int64_t>(defaults.max_types)) + " structure types, " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(defaults.timeout).count()) +
         " s); an upload past one fails with a message naming it.\n"
         "  --max-tree-nodes N sets the nodes the tag tree may hold (DINT bits included; default " +
         format_count(static_cast<std::int64_t>(defaults.max_tree_nodes)) + ").\n";
}

std::string controller_path(const Args& args, const char* command) {
  if (args.positional().empty()) throw UsageError(std::string(command) + " needs a controller PATH");
  return args.positional().front();
}

// The nodes a walk of the tree visits, DINT bits included, without making the bits: each DINT that
// has them adds its 32. Counted straight down the stored children (the tree's depth is bounded by its
// builder's depth limit), without a walk's iterator and its stack for each of millions of nodes.
std::size_t node_count(const models::TagNode& node) {
  std::size_t nodes = 1 + (node.dint_bits ? models::TagNode::BIT_COUNT : 0);
  for (const models::TagNode& child : node.children) nodes += node_count(child);
  return nodes;
}
std::size_t node_count(const std::vector<models::TagNode>& roots) {
  std::size_t nodes = 0;
  for (const models::TagNode& root : roots) nodes += node_count(root);
  return nodes;
}

int run_upload(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string path = controller_path(args, "upload");
  if (args.positional().size() > 1) throw UsageError("unexpected argument '" + args.positional()[1] + "'");
  std::optional<plc::Definitions> kept;
  const bool print_definitions = args.flag("--definitions");
  plc::DriverFactory recording = [&](const std::string& p, const plc::ConnectOptions& o) -> std::unique_ptr<plc::ClientConnection> {
    return std::make_unique<RecordingConnection>(plc::default_driver_factory()(p, o), print_definitions ? &kept : nullptr);
  };
  ProgressPrinter progress(err, progress_mode(args));
  struct EndLine {
    ProgressPrinter& progress;
    ~EndLine() { progress.finish(); }
  } end_line{progress};
  const auto kept_snapshot = std::make_shared<const connection::ControllerSnapshot>(
      connection::ControllerConnection(path, recording, upload_limits(args))
          .load_snapshot([&](const plc::UploadProgress& p) { progress(p); }));
  const connection::ControllerSnapshot& snap = *kept_snapshot;
  progress.finish();

  // Streamed as it is written, in the layout of a document dumped with an indent of 2: nothing of the
  // output is held beyond a small buffer.
  // Definitions too large to write out are refused before anything is written.
  std::optional<plc::JsonDefinitions> printed;
  if (print_definitions) printed = kept ? plc::to_json(*kept) : plc::JsonDefinitions{};
  std::string buffer;
  JsonWriter doc(buffer, 2, &out);
  doc.begin_object();
  doc.key("path").value(snap.path());
  doc.key("information").value(snap.information());
  doc.key("tags").begin_array();
  for (const models::ControllerTag& t : snap.tags()) {
    doc.begin_object()
        .key("name").value(t.name)
        .key("data_type").value(t.data_type)
        .key("scope").value(t.scope)
        .key("dimensions").value(t.dimensions)
        .key("external_access").value(t.external_access)
        .end_object();
  }
  doc.end_array();
  doc.key("node_count").value(node_count(snap.tag_tree()));
  doc.key("diagnostics").begin_array();
  for (const diagnostics::DiagnosticCandidate& c : snap.diagnostics()) {
    doc.begin_object();
    diagnostics::for_each_field(c, [&doc](const char* name, const auto& value) {
      doc.key(name);
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::vector<std::string>>) {
        doc.begin_array();
        for (const std::string& text : value) doc.value(text);
        doc.end_array();
      } else {
        doc.value(value);
      }
    });
    doc.end_object();
  }
  doc.end_array();
  if (printed)
    doc.key("definitions").begin_object().key("tags").value(printed->tags).key("data_types").value(printed->data_types).end_object();
  doc.end_object();
  doc.finish();
  out << '\n';
  release_or_keep(kept_snapshot);
  return EXIT_OK;
}

int run_read(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string path = controller_path(args, "read");
  const std::vector<std::string> names(args.positional().begin() + 1, args.positional().end());
  if (names.empty()) throw UsageError("read needs at least one TAG");

  std::vector<connection::ReadTriple> results;
  if (args.flag("--no-upload")) {
    // Straight to the client, without the definitions: atomic values and bits of integers only.
    const connection::ControllerConnection checked(path);  // the same path rules as every other operation
    auto connection = plc::default_driver_factory()(checked.path(), plc::ConnectOptions(false, false));
    plc::ReadResults read = connection->read(names);
    connection->close();
    for (std::size_t i = 0; i < read.size(); ++i)
      results.push_back({names[i], std::move(read[i].value), std::move(read[i].error), std::move(read[i].data_type)});
  } else {
    results = connection::ControllerConnection(path, {}, upload_limits(args)).read(names);
  }
  int code = EXIT_OK;
  for (const connection::ReadTriple& r : results) {
    const bool good = r.error.empty();
    out << dump(json{{"tag", r.tag},
                     {"data_type", good && !r.data_type.empty() ? json(r.data_type) : json(nullptr)},
                     {"value", good ? value_json(r.value) : json(nullptr)},
                     {"value_text", good ? json(plc::value_text(r.value)) : json(nullptr)},
                     {"error", r.error}})
        << '\n';
    if (!r.error.empty()) {
      err << r.tag << ": " << r.error << "\n";
      code = EXIT_BAD_INPUT;
    }
  }
  return code;
}

const bool upload_registered = register_command({
    .name = "upload",
    .usage = "upload PATH [--definitions] [--progress] [--quiet] [--max-tags N] [--max-types N] [--upload-seconds S] [--max-tree-nodes N]",
    .summary = "Upload a controller read-only and print its snapshot as JSON.",
    .help = "  Connects read-only to the controller at PATH (\"192.168.1.10\", \"192.168.1.10/3\",\n"
            "  \"127.0.0.1:44819/0\" or a route such as \"192.168.1.10/bp/2/enet/10.1.1.5/bp/0\"), uploads its\n"
            "  identity, tags and data types, builds the tag tree, runs fault discovery and prints one JSON\n"
            "  object: \"path\", \"information\", \"tags\" (name, data_type, scope, dimensions, external_access),\n"
            "  \"node_count\" and \"diagnostics\" (as discover prints them). --definitions adds\n"
            "  \"definitions\" with the raw \"tags\" and \"data_types\" maps. Progress goes to the error stream:\n"
            "  on a terminal one line that updates in place with the share of the data types read; elsewhere\n"
            "  only with --progress, as a few lines a second. --quiet prints no progress.\n" +
            limits_help(),
    .options = {"--max-tags", "--max-types", "--upload-seconds", "--max-tree-nodes"},
    .flags = {"--definitions", "--progress", "--quiet"},
    .run = run_upload,
    .positional_allowed = true,
});

const bool read_registered = register_command({
    .name = "read",
    .usage = "read PATH TAG... [--no-upload] [--max-tags N] [--max-types N] [--upload-seconds S] [--max-tree-nodes N]",
    .summary = "Read tags once from a controller, one JSON line per result.",
    .help = "  Connects read-only to the controller at PATH, uploads its definitions and reads every TAG in\n"
            "  one batch (\"Motor1.Speed\", \"Counts[3]\", \"Status.5\", \"Program:Main.Step\"). Prints one\n"
            "  JSON object per result: \"tag\", \"data_type\" (\"DINT\", \"REAL[10]\", a structure's name),\n"
            "  \"value\" (typed: true/false, a number, a text, an array or an object by member; null for NaN\n"
            "  and infinities), \"value_text\" (as the program shows values) and \"error\" (empty on\n"
            "  success; then the other keys are null). --no-upload reads without the definitions (atomic values and bits of integers\n"
            "  only), for quick checks and for devices that do not answer the tag list. Exits with 1 when any\n"
            "  tag gave an error.\n" +
            limits_help(),
    .options = {"--max-tags", "--max-types", "--upload-seconds", "--max-tree-nodes"},
    .flags = {"--no-upload"},
    .run = run_read,
    .positional_allowed = true,
});

}  // namespace
}  // namespace kelmora::cli
