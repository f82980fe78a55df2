// SPDX-License-Identifier: Apache-2.0
// Reads a generated project file the size of a large controller's export (about 100 MB: 20,000 tags with
// descriptions, comments and decorated data, 300 structure types with described members, add-on
// instructions, modules, and programs full of rungs) and prints the time to read it, to build and
// annotate the tag tree, to run fault and machine-state discovery, and the memory each step needs.
//
// With --field the project is shaped as a plant's: 1,800 I/O modules (local slots, Ethernet adapters with
// eight modules on their backplanes, arrays of channel structures), and one tag in four of a built-in type
// known only by its decorated data (PID, FBD_TIMER), a MESSAGE with parameters only, a string-family
// type or a date-and-time value.
//
//   bench_project_file [MEGABYTES] [--field]   (default 100; the file is written to the temporary folder)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelmora/image/project_file.hpp"
#include "kelmora/diagnostics/fault_discovery_engine.hpp"
#include "kelmora/monitoring/state_discovery.hpp"
#include "kelmora/plc/tag_tree_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident and peak resident memory of this process, in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
  return 0;
}
double rss_mib() { return status_mib("VmRSS:"); }
double peak_mib() { return status_mib("VmHWM:"); }
// Starts the peak over from the current size (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr int TYPES = 300;
constexpr int TAGS = 20000;
constexpr const char* FAULT_WORDS[] = {"Fault", "Alarm", "Jam", "Timeout", "Interlock", "Running", "Ready", "Speed"};

std::string type_name(int t) { return "UDT_" + std::to_string(t); }

bool field = false;

void write_types(std::ostream& out) {
  out << "<DataTypes>\r\n";
  if (field)
    out << "<DataType Name=\"STRING40\" Family=\"StringFamily\" Class=\"User\">\r\n<Members>\r\n"
        << "<Member Name=\"LEN\" DataType=\"DINT\" Dimension=\"0\" Radix=\"Decimal\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n"
        << "<Member Name=\"DATA\" DataType=\"SINT\" Dimension=\"40\" Radix=\"ASCII\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n"
        << "</Members>\r\n</DataType>\r\n";
  for (int t = 0; t < TYPES; ++t) {
    const std::string name = type_name(t);
    out << "<DataType Name=\"" << name << "\" Family=\"NoFamily\" Class=\"User\">\r\n<Description>\r\n<![CDATA[Equipment module "
        << t << "]]>\r\n</Description>\r\n<Members>\r\n";
    out << "<Member Name=\"ZZZZZZZZZZ" << name << "0\" DataType=\"SINT\" Dimension=\"0\" Radix=\"Decimal\" Hidden=\"true\" ExternalAccess=\"Read/Write\"/>\r\n";
    for (int b = 0; b < 6; ++b)
      out << "<Member Name=\"" << FAULT_WORDS[b] << "_" << b << "\" DataType=\"BIT\" Dimension=\"0\" Radix=\"Decimal\" Hidden=\"false\" Target=\"ZZZZZZZZZZ"
          << name << "0\" BitNumber=\"" << b << "\" ExternalAccess=\"Read/Write\">\r\n<Description>\r\n<![CDATA[" << FAULT_WORDS[b]
          << " bit " << b << " of module " << t << "]]>\r\n</Description>\r\n</Member>\r\n";
    out << "<Member Name=\"Status\" DataType=\"DINT\" Dimension=\"0\" Radix=\"Decimal\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n"
        << "<Member Name=\"Value\" DataType=\"REAL\" Dimension=\"0\" Radix=\"Float\" Hidden=\"false\" ExternalAccess=\"Read/Write\">\r\n"
        << "<Description>\r\n<![CDATA[Process value in engineering units]]>\r\n</Description>\r\n</Member>\r\n"
        << "<Member Name=\"History\" DataType=\"REAL\" Dimension=\"10\" Radix=\"Float\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n"
        << "<Member Name=\"Delay\" DataType=\"TIMER\" Dimension=\"0\" Radix=\"NullType\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n";
    if (t % 3 == 1)
      out << "<Member Name=\"Child\" DataType=\"" << type_name(t - 1) << "\" Dimension=\"0\" Radix=\"NullType\" Hidden=\"false\" ExternalAccess=\"Read/Write\"/>\r\n";
    out << "</Members>\r\n</DataType>\r\n";
  }
  out << "</DataTypes>\r\n";
}

