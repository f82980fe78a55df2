#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmora/models/tag_node.hpp"
#include "kelmora/models/text.hpp"

namespace kelmora::plc {

// Turns uploaded tag and data-type definitions into the tag forest: arrays expanded into elements,
// structures into members, every DINT into 32 bit nodes, bounded by an element limit per array and a
// depth limit. A pure computation; it never rejects input. Both maps are read, never changed, and must
// outlive the builder.
class TagTreeBuilder {
 public:
  using Json = nlohmann::ordered_json;

  // STRING counts as atomic: it is read as one value and never expanded.
  static constexpr std::array<std::string_view, 11> ATOMIC_TYPES = {
      "INT", "BOOL", "BYTE", "DINT", "LINT", "REAL", "SINT", "WORD", "DWORD", "LWORD", "STRING"};
  static constexpr std::array<std::string_view, 7> BUILTIN_TYPES = {
      "PID", "TIMER", "CONTROL", "COUNTER", "MESSAGE", "ALARM_ANALOG", "ALARM_DIGITAL"};

  struct FallbackMember {
    std::string name;
    Json definition;
  };
  struct BuiltinFallback {
    std::string_view type;  // upper-cased base type
    std::vector<FallbackMember> members;
  };
  // Members a built-in type always has, appended when the upload lacks them.
  static const std::vector<BuiltinFallback> BUILTIN_MEMBER_FALLBACKS;

  // A type text of the form BASE[COUNT] with the bracket group at the very end; of several trailing
  // bracket groups only the last is split off ("X[2][3]" gives base "X[2]" and count 3).
  struct ArrayPattern {
    struct Match {
      std::string_view base;
      std::int64_t count;
    };
    std::optional<Match> match(std::string_view text) const;
  };
  static constexpr ArrayPattern _ARRAY_PATTERN{};

  // `max_array_elements`: elements built per array, over all dimensions; `max_depth`: the depth at
  // which expansion stops. Negative limits are refused.
  TagTreeBuilder(const Json& tags, const Json& data_types, int max_array_elements = 100, int max_depth = 20);
  // The builder keeps references to both maps, so temporaries would dangle.
  TagTreeBuilder(const Json&& tags, const Json& data_types, int max_array_elements = 100, int max_depth = 20) = delete;
  TagTreeBuilder(const Json& tags, const Json&& data_types, int max_array_elements = 100, int max_depth = 20) = delete;
  TagTreeBuilder(const Json&& tags, const Json&& data_types, int max_array_elements = 100, int max_depth = 20) = delete;

  // The ordered list of root nodes, sorted by lower-cased name (ties keep the input order).
  std::vector<models::TagNode> build() const;

 private:
  // The entries of one definition that the builder reads; absent entries are null.
  struct Entries {
    const Json* data_type_name = nullptr;
    const Json* data_type = nullptr;
    const Json* type_class = nullptr;
    const Json* dimensions = nullptr;
    const Json* dim = nullptr;
    const Json* internal_tags = nullptr;
    const Json* tag_type = nullptr;
    const Json* external_access = nullptr;
    const Json* bit = nullptr;
    const Json* offset = nullptr;
    const Json* name = nullptr;
  };
  // A definition and its embedded type description (its "data_type" map, or an empty map). An array
  // element's definition is the array's with a few entries overridden, so it is represented by the
  // same pointers into the uploaded maps rather than a deep copy.
  struct Definition {
    Entries own;
    Entries embedded;
    static Definition of(const Json* definition);
  };
  struct Split {
    std::string_view base;
    std::vector<std::int64_t> dimensions;
  };
  // The members of a structure: the uploaded map followed by the missing built-in fallbacks.
  struct Members {
    const Json::object_t* uploaded = nullptr;
    const std::vector<FallbackMember>* fallbacks = nullptr;
    std::uint32_t missing_fallbacks = 0;  // bit i set: fallback i is appended
    bool empty() const;
    template <class Visit>
    void for_each(Visit&& visit) const;
  };

  models::TagNode _build_node(std::string name, std::string path, const Definition& definition, int depth,
                              std::vector<models::Text>& active_types, std::optional<models::NodeKind> forced_kind,
                              const models::Text* parent_type) const;
  models::TagNode _build_array(std::string name, std::string path, const Definition& definition,
                               const models::Text& base_type, std::vector<std::int64_t> dimensions, int depth,
                               std::vector<models::Text>& active_types) const;
  static std::string _raw_type_name(const Definition& definition);
  static Split _split_type_and_dimensions(std::string_view raw_type);
  static std::vector<std::int64_t> _dimensions(const Definition& definition, std::vector<std::int64_t> bracket);
  static Definition _scalar_definition(const Definition& definition, const Json& base_type);
  Members _members(const Definition& definition, const models::Text& base_type) const;
  static Members _with_builtin_fallbacks(const Json::object_t* members, const models::Text& base_type);
  static models::NodeKind _classify(const models::Text& base_type, const Members& members);
  static bool _hidden_member(std::string_view name);
  static void _add_dint_bits(models::TagNode& node);
  static std::string _format_array_type(std::string_view base_type, const std::vector<std::int64_t>& dimensions);

  const Json* data_type_entry(std::string_view name) const;

  const Json& tags_;
  const Json& data_types_;
  int max_array_elements_;
  int max_depth_;
  std::unordered_map<std::string_view, const Json*> data_type_index_;
};

}  // namespace kelmora::plc