// The decorated value of a structure: the tag's own, or its Child member's.
void write_structure_value(std::ostream& out, int t, int seed, bool member) {
  const char* element = member ? "StructureMember" : "Structure";
  out << "<" << element << " DataType=\"" << type_name(t) << "\"" << (member ? " Name=\"Child\"" : "") << ">\r\n";
  for (int b = 0; b < 6; ++b)
    out << "<DataValueMember Name=\"" << FAULT_WORDS[b] << "_" << b << "\" DataType=\"BOOL\" Value=\"" << ((seed + b) % 2) << "\"/>\r\n";
  out << "<DataValueMember Name=\"Status\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"" << seed << "\"/>\r\n"
      << "<DataValueMember Name=\"Value\" DataType=\"REAL\" Radix=\"Float\" Value=\"" << seed * 0.25 << "\"/>\r\n"
      << "<ArrayMember Name=\"History\" DataType=\"REAL\" Dimensions=\"10\" Radix=\"Float\">\r\n";
  for (int i = 0; i < 10; ++i) out << "<Element Index=\"[" << i << "]\" Value=\"" << (seed + i) * 0.5 << "\"/>\r\n";
  out << "</ArrayMember>\r\n<StructureMember Name=\"Delay\" DataType=\"TIMER\">\r\n"
      << "<DataValueMember Name=\"PRE\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"5000\"/>\r\n"
      << "<DataValueMember Name=\"ACC\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"0\"/>\r\n"
      << "<DataValueMember Name=\"EN\" DataType=\"BOOL\" Value=\"0\"/>\r\n<DataValueMember Name=\"TT\" DataType=\"BOOL\" Value=\"0\"/>\r\n"
      << "<DataValueMember Name=\"DN\" DataType=\"BOOL\" Value=\"0\"/>\r\n</StructureMember>\r\n";
  if (t % 3 == 1) write_structure_value(out, t - 1, seed + 1, true);
  out << "</" << element << ">\r\n";
}

// Modules of a plant: 16 local slots and 224 Ethernet adapters with eight modules each.
void write_modules(std::ostream& out) {
  out << "<Modules>\r\n<Module Name=\"Local\" CatalogNumber=\"1756-L85E\" ParentModule=\"Local\" ParentModPortId=\"1\">\r\n"
      << "<Ports>\r\n<Port Id=\"1\" Address=\"0\" Type=\"ICP\" Upstream=\"false\"><Bus Size=\"17\"/></Port>\r\n"
      << "<Port Id=\"2\" Type=\"Ethernet\" Upstream=\"false\"/>\r\n</Ports>\r\n</Module>\r\n";
  auto io = [&](const std::string& name, const std::string& parent, const std::string& port_type, int slot, int seed) {
    out << "<Module Name=\"" << name << "\" CatalogNumber=\"1756-IF8I\" ParentModule=\"" << parent << "\" ParentModPortId=\"1\">\r\n"
        << "<Ports>\r\n<Port Id=\"1\" Address=\"" << slot << "\" Type=\"" << port_type << "\" Upstream=\"true\"/>\r\n</Ports>\r\n"
        << "<Communications CommMethod=\"1073741825\">\r\n<Connections>\r\n<Connection Name=\"AnalogData\" RPI=\"50000\" Type=\"Input\">\r\n"
        << "<InputTag ExternalAccess=\"Read Only\">\r\n<Data Format=\"Decorated\">\r\n<Structure DataType=\"AB:1756_IF8I:I:0\">\r\n"
        << "<DataValueMember Name=\"Fault\" DataType=\"DINT\" Radix=\"Binary\" Value=\"2#0000_0000_0000_0000_0000_0000_0000_0000\"/>\r\n"
        << "<ArrayMember Name=\"Ch\" DataType=\"AB:1756_IF8I_Channel:I:0\" Dimensions=\"8\">\r\n";
    for (int c = 0; c < 8; ++c)
      out << "<Element Index=\"[" << c << "]\">\r\n<Structure DataType=\"AB:1756_IF8I_Channel:I:0\">\r\n"
          << "<DataValueMember Name=\"Fault\" DataType=\"BOOL\" Value=\"0\"/>\r\n<DataValueMember Name=\"Uncertain\" DataType=\"BOOL\" Value=\"0\"/>\r\n"
          << "<DataValueMember Name=\"Data\" DataType=\"REAL\" Radix=\"Float\" Value=\"" << (seed + c) * 0.5 << "\"/>\r\n"
          << "</Structure>\r\n</Element>\r\n";
    out << "</ArrayMember>\r\n</Structure>\r\n</Data>\r\n</InputTag>\r\n</Connection>\r\n</Connections>\r\n</Communications>\r\n</Module>\r\n";
  };
  for (int slot = 1; slot < 17; ++slot) io("Slot_" + std::to_string(slot), "Local", "ICP", slot, slot);
  for (int a = 0; a < 224; ++a) {
    const std::string adapter = "Rack_" + std::to_string(a);
    out << "<Module Name=\"" << adapter << "\" CatalogNumber=\"1756-EN2TR\" ParentModule=\"Local\" ParentModPortId=\"2\">\r\n"
        << "<Ports>\r\n<Port Id=\"1\" Address=\"0\" Type=\"ICP\" Upstream=\"false\"><Bus Size=\"10\"/></Port>\r\n"
        << "<Port Id=\"2\" Address=\"10.0." << a / 250 << "." << a % 250 + 1 << "\" Type=\"Ethernet\" Upstream=\"true\"/>\r\n</Ports>\r\n</Module>\r\n";
    for (int slot = 1; slot < 9; ++slot) io(adapter + "_IO_" + std::to_string(slot), adapter, "ICP", slot, a + slot);
  }
  out << "</Modules>\r\n";
}

// A tag of a built-in type, a string or a date: what field exports hold besides user types.
void write_field_tag(std::ostream& out, int i) {
  const std::string name = "Field_" + std::to_string(i);
  switch (i / 4 % 5) {
    case 0:
      out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"PID\" ExternalAccess=\"Read/Write\">\r\n"
          << "<Description>\r\n<![CDATA[Loop " << i << "]]>\r\n</Description>\r\n<Data Format=\"Decorated\">\r\n<Structure DataType=\"PID\">\r\n";
      for (const char* m : {"CTL"}) out << "<DataValueMember Name=\"" << m << "\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"0\"/>\r\n";
      for (const char* m : {"SP", "KP", "KI", "KD", "BIAS", "MAXS", "MINS", "DB", "SO", "MAXO", "MINO", "UPD", "PV", "ERR", "OUT"})
        out << "<DataValueMember Name=\"" << m << "\" DataType=\"REAL\" Radix=\"Float\" Value=\"" << i % 100 << ".5\"/>\r\n";
      for (const char* m : {"EN", "CT", "CL", "PVT", "DOE", "SWM", "CA", "MO", "PE", "NDF"})
        out << "<DataValueMember Name=\"" << m << "\" DataType=\"BOOL\" Value=\"" << i % 2 << "\"/>\r\n";
      out << "</Structure>\r\n</Data>\r\n</Tag>\r\n";
      return;
    case 1:
      out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"FBD_TIMER\" ExternalAccess=\"Read/Write\">\r\n"
          << "<Data Format=\"Decorated\">\r\n<Structure DataType=\"FBD_TIMER\">\r\n";
      for (const char* m : {"EnableIn", "TimerEnable", "Reset", "EnableOut", "EN", "TT", "DN"})
        out << "<DataValueMember Name=\"" << m << "\" DataType=\"BOOL\" Value=\"0\"/>\r\n";
      out << "<DataValueMember Name=\"PRE\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"" << i << "\"/>\r\n"
          << "<DataValueMember Name=\"ACC\" DataType=\"DINT\" Radix=\"Decimal\" Value=\"0\"/>\r\n"
          << "<DataValueMember Name=\"Status\" DataType=\"DINT\" Radix=\"Hex\" Value=\"16#0000_0000\"/>\r\n"
          << "</Structure>\r\n</Data>\r\n</Tag>\r\n";
      return;
    case 2:
      out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"MESSAGE\" ExternalAccess=\"Read/Write\">\r\n<Data Format=\"Message\">\r\n"
          << "<MessageParameters MessageType=\"CIP Data Table Read\" RequestedLength=\"1\" RemoteElement=\"Remote_" << i << "\"/>\r\n</Data>\r\n</Tag>\r\n";
      return;
    case 3:
      out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"STRING40\" ExternalAccess=\"Read/Write\">\r\n"
          << "<Data Format=\"L5K\">\r\n<![CDATA[[12,'Recipe " << i % 10000 << "$00']]]>\r\n</Data>\r\n"
          << "<Data Format=\"String\" Length=\"12\">\r\n<![CDATA['Recipe " << 1000 + i % 9000 << "']]>\r\n</Data>\r\n</Tag>\r\n";
      return;
    default:
      out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"LINT\" Radix=\"Date/Time\" ExternalAccess=\"Read/Write\">\r\n"
          << "<Data Format=\"Decorated\">\r\n<DataValue DataType=\"LINT\" Radix=\"Date/Time\" Value=\"DT#2024-03-0" << 1 + i % 9
          << "-12:30:00.000_000Z\"/>\r\n</Data>\r\n</Tag>\r\n";
      return;
  }
}

// Four in ten tags are single values, one in ten an array, half are structures.
void write_tag(std::ostream& out, int i) {
  if (field && i % 4 == 1) return write_field_tag(out, i);
  const std::string name = std::string(FAULT_WORDS[i % 8]) + "_" + std::to_string(i);
  const int kind = i % 10;
  const char* atomic = kind == 0 || kind == 3 ? "BOOL" : kind == 1 ? "DINT" : kind == 2 ? "REAL" : nullptr;
  if (atomic != nullptr || kind == 4) {
    const char* type = atomic ? atomic : "DINT";
    out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"" << type << "\"" << (atomic ? "" : " Dimensions=\"10\"")
        << " Radix=\"Decimal\" Constant=\"false\" ExternalAccess=\"Read/Write\">\r\n"
        << "<Description>\r\n<![CDATA[" << FAULT_WORDS[i % 8] << " signal " << i << " of the line]]>\r\n</Description>\r\n"
        << "<Data Format=\"L5K\">\r\n<![CDATA[" << (atomic ? std::to_string(i % 2) : "[0,1,2,3,4,5,6,7,8,9]") << "]]>\r\n</Data>\r\n"
        << "<Data Format=\"Decorated\">\r\n";
    if (atomic) {
      out << "<DataValue DataType=\"" << type << "\" Radix=\"Decimal\" Value=\"" << i % 2 << "\"/>\r\n";
    } else {
      out << "<Array DataType=\"DINT\" Dimensions=\"10\" Radix=\"Decimal\">\r\n";
      for (int e = 0; e < 10; ++e) out << "<Element Index=\"[" << e << "]\" Value=\"" << e * i % 1000 << "\"/>\r\n";
      out << "</Array>\r\n";
    }
    out << "</Data>\r\n</Tag>\r\n";
    return;
  }
  const int t = i % TYPES;
  out << "<Tag Name=\"" << name << "\" TagType=\"Base\" DataType=\"" << type_name(t) << "\" Constant=\"false\" ExternalAccess=\"Read/Write\">\r\n"
      << "<Description>\r\n<![CDATA[Station " << i << ": " << FAULT_WORDS[i % 8] << " handling for the conveyor section]]>\r\n</Description>\r\n"
      << "<Comments>\r\n<Comment Operand=\".STATUS\">\r\n<![CDATA[Status word of station " << i << "]]>\r\n</Comment>\r\n"
      << "<Comment Operand=\".HISTORY[0]\">\r\n<![CDATA[Newest sample]]>\r\n</Comment>\r\n</Comments>\r\n"
      << "<Data Format=\"L5K\">\r\n<![CDATA[[" << i % 64 << "," << i << "," << i * 0.25 << ",[";
  for (int e = 0; e < 10; ++e) out << (e ? "," : "") << (i + e) * 0.5;
  out << "],[0,5000,0]]]]>\r\n</Data>\r\n<Data Format=\"Decorated\">\r\n";
  write_structure_value(out, t, i, false);
  out << "</Data>\r\n</Tag>\r\n";
}

// Writes the project; programs get rungs until the file reaches `target` bytes.
std::uintmax_t write_project(const std::filesystem::path& file, std::uintmax_t target) {
  std::ofstream out(file, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      << "<RSLogix5000Content SchemaRevision=\"1.0\" SoftwareRevision=\"33.01\" TargetName=\"Bench_Line\" TargetType=\"Controller\" ContainsContext=\"false\">\r\n"
      << "<Controller Use=\"Target\" Name=\"Bench_Line\" ProcessorType=\"1756-L85E\" MajorRev=\"33\" MinorRev=\"11\">\r\n";
  write_types(out);
  if (field) write_modules(out);
  out << "<Tags>\r\n";
  const int controller_tags = TAGS * 3 / 4;
  for (int i = 0; i < controller_tags; ++i) write_tag(out, i);
  out << "</Tags>\r\n<Programs>\r\n";
  constexpr int PROGRAMS = 50;
  const std::uintmax_t before_programs = static_cast<std::uintmax_t>(out.tellp());
  const std::string rung_text = "XIC(Station_Ready)XIO(Fault_Active)[TON(Step_Timer,?,?),MOV(Step_Next,Step)]OTE(Cycle_Running);";
  for (int p = 0; p < PROGRAMS; ++p) {
    out << "<Program Name=\"Program_" << p << "\" TestEdits=\"false\" MainRoutineName=\"Main\" Disabled=\"false\">\r\n<Tags>\r\n";
    for (int i = controller_tags + p * (TAGS - controller_tags) / PROGRAMS; i < controller_tags + (p + 1) * (TAGS - controller_tags) / PROGRAMS; ++i)
      write_tag(out, i);
    out << "</Tags>\r\n<Routines>\r\n<Routine Name=\"Main\" Type=\"RLL\">\r\n<RLLContent>\r\n";
    // Rungs until this program's share of the target size is reached.
    const std::uintmax_t program_end = before_programs + (target > before_programs ? (target - before_programs) * (p + 1) / PROGRAMS : 0);
    for (std::uintmax_t r = 0; static_cast<std::uintmax_t>(out.tellp()) < program_end; ++r)
      out << "<Rung Number=\"" << r << "\" Type=\"N\">\r\n<Text>\r\n<![CDATA[" << rung_text << "]]>\r\n</Text>\r\n</Rung>\r\n";
    out << "</RLLContent>\r\n</Routine>\r\n</Routines>\r\n</Program>\r\n";
  }
  out << "</Programs>\r\n</Controller>\r\n</RSLogix5000Content>\r\n";
  out.close();
  return std::filesystem::file_size(file);
}

}  // namespace

int main(int argc, char** argv) {
  double megabytes = 100.0;
  for (int a = 1; a < argc; ++a) {
    if (std::string(argv[a]) == "--field") field = true;
    else megabytes = std::strtod(argv[a], nullptr);
  }
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kelmora_bench_project_" + std::to_string(::getpid()) + ".L5X");
  const std::uintmax_t size = write_project(file, static_cast<std::uintmax_t>(megabytes * 1e6));
  const double file_mib = static_cast<double>(size) / (1024.0 * 1024.0);

  const double base = rss_mib();
  reset_peak();
  auto start = Clock::now();
  kelmora::image::Project project = kelmora::image::read_project_file(file.string());
  const double read_s = seconds_since(start);
  const double read_peak = peak_mib();
  const double after_read = rss_mib();
  std::filesystem::remove(file);

  start = Clock::now();
  const kelmora::plc::Definitions definitions = project.typed_definitions();
  const double definitions_s = seconds_since(start);
  const double before_tree = rss_mib();
  reset_peak();
  start = Clock::now();
  auto roots = std::make_shared<std::vector<kelmora::models::TagNode>>(
      kelmora::plc::TagTreeBuilder(definitions).build());
  const double tree_s = seconds_since(start);
  const double tree_mib = rss_mib() - before_tree;
  start = Clock::now();
  project.notes->attach(*roots);
  const double attach_s = seconds_since(start);

  std::size_t nodes = 0, described = 0;
  kelmora::models::walk_forest(*roots, [&](const kelmora::models::TagNode& n) {
    ++nodes;
    if (!n.description().empty()) ++described;
  });
  std::shared_ptr<const std::vector<kelmora::models::TagNode>> tree = roots;
  start = Clock::now();
  const auto candidates = kelmora::diagnostics::FaultDiscoveryEngine().discover(tree);
  const double discovery_s = seconds_since(start);
  start = Clock::now();
  const auto state = kelmora::monitoring::MachineStateDiscoveryEngine().discover(*tree);
  const double state_s = seconds_since(start);
  const double total_peak = std::max(read_peak, peak_mib());

  std::printf("project file%s: %.1f MB (%.1f MiB), %zu tags (%zu without members), %zu structure types used, %zu warnings\n",
              field ? " (field: modules and built-in types)" : "", static_cast<double>(size) / 1e6, file_mib,
              definitions.tags.size(), project.undescribed.size(), definitions.structures.size(), project.warnings.size());
  std::printf("read (XML to image and notes): %8.1f ms\n", read_s * 1e3);
  std::printf("definitions:                   %8.1f ms\n", definitions_s * 1e3);
  std::printf("tree:                          %8.1f ms (%zu nodes)\n", tree_s * 1e3, nodes);
  std::printf("attach notes:                  %8.1f ms (%zu nodes described)\n", attach_s * 1e3, described);
  std::printf("fault discovery:               %8.1f ms (%zu candidates)\n", discovery_s * 1e3, candidates.size());
  std::printf("state discovery:               %8.1f ms (%zu candidates)\n", state_s * 1e3, state.candidates.size());
  std::printf("read + tree + fault discovery: %8.1f ms\n", (read_s + definitions_s + tree_s + attach_s + discovery_s) * 1e3);
  std::printf("memory: baseline %.1f MiB; peak while reading +%.1f MiB (%.2f x the file); image and notes kept +%.1f MiB\n",
              base, read_peak - base, (read_peak - base) / file_mib, after_read - base);
  std::printf("memory: typed definitions +%.1f MiB\n", before_tree - after_read);
  std::printf("memory: tree +%.1f MiB; peak of the whole run beyond the baseline and the tree +%.1f MiB (%.2f x the file)\n",
              tree_mib, total_peak - base - tree_mib, (total_peak - base - tree_mib) / file_mib);
  return 0;
}
